// The font families of the GUI's font database (fontconfig here), for the
// "fonts_list" query.
#pragma once

namespace orvn {
void InstallQtFontsSource();
}
