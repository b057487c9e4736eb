#!/usr/bin/env bash
# pdf.dll (PDFium without V8, XFA or Skia) cross-built from the Chromium tree in
# Debian's qt6-webengine source, the engine of the Linux build's Qt PDF, into a
# prefix cached by version and recipe. Prints the prefix (bin/pdf.dll,
# licenses/) on its last line.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
CACHE=${ORVN_WIN_DEPS_CACHE:-$HOME/.cache/orvn-win-deps}
JOBS=${ORVN_WIN_DEPS_JOBS:-8}
. "$HERE/common.sh"

WEBENGINE_V=6.4.2-final+dfsg-1
begin_build "pdf-qt6-webengine-${WEBENGINE_V%-*}_zlib-${ZLIB_V%-*}_$(recipe_hash "$HERE/pdf" "$0" "$HERE/common.sh")"
# Only what the library is built from: xz still reads the whole 400 MB stream.
C=src/3rdparty/chromium
S="$WORK/webengine"
echo "unpacking PDFium and its libraries from qt6-webengine $WEBENGINE_V" >&2
deb_source qt6-webengine "$WEBENGINE_V" "$S" --orig-only --wildcards \
  "*/$C/third_party/pdfium/*" "*/$C/third_party/freetype/src/*" "*/$C/third_party/libjpeg_turbo/*" \
  "*/$C/third_party/abseil-cpp/absl/*" "*/$C/third_party/abseil-cpp/LICENSE" \
  "*/$C/third_party/icu/source/common/*" "*/$C/third_party/icu/source/stubdata/*" \
  "*/$C/third_party/icu/LICENSE" "*/$C/build/build_config.h" "*/$C/build/buildflag.h"
SRC="$S/$C"
for p in "$HERE"/pdf/patches/*.patch; do
  patch -d "$SRC/third_party/pdfium" -p1 -s --forward < "$p" >&2
done

echo "building PDFium" >&2
cmake -S "$HERE/pdf" -B "$WORK/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DCHROMIUM_SRC="$SRC" -DZLIB_A="$ZLIB_A" -DCMAKE_INSTALL_PREFIX="$PREFIX" >&2
cmake --build "$WORK/b" -j"$JOBS" >&2
cmake --install "$WORK/b" >&2

# The notices of what pdf.dll carries; the bundled libraries without a licence
# file state theirs at the head of their main header.
head_comment() { awk 'NR == 1 || /^(\/\/|\/\*| \*|\*)/ { print; next } { exit }' "$1"; }
L="$PREFIX/licenses"
T="$SRC/third_party"
cp "$T/pdfium/LICENSE" "$L/PDFium.txt"
cp "$T/freetype/src/docs/FTL.TXT" "$L/FreeType.txt"
cat "$T/libjpeg_turbo/LICENSE.md" "$T/libjpeg_turbo/README.ijg" > "$L/libjpeg-turbo.txt"
head_comment "$T/pdfium/third_party/agg23/agg_basics.h" > "$L/AGG.txt"
head_comment "$T/pdfium/third_party/lcms/include/lcms2.h" > "$L/LittleCMS.txt"
head_comment "$T/pdfium/third_party/libopenjpeg20/openjpeg.h" > "$L/OpenJPEG.txt"
cp "$T/abseil-cpp/LICENSE" "$L/Abseil.txt"
cp "$T/icu/LICENSE" "$L/ICU.txt"
end_build pdf
