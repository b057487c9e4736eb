// Typed readers of a request's keys. One rule for every handler: a key that is
// absent, or of another JSON type than the one asked for, takes the default
// ("1" for a number key is absent). Numbers are read as 64-bit integers first;
// a decimal such as 2.0 or 2.5 is rounded to the nearest integer, halves to even.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

// A number that does not fit 64 bits; no range check accepts it.
constexpr int64_t kJSONOutside = std::numeric_limits<int64_t>::min();

// The value as an integer: nullopt when it is not a number, kJSONOutside when
// it does not fit 64 bits.
std::optional<int64_t> JSONInteger(const TJSONObject& value);

// The readers take a null pointer or a non-object as "every key absent".
std::string JSONTextKey(const TJSONObject* json, const char* key, const std::string& fallback = {});
bool JSONBooleanKey(const TJSONObject* json, const char* key, bool fallback);
// kJSONOutside for a number past 64 bits.
int64_t JSONInteger64Key(const TJSONObject* json, const char* key, int64_t fallback);
// A value outside [low, high] takes the default.
int32_t JSONInteger32Key(const TJSONObject* json, const char* key, int32_t fallback,
                         int64_t low = std::numeric_limits<int32_t>::min(),
                         int64_t high = std::numeric_limits<int32_t>::max());
// A checked key: a value outside [low, high] (low and high within 32 bits), or
// past 64 bits, raises orvn::Exception with message; absent takes the default.
int32_t JSONCheckedKey(const TJSONObject& json, const char* key, int32_t fallback, int64_t low, int64_t high,
                       const char* message);
// A non-finite value takes the default.
double JSONNumberKey(const TJSONObject* json, const char* key, double fallback);

inline std::string JSONTextKey(const TJSONObject& json, const char* key, const std::string& fallback = {})
{
    return JSONTextKey(&json, key, fallback);
}
inline bool JSONBooleanKey(const TJSONObject& json, const char* key, bool fallback)
{
    return JSONBooleanKey(&json, key, fallback);
}
inline int64_t JSONInteger64Key(const TJSONObject& json, const char* key, int64_t fallback)
{
    return JSONInteger64Key(&json, key, fallback);
}
inline int32_t JSONInteger32Key(const TJSONObject& json, const char* key, int32_t fallback,
                                int64_t low = std::numeric_limits<int32_t>::min(),
                                int64_t high = std::numeric_limits<int32_t>::max())
{
    return JSONInteger32Key(&json, key, fallback, low, high);
}
inline double JSONNumberKey(const TJSONObject& json, const char* key, double fallback)
{
    return JSONNumberKey(&json, key, fallback);
}

} // namespace orvn
