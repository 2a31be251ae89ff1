#!/usr/bin/env bash
# Builds the static 64-bit Windows libraries that the Windows build links, from
# Debian's own source packages, with Debian's mingw-w64 (posix thread model):
# OpenSSL 3, libssh 0.10 (client and server), libcurl (HTTP(S) only, Schannel),
# PCRE2, libcsv, GoogleTest and wxWidgets 3.2 (wxMSW). zlib is Debian's
# libz-mingw-w64-dev; Boost and nlohmann-json are header-only and come from the
# Debian headers.
#
# The result is cached once per machine in
#   $QV_WINDOWS_DEPS_CACHE/<key>      (default /var/cache/quorvel-updater/windows-deps)
# where the key covers the source package versions, the compiler, zlib, this script
# and the toolchain file. A build happens in a temporary folder that is renamed into
# place only when every package built, so a failed or cut-off build never counts.
# Fetched source packages stay in $QV_WINDOWS_DEPS_CACHE/sources, and the compiler
# cache of these builds in $QV_WINDOWS_DEPS_CACHE/ccache, so a rebuild after a change
# to this script costs little.
#
# Usage: windows_deps.sh [--print-path]
#   Prints the sysroot's path as its last line of output; with --print-path, prints
#   only that path if the cache is complete and fails otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
project=$(dirname "$here")
toolchain=$project/cmake/mingw-w64-x86_64.cmake
cache_root=${QV_WINDOWS_DEPS_CACHE:-/var/cache/quorvel-updater/windows-deps}
jobs=${QV_WINDOWS_DEPS_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
source_packages=(openssl libssh curl pcre2 libcsv googletest wxwidgets3.2)

log() { printf '[windows-deps %s] %s\n' "$(date +%H:%M:%S)" "$*"; }

mkdir -p "$cache_root"
apt_dir=$cache_root/apt
sources_dir=$cache_root/sources

# A private apt state whose only lists are the deb-src twins of this machine's own
# sources: the system's lists stay as they are.
private_apt() {
  apt-get -o Dir::Etc::SourceList="$apt_dir/sources.list" \
          -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
          -o Dir::State="$apt_dir/state" -o Dir::State::status="$apt_dir/state/status" \
          -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 \
          -o APT::Sandbox::User=root "$@"
}
private_apt_cache() {
  apt-cache -o Dir::Etc::SourceList="$apt_dir/sources.list" \
            -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
            -o Dir::State="$apt_dir/state" -o Dir::State::status="$apt_dir/state/status" \
            -o Dir::Cache="$apt_dir/cache" "$@"
}

prepare_apt() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
  touch "$apt_dir/state/status"
  : > "$apt_dir/sources.list"
  rm -f "$apt_dir/sources.list.d/"*
  local f n=0
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$n-$(basename "$f")"
  done
  # The lists are refreshed at most once a day.
  if [ -z "$(find "$apt_dir/state/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 -print -quit)" ]; then
    log "reading the source package lists"
    private_apt update -qq
  fi
}

declare -A chosen_version
# The newest version whose files the archive still serves: a list may name a
# security update whose files have not reached the mirror, or have left it.
fetch_source() {
  local pkg=$1 v
  for v in $(private_apt_cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
    if [ -f "$sources_dir/${pkg}_${v#*:}.dsc" ] ||
       (cd "$sources_dir" && private_apt source --download-only -qq "$pkg=$v" >/dev/null 2>&1); then
      chosen_version[$pkg]=$v
      log "source $pkg $v"
      return 0
    fi
  done
  echo "no source package $pkg could be fetched from the machine's apt sources" >&2
  return 1
}

compute_key() {
  local p v
  {
    for p in "${source_packages[@]}"; do echo "$p ${chosen_version[$p]}"; done
    dpkg-query -W -f='${Package} ${Version}\n' libz-mingw-w64-dev
    "$triplet-g++-posix" --version | head -n1
    sha256sum < "$0"
    sha256sum < "$toolchain"
  } > "$cache_root/.key-input.$$"
  sha256sum < "$cache_root/.key-input.$$" | cut -c1-16
}

if [ "${1:-}" = "--print-path" ]; then
  [ -f "$cache_root/current" ] || exit 1
  path=$(cat "$cache_root/current")
  [ -f "$path/.complete" ] || exit 1
  echo "$path"
  exit 0
fi

for tool in "$triplet-gcc-posix" "$triplet-g++-posix" dpkg-source cmake make; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
[ -f "/usr/$triplet/lib/libz.a" ] || { echo "libz-mingw-w64-dev is missing: run scripts/setup.sh" >&2; exit 1; }

# One build per machine at a time; a second caller waits and then finds the cache.
exec 9> "$cache_root/.lock"
flock 9

prepare_apt
mkdir -p "$sources_dir"
for p in "${source_packages[@]}"; do fetch_source "$p"; done
compute_key > "$cache_root/.key"
key=$(cat "$cache_root/.key")
sysroot=$cache_root/$key
if [ -f "$sysroot/.complete" ]; then
  echo "$sysroot" > "$cache_root/current"
  log "cached: $sysroot"
  echo "$sysroot"
  exit 0
fi

started=$(date +%s)
log "building into $sysroot (key input in $cache_root/.key-input.$$)"
mv "$cache_root/.key-input.$$" "$cache_root/key-input-$key.txt"
staging=$cache_root/.building-$key
work=$cache_root/.work-$key
rm -rf "$staging" "$work"
mkdir -p "$staging" "$work"

export CCACHE_DIR=$cache_root/ccache
export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
cc="$triplet-gcc-posix" cxx="$triplet-g++-posix"
launcher=()
if command -v ccache >/dev/null; then
  ccache --max-size=4G >/dev/null
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cc="ccache $cc" cxx="ccache $cxx"
fi
cmake_common=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQV_WINDOWS_SYSROOT="$staging"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" -DBUILD_SHARED_LIBS=OFF
              -DBUILD_TESTING=OFF "${launcher[@]}")

# Fetches (once) and unpacks a source package; echoes the unpacked folder.
unpack() {
  local pkg=$1 v dsc
  v=${chosen_version[$pkg]}
  dsc=$sources_dir/${pkg}_${v#*:}.dsc
  rm -rf "$work/$pkg"
  dpkg-source --no-check -x "$dsc" "$work/$pkg" >/dev/null
  echo "$work/$pkg"
}

cmake_package() {
  local src=$1; shift
  cmake -S "$src" -B "$src/_build" "${cmake_common[@]}" "$@" >/dev/null
  cmake --build "$src/_build" -j"$jobs" >/dev/null
  cmake --install "$src/_build" >/dev/null
}

build_openssl() {
  local src; src=$(unpack openssl)
  (cd "$src" && CC="$cc" AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
     ./Configure mingw64 no-shared no-tests no-module no-legacy --prefix="$staging" --libdir=lib \
     --openssldir=ssl >/dev/null &&
   make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)
}

build_libssh() {
  local src; src=$(unpack libssh)
  cmake_package "$src" -DWITH_SERVER=ON -DWITH_ZLIB=ON -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
    -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_NACL=OFF -DWITH_PCAP=OFF \
    -DWITH_SYMBOL_VERSIONING=OFF -DOPENSSL_ROOT_DIR="$staging" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DZLIB_USE_STATIC_LIBS=ON
}

build_curl() {
  local src; src=$(unpack curl)
  cmake_package "$src" -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON -DENABLE_MANUAL=OFF \
    -DBUILD_CURL_EXE=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBPSL=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_pcre2() {
  local src; src=$(unpack pcre2)
  cmake_package "$src" -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
  # Its pkg-config file leaves out the define that static users need.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DPCRE2_STATIC/' "$staging/lib/pkgconfig/libpcre2-8.pc"
}

build_libcsv() {
  local src; src=$(unpack libcsv)
  # One C file: compiled directly, no configure run.
  $cc -O2 -c "$src/libcsv.c" -I"$src" -o "$src/libcsv.o"
  mkdir -p "$staging/lib" "$staging/include"
  $triplet-ar rcs "$staging/lib/libcsv.a" "$src/libcsv.o"
  cp "$src/csv.h" "$staging/include/"
}

build_googletest() {
  local src; src=$(unpack googletest)
  cmake_package "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
    -Dgtest_build_samples=OFF -Dgmock_build_tests=OFF
}

build_wxwidgets() {
  local src; src=$(unpack wxwidgets3.2)
  mkdir -p "$src/_build"
  # Only what the program uses. wxWidgets is by far the longest build, so every
  # feature the program does not use is left out: no HTML, AUI, ribbon, property
  # grid, styled or rich text, XRC, media, web view, OpenGL, printing, sockets,
  # grids, trees of books, ... (the window keeps its splitter between the unit list and
  # the log box; the rich message dialog goes with the collapsible
  # pane it is built on). Debian's repackaged source carries no bundled image or
  # XML libraries, and PNG-less builds cannot draw SVG. -O1 instead of -O2 shortens
  # the build; the toolkit's own code is rarely where the program spends its time.
  local off=(html htmlhelp aui debugreport mediactrl webview ribbon propgrid stc richtext xrc webrequest
             svg sound grid dataviewctrl calendar datepick timepick treelist animatectrl splash wizarddlg
             printarch postscript mdi docview help richtooltip notifmsg taskbaricon addremovectrl
             commandlinkbutton bannerwindow editablebox rearrangectrl infobar treebook toolbook listbook
             choicebook sockets protocols url fs_inet ipc dialupman joystick fontpicker fontdlg
             numberdlg tipdlg finddlg sash odcombobox bmpcombobox collpane richmsgdlg tipwindow tarstream
             zipstream fs_archive gif pcx iff pnm tga secretstore fswatcher snglinst searchctrl optimise)
  (cd "$src/_build" && CC="$cc" CXX="$cxx" CFLAGS=-O1 CXXFLAGS=-O1 ../configure --host=$triplet \
     --build="$(gcc -dumpmachine)" --prefix="$staging" --with-msw --disable-shared --enable-unicode \
     "${off[@]/#/--disable-}" --without-opengl --without-libpng --without-libjpeg --without-libtiff \
     --without-expat --without-liblzma --without-regex --without-nanosvg --with-zlib=sys --disable-tests \
     --without-subdirs CPPFLAGS="-I/usr/$triplet/include" >/dev/null &&
   make -j"$jobs" >/dev/null && make install >/dev/null)
}

# Each package logs to its own file; progress goes to the terminal.
run_package() {
  local pkg=$1 t0=$SECONDS
  log "start $pkg"
  if "build_$pkg" > "$work/$pkg.log" 2>&1; then
    log "done  $pkg ($(( (SECONDS - t0) / 60 )) min $(( (SECONDS - t0) % 60 )) s)"
  else
    log "FAILED $pkg, last lines of $work/$pkg.log:"
    tail -n 30 "$work/$pkg.log" >&2
    return 1
  fi
}

# wxWidgets is the long pole: it runs beside the chain of the others.
run_package wxwidgets & wx_pid=$!
chain_ok=1
for p in pcre2 libcsv googletest openssl libssh curl; do
  run_package "$p" || { chain_ok=0; break; }
done
wx_ok=1
wait $wx_pid || wx_ok=0
if [ $chain_ok -ne 1 ] || [ $wx_ok -ne 1 ]; then
  log "FAILED; nothing was cached (work folder kept: $work)"
  exit 1
fi

rm -rf "$staging/share/doc" "$staging/share/man" "$staging/bin/"*.exe 2>/dev/null || true
# Paths written at install time (wx-config, pkg-config and CMake files) name the
# staging folder: point them at the final one.
grep -rlI --null "$staging" "$staging" | xargs -0 -r sed -i "s|$staging|$sysroot|g"
# So do links made at install time (bin/wx-config): made relative, they hold wherever
# the folder lies.
find "$staging" -type l -lname "$staging/*" -print0 | while IFS= read -r -d '' link; do
  ln -sfn "$(realpath --relative-to="$(dirname "$link")" -m "$(readlink "$link")")" "$link"
done
date -u +%FT%TZ > "$staging/.complete"
mv "$staging" "$sysroot"
rm -rf "$work"
echo "$sysroot" > "$cache_root/current"
elapsed=$(( $(date +%s) - started ))
log "complete in $((elapsed / 60)) min $((elapsed % 60)) s: $sysroot ($(du -sh "$sysroot" | cut -f1))"
echo "$sysroot"
