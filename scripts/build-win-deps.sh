#!/usr/bin/env bash
# Cross-builds the libraries the Windows executable links statically (OpenSSL,
# libzip, pugixml) from Debian's source packages into a prefix cached by
# version: a second run with the same versions does nothing.
#   scripts/build-win-deps.sh            -> prints the prefix on its last line
# ORVN_WIN_DEPS_CACHE sets the cache folder (default ~/.cache/orvn-win-deps).
set -euo pipefail

CROSS=x86_64-w64-mingw32
CACHE=${ORVN_WIN_DEPS_CACHE:-$HOME/.cache/orvn-win-deps}
JOBS=${ORVN_WIN_DEPS_JOBS:-8}
SUITE=bookworm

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
PREFIX="$CACHE/$KEY"
if [[ -f "$PREFIX/.complete" ]]; then
  echo "$PREFIX"
  exit 0
fi

WORK="$CACHE/work-$KEY"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$WORK/src"
# A private source list and apt state: the machine's own sources stay as they are.
cat > "$WORK/apt/sources.list" <<EOF
deb-src http://deb.debian.org/debian $SUITE main
deb-src http://deb.debian.org/debian-security $SUITE-security main
EOF
APT=(-o Dir::Etc::SourceList="$WORK/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o Dir::State::Lists="$WORK/apt/lists" -o Dir::Cache="$WORK/apt/cache"
     -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${APT[@]}" update -qq >&2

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

mkdir -p "$PREFIX"
fetch openssl "$OPENSSL_V"
fetch libzip "$LIBZIP_V"
fetch pugixml "$PUGIXML_V"

echo "building OpenSSL $OPENSSL_V for $CROSS" >&2
(cd "$WORK/build/openssl" &&
 ./Configure mingw64 --cross-compile-prefix=$CROSS- no-shared no-module no-tests \
   --prefix="$PREFIX" --libdir=lib >&2 &&
 make -j"$JOBS" build_libs >&2 && make install_dev >&2)

TOOLCHAIN="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw64.cmake"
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
echo "$PREFIX"
