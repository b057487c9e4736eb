# Shared by the Windows library builds: a cached prefix per build, a private
# deb-src list and apt state (the machine's own sources stay as they are), and
# fetching one source package. Source it with CACHE set; it sets TOOLCHAIN.
CROSS=x86_64-w64-mingw32
SUITE=bookworm
TOOLCHAIN="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/cmake/mingw64.cmake"
APT=()
# The mingw zlib the libraries link (from libz-mingw-w64-dev).
ZLIB_V=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || true)
ZLIB_A=/usr/$CROSS/lib/libz.a

# begin_build KEY: when KEY is built, prints its prefix and ends the script;
# else sets PREFIX (emptied, with bin/ and licenses/) and a fresh WORK, and
# readies apt.
begin_build() {
  PREFIX="$CACHE/$1"
  if [[ -f "$PREFIX/.complete" ]]; then
    echo "$PREFIX"
    exit 0
  fi
  : "${ZLIB_V:?libz-mingw-w64-dev missing}"
  WORK="$CACHE/work-$1"
  rm -rf "$WORK" "$PREFIX"
  mkdir -p "$WORK" "$PREFIX/bin" "$PREFIX/licenses"
  apt_init
}

# end_build NAME: records the versions built (versions-NAME.txt) and zlib's
# notice, marks the prefix complete and prints it.
end_build() {
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$PREFIX/licenses/zlib.txt"
  echo "zlib-mingw-w64 $ZLIB_V" >> "$WORK/versions"
  cp "$WORK/versions" "$PREFIX/versions-$1.txt"
  rm -rf "$WORK"
  touch "$PREFIX/.complete"
  echo "$PREFIX"
}

apt_init() {
  mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$WORK/src"
  cat > "$WORK/apt/sources.list" <<LIST
deb-src http://deb.debian.org/debian $SUITE main
deb-src http://deb.debian.org/debian-security $SUITE-security main
LIST
  APT=(-o Dir::Etc::SourceList="$WORK/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
       -o Dir::State::Lists="$WORK/apt/lists" -o Dir::Cache="$WORK/apt/cache"
       -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${APT[@]}" update -qq >&2
}

# deb_source NAME VERSION DEST [--orig-only]
# Unpacks Debian's source of NAME into DEST with Debian's patches applied
# (security fixes among them). VERSION is the one the build was made with; when
# the archive has moved on, the newest revision of the same upstream version is
# taken instead. The version used is appended to $WORK/versions.
deb_source() {
  local name=$1 want=$2 dest=$3 orig_only=${4:-}
  local upstream=${want%-*} have
  have=$(apt-cache "${APT[@]}" showsrc "$name" | awk '/^Version:/{print $2}' |
         grep -F -x "$want" | head -n1 || true)
  if [[ -z "$have" ]]; then
    have=$(apt-cache "${APT[@]}" showsrc "$name" | awk '/^Version:/{print $2}' |
           grep -F "${upstream#*:}-" | sort -V | tail -n1 || true)
    [[ -n "$have" ]] || { echo "no source of $name $upstream in $SUITE" >&2; exit 1; }
    echo "$name $want is gone from the archive: using $have" >&2
  fi
  (cd "$WORK/src" && apt-get "${APT[@]}" source --download-only "$name=$have" >&2 || true)
  local plain=${have#*:} tar deb
  tar=$(ls "$WORK/src/${name}_${plain%-*}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  [[ -n "$tar" ]] || { echo "no source tarball for $name $have" >&2; exit 1; }
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xf "$tar" -C "$dest" --strip-components=1 "${@:5}"
  deb=$(ls "$WORK/src/${name}_${plain}".debian.tar.* 2>/dev/null | head -n1 || true)
  if [[ -z "$orig_only" ]]; then
    [[ -n "$deb" ]] || { echo "no Debian packaging for $name $have" >&2; exit 1; }
    tar -xf "$deb" -C "$dest"
    if [[ -f "$dest/debian/patches/series" ]]; then
      local p
      for p in $(grep -v '^\s*#' "$dest/debian/patches/series"); do
        patch -d "$dest" -p1 -s --forward < "$dest/debian/patches/$p" >&2 ||
          { echo "Debian's $p does not apply to $name $have" >&2; exit 1; }
      done
    fi
  fi
  echo "$name $have" >> "$WORK/versions"
}

# A short fingerprint of a recipe (its files and folders): a changed recipe is a
# new cache entry.
recipe_hash() {
  find "$@" -type f -not -path '*/__pycache__/*' -printf '%P\n' -exec cat {} \; | sha256sum | cut -c1-10
}
