#!/usr/bin/env bash
# Cross-builds the C and C++ libraries of the 64-bit Windows build from Debian source
# packages, static, and installs them into a cached prefix. Prints the prefix on stdout.
#
#   scripts/windows/deps.sh            build once, then reuse the cache
#   JOBS=2 scripts/windows/deps.sh     parallel jobs of the build (default 2)
#
# The prefix lives in ~/.cache/norvoc/windows-deps-<key>/ (NORVOC_CACHE_DIR moves it), the
# key being a hash of this script, the toolchain file and the compiler's version, so a new
# version here or a new compiler builds a new prefix and an unchanged one is never rebuilt.
# Sources come with `apt-get source` through a private apt configuration: the machine's own
# `deb` entries of its Debian release (one-line sources.list and deb822 *.sources files alike)
# turned into deb-src ones, and for hiredis 1.2.0 and libserialport 0.1.2 the same mirrors'
# next release; the system's apt sources are left as they are. zlib is Debian's
# libz-mingw-w64-dev.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
toolchain="$here/mingw64.cmake"
jobs="${JOBS:-2}"
triple=x86_64-w64-mingw32

# Source package versions. hiredis 0.14 has no Windows socket code; 1.2.0 has every call
# the suite makes.
MONGOC_VERSION="1.23.1-1+deb12u3"
MARIADB_VERSION="1:10.11.18-0+deb12u1"
CURL_VERSION="7.88.1-10+deb12u15"
RE2_VERSION="20220601+dfsg-1"
GTEST_VERSION="1.12.1-0.2"
FMT_VERSION="9.1.0+ds1-2"
HIREDIS_VERSION="1.2.0-6"
SERIALPORT_VERSION="0.1.2-1"
# The release after Debian 12 that carries the hiredis and libserialport versions above.
NEXT_RELEASE=trixie

cache_root="${NORVOC_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/norvoc}"
key="$( { cat "${BASH_SOURCE[0]}" "$toolchain"; ${triple}-gcc-posix --version; } | sha256sum | cut -c1-12)"
prefix="$cache_root/windows-deps-$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "windows deps: $*" >&2; }

mkdir -p "$cache_root"
exec 9>"$cache_root/windows-deps.lock"
flock 9   # one build at a time, also across concurrent runs
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building the Windows libraries into $prefix (once; a few minutes at $jobs jobs)"
work="$cache_root/windows-deps-work"
rm -rf "$work"
mkdir -p "$work" "$prefix"
downloads="$cache_root/windows-deps-sources"   # kept across keys: sources don't change
mkdir -p "$downloads"

# --- sources ---------------------------------------------------------------------------
apt_dir="$cache_root/windows-deps-apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# shellcheck source=scripts/windows/apt_sources.sh
source "$here/apt_sources.sh"
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
apt_deb_src_lines "$codename" "$NEXT_RELEASE" >"$apt_dir/sources.list"
if ! grep -q . "$apt_dir/sources.list"; then
  log "no deb entry of Debian ${codename:-?} in this machine's apt sources to take the source packages from"
  exit 1
fi
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=root")
apt_updated=0
# fetch PACKAGE VERSION: the source package's files into $downloads (once).
fetch() {
  local pkg="$1" version="$2" upstream
  upstream="${version#*:}"
  upstream="${upstream%-*}"
  if ls "$downloads/${pkg}_${upstream}".orig.tar.* >/dev/null 2>&1; then return 0; fi
  if [ "$apt_updated" = 0 ]; then
    apt-get "${apt_opts[@]}" update -q >&2
    apt_updated=1
  fi
  # The Debian parts are not needed (and not every one is served); the original tarball is.
  (cd "$downloads" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$version" >&2) || true
  if ! ls "$downloads/${pkg}_${upstream}".orig.tar.* >/dev/null 2>&1; then
    log "could not fetch the source of $pkg $version"
    exit 1
  fi
}
# unpack PACKAGE VERSION [tar member patterns...]: the original tarball into $work; prints the folder.
unpack() {
  local pkg="$1" version="$2" upstream tarball top
  shift 2
  upstream="${version#*:}"
  upstream="${upstream%-*}"
  tarball="$(ls "$downloads/${pkg}_${upstream}".orig.tar.* | grep -v '\.asc$' | head -1)"
  top="$(tar -tf "$tarball" | head -1)"
  top="${top%%/*}"
  tar -xf "$tarball" -C "$work" --wildcards "$@"
  echo "$work/$top"
}

# --- helpers ---------------------------------------------------------------------------
# Stand-ins for the mixed-case Windows header names some sources use (MinGW's are lower case).
stand_ins="$work/stand-ins"
mkdir -p "$stand_ins"
for h in Windows.h WinDNS.h Mstcpip.h Shlwapi.h WinSock2.h WS2tcpip.h; do
  ln -sf "/usr/share/mingw-w64/include/$(echo "$h" | tr 'A-Z' 'a-z')" "$stand_ins/$h"
done

# zlib static: CMake's own search prefers the import library of the DLL.
zlib=/usr/$triple/lib/libz.a
# At -O2, as Debian builds them (CMake's Release means -O3, which takes longer to compile).
cmake_build() {   # cmake_build SOURCE_DIR [--target NAME]... [cmake options...]
  local src="$1" targets=()
  shift
  while [ "${1:-}" = --target ]; do
    targets+=(--target "$2")
    shift 2
  done
  cmake -S "$src" -B "$src/_build" -G Ninja --toolchain "$toolchain" \
    -DNORVOC_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="-I$stand_ins" -DCMAKE_CXX_FLAGS="-I$stand_ins" \
    -DZLIB_LIBRARY="$zlib" -DZLIB_INCLUDE_DIR=/usr/$triple/include "$@" >&2
  cmake --build "$src/_build" -j "$jobs" "${targets[@]}" >&2
  cmake --install "$src/_build" >&2
}

# Each library is one step, build_<name> (dashes as underscores), which configures, builds
# and installs it. The steps are independent of each other: run_steps runs those not yet
# done (an interrupted build resumes with them), several at a time, because most of a step's
# time is its configure, which keeps one core busy, and a step's compiles use only $jobs jobs.
# Each step logs into $work/<name>.log, shown when it fails.
parallel="${NORVOC_WINDOWS_DEPS_PARALLEL:-2}"
run_steps() {
  local name pids=() names=() i failed=0
  for name in "$@"; do
    [ -f "$prefix/.done-$name" ] && continue
    # Wait for a free slot.
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
    log "$name"
    (
      start=$SECONDS
      "build_${name//-/_}" >"$work/$name.log" 2>&1
      touch "$prefix/.done-$name"
      log "$name done ($((SECONDS - start)) s)"
    ) &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[i]}"; then
      log "${names[i]} failed; the end of $work/${names[i]}.log:"
      tail -40 "$work/${names[i]}.log" >&2
      failed=1
    fi
  done
  return "$failed"
}

for p in mongo-c-driver:$MONGOC_VERSION mariadb:$MARIADB_VERSION curl:$CURL_VERSION re2:$RE2_VERSION \
         googletest:$GTEST_VERSION fmtlib:$FMT_VERSION hiredis:$HIREDIS_VERSION libserialport:$SERIALPORT_VERSION; do
  fetch "${p%%:*}" "${p#*:}"
done

# --- googletest ------------------------------------------------------------------------
build_googletest() {
  src="$(unpack googletest "$GTEST_VERSION")"
  cmake_build "$src" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

# --- fmt -------------------------------------------------------------------------------
# A library, not header-only: with MinGW at -O2 the header-only form costs every compilation
# that includes fmt ten seconds.
build_fmtlib() {
  src="$(unpack fmtlib "$FMT_VERSION")"
  cmake_build "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

# --- re2 -------------------------------------------------------------------------------
# Debian strips the generated Unicode tables; make them again from the unicode-data files.
build_re2() {
  src="$(unpack re2 "$RE2_VERSION")"
  (
    cd "$src/re2"
    sed -i -e 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' \
      -e 's|^from six.moves import urllib|import urllib.request|' unicode.py
    python3 make_unicode_casefold.py >unicode_casefold.cc
    python3 make_unicode_groups.py >unicode_groups.cc
    perl make_perl_groups.pl >perl_groups.cc
  )
  cmake_build "$src" -DRE2_BUILD_TESTING=OFF
}

# --- hiredis ---------------------------------------------------------------------------
build_hiredis() {
  src="$(unpack hiredis "$HIREDIS_VERSION")"
  cmake_build "$src" -DDISABLE_TESTS=ON -DENABLE_SSL=OFF -DENABLE_EXAMPLES=OFF
}

# --- libserialport ---------------------------------------------------------------------
build_libserialport() {
  src="$(unpack libserialport "$SERIALPORT_VERSION")"
  (
    cd "$src"
    ./configure --host=$triple --prefix="$prefix" --enable-static --disable-shared \
      CC=${triple}-gcc-posix AR=${triple}-gcc-ar-posix RANLIB=${triple}-gcc-ranlib-posix >&2
    make -j "$jobs" >&2
    make install >&2
  )
}

# --- curl ------------------------------------------------------------------------------
build_curl() {
  src="$(unpack curl "$CURL_VERSION")"
  cmake_build "$src" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_STATICLIB=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_ZLIB=ON -DENABLE_UNICODE=OFF -DHTTP_ONLY=ON
}

# --- MariaDB Connector/C (the libmariadb/ folder of the server's source) -----------------
build_mariadb() {
  src="$(unpack mariadb "$MARIADB_VERSION" '*/libmariadb/*')/libmariadb"
  cmake_build "$src" -DWITH_SSL=SCHANNEL -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF \
    -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC -DREMOTEIO_PLUGIN_TYPE=OFF \
    -DCLIENT_PLUGIN_PVIO_NPIPE=STATIC -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC \
    -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF -DWITH_EXTERNAL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON
  # The static library only, described by a .pc file as on Linux (the Windows install has none).
  rm -f "$prefix"/lib/mariadb/*.dll "$prefix"/lib/mariadb/*.dll.a "$prefix"/bin/libmariadb.dll
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libmariadb.pc" <<EOF_PC
prefix=$prefix
Name: libmariadb
Description: MariaDB Connector/C, static
Version: ${MARIADB_VERSION#*:}
Cflags: -I\${prefix}/include/mariadb
Libs: -L\${prefix}/lib/mariadb -lmariadbclient
Libs.private: -lsecur32 -lcrypt32 -lbcrypt -lshlwapi -lws2_32 -ladvapi32 -lz
EOF_PC
}

# --- mongo-c-driver (libbson and libmongoc) --------------------------------------------
build_mongo_c_driver() {
  src="$(unpack mongo-c-driver "$MONGOC_VERSION")"
  # Library names as MinGW spells them.
  sed -i -e 's/secur32\.lib/secur32/g; s/crypt32\.lib/crypt32/g; s/Bcrypt\.lib/bcrypt/g' \
    -e 's/Shlwapi\.lib/shlwapi/g; s/ws2_32\.lib/ws2_32/g; s/\bDnsapi\b/dnsapi/g' \
    "$src/src/libmongoc/CMakeLists.txt" "$src/src/libbson/CMakeLists.txt" \
    "$src/build/cmake/FindResSearch.cmake"
  # This version always builds the DLLs too, which doubles its build time; only the static
  # libraries are built and installed.
  local lib
  for lib in bson mongoc; do
    sed -i "s/set (TARGETS_TO_INSTALL ${lib}_shared ${lib}_static)/set (TARGETS_TO_INSTALL ${lib}_static)/" \
      "$src/src/lib$lib/CMakeLists.txt"
    grep -q "TARGETS_TO_INSTALL ${lib}_static)" "$src/src/lib$lib/CMakeLists.txt" ||
      { log "lib$lib's install list is not as expected"; return 1; }
  done
  cmake_build "$src" --target bson_static --target mongoc_static \
    -DBUILD_VERSION="${MONGOC_VERSION%%-*}" -DCMAKE_C_STANDARD=99 -DMONGO_USE_CCACHE=OFF \
    -DENABLE_STATIC=ON -DENABLE_SHARED=OFF -DENABLE_TESTS=OFF -DENABLE_EXAMPLES=OFF \
    -DENABLE_SSL=WINDOWS -DENABLE_SASL=SSPI -DENABLE_ZLIB=SYSTEM -DZLIB_USE_STATIC_LIBS=ON \
    -DENABLE_SNAPPY=OFF -DENABLE_ZSTD=OFF -DENABLE_ICU=OFF -DENABLE_SRV=ON \
    -DENABLE_CLIENT_SIDE_ENCRYPTION=OFF -DENABLE_MONGODB_AWS_AUTH=OFF -DENABLE_UNINSTALL=OFF \
    -DENABLE_AUTOMATIC_INIT_AND_CLEANUP=OFF
}

# Longest first.
run_steps mongo-c-driver mariadb curl re2 googletest fmtlib hiredis libserialport

# --- header-only libraries -------------------------------------------------------------
# The Linux -dev packages' headers, through a folder that holds only them (all of
# /usr/include would bring in glibc's).
mkdir -p "$prefix/linux-headers"
for h in boost nlohmann CLI; do
  ln -sfn "/usr/include/$h" "$prefix/linux-headers/$h"
done

rm -rf "$work"
touch "$prefix/.complete"
log "done: $(du -sh "$prefix" | cut -f1) in $prefix"
echo "$prefix"
