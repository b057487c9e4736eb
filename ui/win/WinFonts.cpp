#include "ui/win/WinFonts.h"

#include <algorithm>

#include "core/WinText.h"
#include "server/MiscHandler.h"

namespace orvn {

namespace {

int CALLBACK AddFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM names)
{
    if (font->lfFaceName[0] != L'\0' && font->lfFaceName[0] != L'@')
        reinterpret_cast<std::vector<std::string>*>(names)->push_back(WideToUtf8(font->lfFaceName));
    return 1;
}

} // namespace

std::vector<std::string> InstalledFontFamilies()
{
    std::vector<std::string> names;
    HDC dc = ::GetDC(nullptr);
    if (!dc)
        return names;
    LOGFONTW all{};
    all.lfCharSet = DEFAULT_CHARSET; // every character set; an empty face name: every family
    ::EnumFontFamiliesExW(dc, &all, AddFamily, reinterpret_cast<LPARAM>(&names), 0);
    ::ReleaseDC(nullptr, dc);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void InstallWinFontsSource() { SetSystemFontsSource(InstalledFontFamilies); }

} // namespace orvn
