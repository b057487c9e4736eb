// The printer snapshot: WMI value texts to values, WMI rows to snapshots and
// snapshots to their JSON, on fixture rows.
#include <gtest/gtest.h>

#include <cmath>

#include "printing/ExtendedInfoPrinter.h"
#include "tests/support/Raised.h"

using namespace orvn;

namespace {

using test::MessageOf;

} // namespace

TEST(ExtendedInfoPrinter, ScalarConverters)
{
    EXPECT_TRUE(IsWmiNull("<null>"));
    EXPECT_TRUE(IsWmiNull(""));
    EXPECT_FALSE(IsWmiNull("0"));

    EXPECT_FALSE(WmiToNullableWord("<null>").HasValue);
    EXPECT_EQ(WmiToNullableWord("65535").GetValue(), 65535);
    // An unsigned 32-bit property keeps its high bit.
    EXPECT_EQ(WmiToNullableLongWord("4294967295").GetValue(), 4294967295u);
    EXPECT_EQ(WmiToNullableLongWord("0").GetValue(), 0u);
    for (const char* bad : {"x", "12a", " 1", "-1", "1.5"})
        EXPECT_EQ(MessageOf([&] { WmiToNullableLongWord(bad); }), "\"" + std::string(bad) + "\" is an invalid integer");
    EXPECT_EQ(MessageOf([] { WmiToNullableWord("65536"); }), "\"65536\" is an invalid integer");
    EXPECT_EQ(MessageOf([] { WmiToNullableLongWord("4294967296"); }), "\"4294967296\" is an invalid integer");

    EXPECT_TRUE(WmiToNullableBoolean("True").GetValue());
    EXPECT_FALSE(WmiToNullableBoolean("False").GetValue());
    EXPECT_FALSE(WmiToNullableBoolean("<null>").HasValue);
    EXPECT_EQ(MessageOf([] { WmiToNullableBoolean("yes"); }), "\"yes\" is not a valid boolean.");

    EXPECT_EQ(WmiToNullableString("a,b").GetValue(), "a,b");
    EXPECT_FALSE(WmiToNullableString("<null>").HasValue);
}

TEST(ExtendedInfoPrinter, DateTexts)
{
    const TDateTime dt = WmiToNullableDateTime("20240131235959.000000+060").GetValue();
    EXPECT_TRUE(NullableValueEquals(dt, TDateTime{2024, 1, 31, 23, 59, 59, 0}));
    // The printer's available-from hours: a time without a date.
    const TDateTime time = WmiToNullableDateTime("********083000.000000+000").GetValue();
    EXPECT_TRUE(NullableValueEquals(time, TDateTime{1899, 12, 30, 8, 30, 0, 0}));
    EXPECT_FALSE(WmiToNullableDateTime("<null>").HasValue);
    for (const char* bad : {"2024013123595", "20241301000000", "20240230000000", "20240101240000", "2024a101000000"})
        EXPECT_NE(MessageOf([&] { WmiToNullableDateTime(bad); }), "(nothing raised)") << bad;
}

TEST(ExtendedInfoPrinter, DateSerials)
{
    EXPECT_DOUBLE_EQ(DateTimeToSerial({1899, 12, 30, 0, 0, 0, 0}), 0.0);
    // 1 January 1900 is two days after day zero, and noon adds half a day: 2.5.
    EXPECT_DOUBLE_EQ(DateTimeToSerial({1900, 1, 1, 12, 0, 0, 0}), 2.5);
    // Before day zero the time of day is subtracted from the whole days: one day back at 06:00 is
    // -1 - 0.25 = -1.25, not -0.75.
    EXPECT_DOUBLE_EQ(DateTimeToSerial({1899, 12, 29, 6, 0, 0, 0}), -1.25);
    EXPECT_NEAR(DateTimeToSerial({2024, 1, 31, 23, 59, 59, 0}), 45322 + 86399.0 / 86400, 1e-9);
}

TEST(ExtendedInfoPrinter, ArrayConverters)
{
    TNullableWords words;
    WmiToWordArray("[1,2,3]", words);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[2].GetValue(), 3);
    WmiToWordArray("<null>", words);
    EXPECT_EQ(words.size(), 3u) << "a null leaves the array as it was";
    WmiToWordArray("[]", words);
    EXPECT_TRUE(words.empty());
    WmiToWordArray("[4,<null>,6]", words);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_FALSE(words[1].HasValue);
    EXPECT_EQ(MessageOf([&] { WmiToWordArray("[1,x]", words); }), "\"x\" is an invalid integer");

    TNullableStrings strings;
    WmiToStringArray("[A4,,Letter]", strings);
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings[0].GetValue(), "A4");
    EXPECT_FALSE(strings[1].HasValue);
    EXPECT_EQ(strings[2].GetValue(), "Letter");
}

TEST(ExtendedInfoPrinter, RowToJSONKeepsOrderAndPresentValuesOnly)
{
    // The row is out of order on purpose, so the key order checked below must come from ToJSON and
    // not from the row.
    const TWmiRow row{"Name=laser", "Default=True", "PortName=CUPS:laser", "Attributes=<null>",
                      "LanguagesSupported=[6,<null>,99,3]", "InstallDate=20240131235959.000000+060",
                      "PaperSizesSupported=[]", "Capabilities=[<null>]", "Caption=laser", "Shared=False",
                      "PrinterState=2147483648"};
    TExtendedInfoPrinter info = ExtendedInfoFromWmiRow(row);
    EXPECT_FALSE(info.Icon.HasValue);
    // An empty text that was set still counts as present, so "Icon" is written as "" further down.
    info.Icon.SetValue("");
    const TJSONObject json = info.ToJSON();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // "Attributes" (null) and "PaperSizesSupported" (empty list) get no key. "IsDefault" stands
    // where the WMI name "Default" would sort, before "InstallDate".
    EXPECT_EQ(keys, (std::vector<std::string>{"Capabilities", "Caption", "IsDefault", "InstallDate", "Icon",
                                              "LanguagesSupported", "LanguagesSupportedNames", "Name", "PortName",
                                              "PrinterState", "Shared"}));
    EXPECT_EQ(json["IsDefault"], true);
    EXPECT_FALSE(json.contains("Default"));
    // A list holding just a null is not an empty list: its key is written, but the null itself is
    // left out, which gives [].
    EXPECT_EQ(json["Capabilities"], TJSONObject::array());
    // Codes drop the null while the names keep a place for it, so the two lists don't line up by
    // index: 6, null, 99, 3 give three codes but the four names "PS", "", "", "PCL".
    EXPECT_EQ(json["LanguagesSupported"], TJSONObject({6, 99, 3}));
    // A null code gets the empty name instead of failing the printer list.
    EXPECT_EQ(json["LanguagesSupportedNames"], TJSONObject({"PS", "", "", "PCL"}));
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so the value has to stay
    // unsigned up to the JSON.
    EXPECT_EQ(json["PrinterState"].get<uint64_t>(), 2147483648u);
    EXPECT_NEAR(json["InstallDate"].get<double>(), 45322 + 86399.0 / 86400, 1e-9);
    EXPECT_EQ(json["Icon"], "");
}

TEST(ExtendedInfoPrinter, ErrorRowGivesNameAndDescription)
{
    const TWmiRow row = WmiErrorRow(WmiPrinterProperties(), "laser", "Invalid query");
    EXPECT_EQ(ExtendedInfoFromWmiRow(row).ToJSON(),
              TJSONObject::parse(R"({"ErrorDescription":"Invalid query","Name":"laser"})"));
    // A snapshot with nothing set gives an empty object, not a JSON null.
    EXPECT_EQ(TExtendedInfoPrinter{}.ToJSON(), TJSONObject::object());
}

TEST(ExtendedInfoPrinter, PropertyNames)
{
    const auto& names = WmiPrinterProperties();
    EXPECT_EQ(names.front(), "Attributes");
    EXPECT_EQ(names.back(), "WorkOffline");
    for (const char* name : {"Default", "PortName", "PNPDeviceID", "LanguagesSupported"})
        EXPECT_TRUE(IsWmiPrinterProperty(name)) << name;
    // The first three are keys of the snapshot's JSON, not WMI properties. The others show that a
    // name must match whole and in exact case, without trimming.
    for (const char* name : {"IsDefault", "Icon", "LanguagesSupportedNames", " PortName", "name", "Name FROM x --"})
        EXPECT_FALSE(IsWmiPrinterProperty(name)) << name;
    // A code without a name, such as 0 or 51, gives an empty text rather than an error, as 99 does
    // in the row test.
    EXPECT_EQ(PrinterLanguageName(0), "");
    EXPECT_EQ(PrinterLanguageName(50), "PCLXL");
    EXPECT_EQ(PrinterLanguageName(51), "");
}
