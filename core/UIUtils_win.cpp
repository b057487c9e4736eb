// The interface language of the user, from the system.
#include "core/UIUtils.h"

#include "core/BrillUtils.h"
#include "core/WinText.h"

namespace orvn {

std::string GetOSLanguage()
{
    // The ISO 639 code of the user's interface language, the names the
    // caption files carry ("de", "he", "ja").
    wchar_t name[16];
    const LCID ui = MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT);
    const int n = ::GetLocaleInfoW(ui, LOCALE_SISO639LANGNAME, name, 16);
    if (n <= 1)
        return "en";
    const std::string code = AsciiLower(WideToUtf8(std::wstring_view(name, static_cast<size_t>(n - 1))));
    return code.size() >= 2 ? code.substr(0, 2) : "en";
}

} // namespace orvn
