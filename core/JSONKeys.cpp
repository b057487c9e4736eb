/*
 * Reads typed values from a JSON object and answers the caller's default when a key is of no use.
 * The keyed readers get their value through Member, the 32-bit ones by way of JSONInteger64Key.
 * JSONInteger marks a number past 64 bits with kJSONOutside, which JSONInteger32Key turns into the
 * default and JSONCheckedKey into an exception.
 */
#include "core/JSONKeys.h"

#include <cmath>

namespace orvn {

namespace {

const TJSONObject* Member(const TJSONObject* json, const char* key)
{
    if (!json || !json->is_object())
        return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

} // namespace

std::optional<int64_t> JSONInteger(const TJSONObject& value)
{
    if (!value.is_number())
        return std::nullopt;
    // Asked first because is_number_integer is true for unsigned values as well, and one above the
    // int64_t maximum would come out negative there.
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kJSONOutside
                                                                               : static_cast<int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint(value.get<double>());
    // 2^63 is exact as a double; anything at or past it does not fit.
    if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0)
        return kJSONOutside;
    return static_cast<int64_t>(rounded);
}

std::string JSONTextKey(const TJSONObject* json, const char* key, const std::string& fallback)
{
    const TJSONObject* member = Member(json, key);
    return member && member->is_string() ? member->get<std::string>() : fallback;
}

bool JSONBooleanKey(const TJSONObject* json, const char* key, bool fallback)
{
    const TJSONObject* member = Member(json, key);
    return member && member->is_boolean() ? member->get<bool>() : fallback;
}

int64_t JSONInteger64Key(const TJSONObject* json, const char* key, int64_t fallback)
{
    const TJSONObject* member = Member(json, key);
    if (!member)
        return fallback;
    return JSONInteger(*member).value_or(fallback);
}

int32_t JSONInteger32Key(const TJSONObject* json, const char* key, int32_t fallback, int64_t low, int64_t high)
{
    const int64_t value = JSONInteger64Key(json, key, fallback);
    // The limits are 64 bits wide, so they alone do not protect the cast: with a high of 2^33,
    // 4294967297 would pass and be cut to 1.
    const bool fits = value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
    return fits && value >= low && value <= high ? static_cast<int32_t>(value) : fallback;
}

int32_t JSONCheckedKey(const TJSONObject& json, const char* key, int32_t fallback, int64_t low, int64_t high,
                       const char* message)
{
    const int64_t value = JSONInteger64Key(&json, key, fallback);
    // The default passes through the same test, so it has to lie within [low, high] itself.
    if (value == kJSONOutside || value < low || value > high)
        throw Exception(message);
    return static_cast<int32_t>(value);
}

double JSONNumberKey(const TJSONObject* json, const char* key, double fallback)
{
    const TJSONObject* member = Member(json, key);
    if (!member || !member->is_number())
        return fallback;
    const double value = member->get<double>();
    return std::isfinite(value) ? value : fallback;
}

} // namespace orvn
