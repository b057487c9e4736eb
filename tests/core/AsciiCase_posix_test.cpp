#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

#include "core/AsciiCase.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

// Under a Turkish single-byte locale the C library lower-cases 'I' to the
// dotless i (0xFD) and changes the high bytes UTF-8 is made of; the helpers
// must give the same answers as in the C locale.
TEST(AsciiCasePosix, ATurkishLocaleChangesNothing)
{
    test::TempDir dir;
    const std::string command = "localedef -i tr_TR -f ISO-8859-9 '" + dir.Str() + "/tr_TR.ISO-8859-9' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "localedef and the tr_TR source (package locales) are needed";
    ::setenv("LOCPATH", dir.Str().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9"), nullptr);
    const bool libraryTurkish = std::tolower('I') != 'i';
    const std::string lower = AsciiLower("TITLE \xC3\x89");
    const std::string upper = AsciiUpper("title i");
    const bool equal = AsciiEqualsIgnoreCase("FILE", "file");
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");

    ASSERT_TRUE(libraryTurkish) << "the locale did not take effect: the test would show nothing";
    EXPECT_EQ(lower, "title \xC3\x89");
    EXPECT_EQ(upper, "TITLE I");
    EXPECT_TRUE(equal);
}

} // namespace
} // namespace orvn
