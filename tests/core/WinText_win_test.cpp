/*
 * Checks the UTF-8 and UTF-16 conversions in both directions, the replacement of invalid bytes and
 * the system error text.
 */
#include "core/WinText.h"

#include <gtest/gtest.h>

using namespace orvn;

TEST(WinText, RoundTripsTextOutsideTheAnsiCodePage) {
    for (std::string s : {std::string(""), std::string("plain"), std::string("Zoë ünï"),
                          std::string("\xe6\x97\xa5\xe6\x9c\xac"), std::string("\xf0\x9f\x96\xa8 printer")}) {
        EXPECT_EQ(WideToUtf8(Utf8ToWide(s)), s);
    }
    EXPECT_EQ(Utf8ToWide("\xf0\x9f\x96\xa8").size(), 2u);  // a surrogate pair
    // \xff is never valid in UTF-8, so it becomes one U+FFFD and its neighbours survive.
    EXPECT_EQ(Utf8ToWide("a\xff" "b"), L"a\xfffd" L"b");
}

TEST(WinText, ErrorTextNamesTheError) {
    EXPECT_FALSE(Win32ErrorText(ERROR_FILE_NOT_FOUND).empty());
    EXPECT_NE(Win32ErrorText(ERROR_FILE_NOT_FOUND).back(), '\n');
}
