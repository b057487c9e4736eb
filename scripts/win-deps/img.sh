#!/usr/bin/env bash
# img.dll (FreeImage with libpng, libjpeg-turbo and libtiff, all static; zlib is
# mingw's) cross-built from Debian's source packages into a prefix cached by
# version and recipe. Prints the prefix (bin/img.dll, licenses/) on its last line.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
CACHE=${ORVN_WIN_DEPS_CACHE:-$HOME/.cache/orvn-win-deps}
JOBS=${ORVN_WIN_DEPS_JOBS:-8}

FREEIMAGE_V=3.18.0+ds2-9+deb12u1
PNG_V=1.6.39-2+deb12u6
JPEG_V=1:2.1.5-2
TIFF_V=4.5.0-6+deb12u5
. "$HERE/common.sh"
JPEG_UP=${JPEG_V#*:}
begin_build "img-freeimage-${FREEIMAGE_V%-*}_png-${PNG_V%-*}_jpeg-${JPEG_UP%-*}_tiff-${TIFF_V%-*}_zlib-${ZLIB_V%-*}_$(recipe_hash "$HERE/img" "$0" "$HERE/common.sh")"
DEPS="$WORK/deps"
S="$WORK/build"
deb_source libpng1.6 "$PNG_V" "$S/png"
deb_source libjpeg-turbo "$JPEG_V" "$S/jpeg"
deb_source tiff "$TIFF_V" "$S/tiff"
deb_source freeimage "$FREEIMAGE_V" "$S/freeimage"

cmake_build() { # DIR ARGS...: configure, build and install into $DEPS
  local dir=$1; shift
  cmake -S "$dir" -B "$dir/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$DEPS" -DCMAKE_PREFIX_PATH="$DEPS" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$S=src" "$@" >&2
  cmake --build "$dir/b" -j"$JOBS" >&2
  cmake --install "$dir/b" >&2
}
echo "building libpng $PNG_V" >&2
cmake_build "$S/png" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
echo "building libjpeg-turbo $JPEG_V" >&2
cmake_build "$S/jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
  -DCMAKE_SYSTEM_PROCESSOR=AMD64
echo "building libtiff $TIFF_V" >&2
cmake_build "$S/tiff" -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF \
  -Dtiff-docs=OFF -Dcxx=OFF -Djpeg=ON -Dold-jpeg=ON -Dzlib=ON -Dpixarlog=ON -Dlzma=OFF -Dzstd=OFF \
  -Dwebp=OFF -Djbig=OFF -Dlerc=OFF -Dlibdeflate=OFF -Djpeg12=OFF -Dsphinx=OFF \
  -DJPEG_INCLUDE_DIR="$DEPS/include" -DJPEG_LIBRARY="$DEPS/lib/libjpeg.a"
echo "building FreeImage $FREEIMAGE_V" >&2
cmake -S "$HERE/img" -B "$S/img" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DFREEIMAGE_SRC="$S/freeimage" -DDEPS="$DEPS" -DZLIB_A="$ZLIB_A" -DCMAKE_INSTALL_PREFIX="$PREFIX" >&2
cmake --build "$S/img" -j"$JOBS" >&2
cmake --install "$S/img" >&2

# The notices of what img.dll carries.
L="$PREFIX/licenses"
cp "$S/freeimage/license-fi.txt" "$L/FreeImage.txt"
cp "$S/png/LICENSE" "$L/libpng.txt"
cat "$S/jpeg/LICENSE.md" "$S/jpeg/README.ijg" > "$L/libjpeg-turbo.txt"
cp "$S/tiff/LICENSE.md" "$L/libtiff.txt"
end_build img
