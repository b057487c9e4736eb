#include <gtest/gtest.h>

#include <string>

#include "core/JSONKeys.h"

namespace orvn {
namespace {

// One key "k" holding the given JSON text, read as each type.
TEST(JSONKeys, Integer32Table)
{
    struct Case {
        const char* value; // JSON text of "k", or nullptr for an absent key
        int32_t expected;
    };
    const Case cases[] = {
        {nullptr, -7},
        {"5", 5},
        {"-5", -5},
        {"\"1\"", -7},  // a number given as text counts as absent
        {"true", -7},
        {"null", -7},
        {"[1]", -7},
        {"2.0", 2},     // decimals round to nearest, halves to even
        {"2.5", 2},
        {"3.5", 4},
        {"-2.5", -2},
        {"2.7", 3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648},
        {"2147483648", -7},            // past 32 bits: the default, never a wrapped value
        {"-2147483649", -7},
        {"4294967297", -7},            // would wrap to 1 if narrowed by a cast
        {"18446744073709551615", -7},  // unsigned past 64 bits
        {"1e300", -7},
        {"2147483647.4", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        const TJSONObject json =
            c.value ? TJSONObject::parse(std::string("{\"k\":") + c.value + "}") : TJSONObject::object();
        EXPECT_EQ(JSONInteger32Key(json, "k", -7), c.expected);
    }
}

TEST(JSONKeys, Integer32RangeAndInteger64Outside)
{
    const TJSONObject json = TJSONObject::parse(R"({"a":10,"b":11,"big":1e19,"huge":9223372036854775808,"top":9223372036854775807})");
    EXPECT_EQ(JSONInteger32Key(json, "a", 1, 0, 10), 10);
    EXPECT_EQ(JSONInteger32Key(json, "b", 1, 0, 10), 1);
    // Past 64 bits is its own value, which no range accepts, not the default.
    EXPECT_EQ(JSONInteger64Key(json, "big", 3), kJSONOutside);
    EXPECT_EQ(JSONInteger64Key(json, "huge", 3), kJSONOutside);
    EXPECT_EQ(JSONInteger64Key(json, "top", 3), 9223372036854775807);
    EXPECT_EQ(JSONInteger64Key(json, "none", 3), 3);
}

TEST(JSONKeys, TextBooleanNumber)
{
    const TJSONObject json =
        TJSONObject::parse(R"({"s":"x","n":1,"t":true,"one":1,"d":0.25,"i":3,"txt":"0.5"})");
    EXPECT_EQ(JSONTextKey(json, "s"), "x");
    EXPECT_EQ(JSONTextKey(json, "n", "dflt"), "dflt");
    EXPECT_EQ(JSONTextKey(json, "none", "dflt"), "dflt");
    EXPECT_TRUE(JSONBooleanKey(json, "t", false));
    EXPECT_FALSE(JSONBooleanKey(json, "one", false)); // 1 is not a Boolean
    EXPECT_TRUE(JSONBooleanKey(json, "none", true));
    EXPECT_DOUBLE_EQ(JSONNumberKey(json, "d", 9), 0.25);
    EXPECT_DOUBLE_EQ(JSONNumberKey(json, "i", 9), 3);
    EXPECT_DOUBLE_EQ(JSONNumberKey(json, "txt", 9), 9);
}

TEST(JSONKeys, NonObjectOrNullHasNoKeys)
{
    const TJSONObject array = TJSONObject::parse("[1,2]");
    const TJSONObject text = "k";
    EXPECT_EQ(JSONInteger32Key(array, "k", 4), 4);
    EXPECT_EQ(JSONTextKey(text, "k", "d"), "d");
    EXPECT_FALSE(JSONBooleanKey(nullptr, "k", false));
    EXPECT_EQ(JSONInteger64Key(nullptr, "k", 8), 8);
}

} // namespace
} // namespace orvn
