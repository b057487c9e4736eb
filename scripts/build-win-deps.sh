#!/usr/bin/env bash
# Cross-builds what the Windows executable needs from Debian's source packages,
# each part into a prefix cached by version: a second run with the same
# versions does nothing.
#  - OpenSSL, libzip and pugixml, linked statically into orvn.exe;
#  - img.dll and pdf.dll, the document libraries staged beside it
#    (win-deps/img.sh, win-deps/pdf.sh);
#  - the licence notices of everything shipped.
#   scripts/build-win-deps.sh            -> prints the prefix on its last line
# That prefix has include/ and lib/ for the link, bin/ with the two DLLs and
# licenses/ with the notices.
# ORVN_WIN_DEPS_CACHE sets the cache folder (default ~/.cache/orvn-win-deps).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
CACHE=${ORVN_WIN_DEPS_CACHE:-$HOME/.cache/orvn-win-deps}
JOBS=${ORVN_WIN_DEPS_JOBS:-8}
export ORVN_WIN_DEPS_CACHE="$CACHE" ORVN_WIN_DEPS_JOBS="$JOBS"
. "$HERE/win-deps/common.sh"

# The versions are those of the machine's own -dev packages, so both builds
# speak the same library versions.
pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null | sed 's/-[^-]*$//; s/^[0-9]*://; s/+really.*//'; }
OPENSSL_V=$(pkgver libssl-dev)
LIBZIP_V=$(pkgver libzip-dev)
PUGIXML_V=$(pkgver libpugixml-dev)
: "${OPENSSL_V:?libssl-dev missing}" "${LIBZIP_V:?libzip-dev missing}" "${PUGIXML_V:?libpugixml-dev missing}"
# "static-providers": the legacy provider is built into libcrypto (no module
# files to look for at run time).
KEY="openssl-${OPENSSL_V}-static-providers_libzip-${LIBZIP_V}_pugixml-${PUGIXML_V}"
BASE="$CACHE/$KEY"
NOTICES="$CACHE/notices-$KEY"

# Fetches NAME's upstream tarball; the packaging files are not needed and the
# security archive sometimes lacks them, so only the .orig tarball is taken.
fetch() {
  local name=$1 ver=$2
  (cd "$WORK/src" && { apt-get "${APT[@]}" source --download-only "$name=$(apt-cache "${APT[@]}" showsrc "$name" | awk '/^Version:/{print $2; exit}')" >&2 || true; })
  local tar
  tar=$(ls "$WORK/src/${name}_${ver}"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  if [[ -z "$tar" ]]; then
    tar=$(ls "$WORK/src/${name}_"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  fi
  [[ -n "$tar" ]] || { echo "no source tarball for $name" >&2; exit 1; }
  mkdir -p "$WORK/build/$name"
  tar -xf "$tar" -C "$WORK/build/$name" --strip-components=1
}

build_base() {
  local PREFIX=$BASE
  WORK="$CACHE/work-$KEY"
  rm -rf "$WORK" "$PREFIX"
  apt_init
  mkdir -p "$PREFIX"
  fetch openssl "$OPENSSL_V"
  fetch libzip "$LIBZIP_V"
  fetch pugixml "$PUGIXML_V"

  echo "building OpenSSL $OPENSSL_V for $CROSS" >&2
  (cd "$WORK/build/openssl" &&
   ./Configure mingw64 --cross-compile-prefix=$CROSS- no-shared no-module no-tests \
     --prefix="$PREFIX" --libdir=lib >&2 &&
   make -j"$JOBS" build_libs >&2 && make install_dev >&2)

  echo "building libzip $LIBZIP_V" >&2
  cmake -S "$WORK/build/libzip" -B "$WORK/build/libzip/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >&2
  cmake --build "$WORK/build/libzip/b" -j"$JOBS" >&2
  cmake --install "$WORK/build/libzip/b" >&2

  echo "building pugixml $PUGIXML_V" >&2
  cmake -S "$WORK/build/pugixml" -B "$WORK/build/pugixml/b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DPUGIXML_BUILD_TESTS=OFF >&2
  cmake --build "$WORK/build/pugixml/b" -j"$JOBS" >&2
  cmake --install "$WORK/build/pugixml/b" >&2

  rm -rf "$WORK"
  touch "$PREFIX/.complete"
}

# The licence notices of what orvn.exe links in: the licence files of the same
# source tarballs, kept apart so that a built prefix stays as it is.
base_notices() {
  WORK="$CACHE/work-$(basename "$NOTICES")"
  rm -rf "$WORK" "$NOTICES"
  apt_init
  mkdir -p "$NOTICES/licenses"
  local name file
  for name in openssl libzip pugixml; do
    (cd "$WORK/src" && apt-get "${APT[@]}" source --download-only "$name" >&2 || true)
  done
  for pair in openssl:LICENSE.txt:OpenSSL libzip:LICENSE:libzip pugixml:LICENSE.md:pugixml; do
    IFS=: read -r name file out <<< "$pair"
    tar -xOf "$(ls "$WORK/src/${name}_"*.orig.tar.* | grep -v '\.asc$' | head -n1)" \
      --wildcards "*/$file" > "$NOTICES/licenses/$out.txt"
    [[ -s "$NOTICES/licenses/$out.txt" ]] || { echo "no $file in $name's source" >&2; exit 1; }
  done
  rm -rf "$WORK"
  touch "$NOTICES/.complete"
}

[[ -f "$BASE/.complete" ]] || build_base
[[ -f "$NOTICES/.complete" ]] || base_notices
IMG=$("$HERE/win-deps/img.sh" | tail -n1)
PDF=$("$HERE/win-deps/pdf.sh" | tail -n1)

# One prefix over the parts: links only.
ALL="$CACHE/win-$(echo "$BASE $NOTICES $IMG $PDF" | sha256sum | cut -c1-12)"
if [[ ! -f "$ALL/.complete" ]]; then
  rm -rf "$ALL"
  mkdir -p "$ALL/bin" "$ALL/licenses"
  ln -s "$BASE/include" "$ALL/include"
  ln -s "$BASE/lib" "$ALL/lib"
  ln -s "$IMG/bin/img.dll" "$PDF/bin/pdf.dll" "$ALL/bin/"
  # zlib and libjpeg-turbo are in both DLLs: one notice each.
  for f in "$NOTICES"/licenses/* "$IMG"/licenses/* "$PDF"/licenses/*; do
    [[ -e "$ALL/licenses/${f##*/}" ]] || ln -s "$f" "$ALL/licenses/"
  done
  touch "$ALL/.complete"
fi
echo "$ALL"
