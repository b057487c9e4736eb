// The font families installed for the user, for the "fonts_list" query.
#pragma once

#include <string>
#include <vector>

namespace orvn {

// The families GDI knows, sorted and each once (a family is enumerated once
// per character set, and its vertical "@" variant is no family of its own).
std::vector<std::string> InstalledFontFamilies();
// Makes InstalledFontFamilies the source of "fonts_list".
void InstallWinFontsSource();

} // namespace orvn
