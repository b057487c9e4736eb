// The interface language from the POSIX locale variables.
#include "core/UIUtils.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Changes one environment variable for the life of the object and puts the earlier state back at
// the end, so later tests in the process see the real locale.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name)
    {
        if (const char* v = std::getenv(name))
            old_ = v;
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // Null removes the variable and "" sets it empty; the table needs both.
    void Set(const char* value)
    {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    // Empty means the variable was not set, which differs from set to "".
    std::optional<std::string> old_;
};

TEST(UIUtils, OSLanguageComesFromTheFirstSetLocaleVariable)
{
    ScopedEnv all("LC_ALL"), messages("LC_MESSAGES"), lang("LANG");
    // An empty variable is passed over like a missing one. "C" or "POSIX" is a setting and ends
    // the search with "en", even when a later variable names a language. Otherwise the part before
    // "_" is taken, and a text without one is used whole.
    const struct {
        const char *All, *Messages, *Lang, *Expected;
    } cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES", "de"},
        {"", "fr_FR.UTF-8", "es_ES", "fr"},
        {nullptr, nullptr, "he_IL.UTF-8", "he"},
        {nullptr, nullptr, nullptr, "en"},
        {"", "", "", "en"},
        {"C.UTF-8", "fr_FR", nullptr, "en"},
        {"POSIX", nullptr, nullptr, "en"},
        {nullptr, "C", "de_DE", "en"},
        {nullptr, nullptr, "x", "x"},
    };
    for (const auto& c : cases) {
        all.Set(c.All);
        messages.Set(c.Messages);
        lang.Set(c.Lang);
        EXPECT_EQ(orvn::GetOSLanguage(), c.Expected)
            << (c.All ? c.All : "-") << " " << (c.Messages ? c.Messages : "-") << " " << (c.Lang ? c.Lang : "-");
    }
}

} // namespace
