// The shared text rules of the WMI reader: escaping of query values, the
// array text, the error row and reading a row by name.
#include <gtest/gtest.h>

#include "core/WmiQuery.h"

using namespace orvn;

TEST(WmiQuery, EscapeWQLDoublesBackslashesBeforeQuotingQuotes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"O'Brien", "O\\'Brien"},
        {"\\\\srv\\printer", "\\\\\\\\srv\\\\printer"},
        {"say \"hi\"", "say \\\"hi\\\""},
        // A trailing backslash must not escape the closing quote of the condition.
        {"x\\", "x\\\\"},
        {"\\'", "\\\\\\'"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(EscapeWQL(in), out) << in;
}

TEST(WmiQuery, SelectStatementWithAndWithoutCondition)
{
    EXPECT_EQ(WmiSelect("Win32_Printer", {"Name", "PortName"}, ""), "SELECT Name,PortName FROM Win32_Printer");
    EXPECT_EQ(WmiSelect("Win32_Printer", {"DriverName"}, "Caption = \"" + EscapeWQL("a\"b") + "\""),
              "SELECT DriverName FROM Win32_Printer WHERE Caption = \"a\\\"b\"");
}

TEST(WmiQuery, ArrayTextKeepsEveryElement)
{
    EXPECT_EQ(WmiArrayText({"1", "2", "3"}), "[1,2,3]");
    EXPECT_EQ(WmiArrayText({}), "[]");
    EXPECT_EQ(WmiArrayText({"<null>", "x"}), "[<null>,x]");
    // An empty first element keeps its comma: the list still has two elements.
    EXPECT_EQ(WmiArrayText({"", "a"}), "[,a]");
    EXPECT_EQ(WmiArrayText({WmiArrayText({"1", "2"}), "3"}), "[[1,2],3]");
}

TEST(WmiQuery, ErrorRowNamesTheFailureAndNullsTheRest)
{
    const TWmiRow row = WmiErrorRow({"Caption", "Name", "ErrorDescription", "PortName"}, "laser", "Invalid class");
    EXPECT_EQ(row, (TWmiRow{"Caption=<null>", "Name=laser", "ErrorDescription=Invalid class", "PortName=<null>"}));
    EXPECT_TRUE(WmiErrorRow({}, "x", "y").empty());
}

TEST(WmiQuery, ValueByExactName)
{
    const TWmiRow row{"Name=a=b", "NameX=no", "Port=", "Caption=first", "Caption=second"};
    EXPECT_EQ(WmiValue(row, "Name"), "a=b");
    EXPECT_EQ(WmiValue(row, "NameX"), "no");
    EXPECT_EQ(WmiValue(row, "Port"), "");
    EXPECT_EQ(WmiValue(row, "Caption"), "first");
    EXPECT_EQ(WmiValue(row, "Nam"), "");
    EXPECT_EQ(WmiValue(row, "Missing"), "");
}
