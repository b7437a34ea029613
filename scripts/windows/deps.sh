#!/usr/bin/env bash
# Builds the libraries of the Windows build with mingw-w64 from Debian's own
# source packages, as static libraries in a prefix outside the clone:
#
#   scripts/windows/deps.sh        (prints the prefix when done)
#
# QM_WIN_CACHE (default $XDG_CACHE_HOME/quillmere-win) holds the apt lists, the
# sources and the builds; QM_WIN_PREFIX (default QM_WIN_CACHE/prefix) the result.
# The sources come through apt from deb-src entries for the Debian mirrors this
# machine is configured with, so their signatures and checksums are checked as
# for any package. A library is rebuilt only when Debian's source version or
# its recipe here changes, or one it is built on does. The direct path's
# QUIC library is the Linux build's patched ngtcp2 (scripts/ngtcp2/build.sh,
# here cross-built) on GnuTLS, which needs nettle, GMP and libtasn1 (its
# Unicode tables are its own copy of libunistring); GnuTLS and GMP have their
# build systems remade after Debian's patches, as Debian does (autoconf,
# automake, libtool, autopoint). zlib comes from libz-mingw-w64-dev, GoogleTest from
# /usr/src/googletest; the header-only Boost, nlohmann-json and tl::expected
# are the system's headers, linked into the prefix one folder each so that no
# other Linux header or library reaches the cross build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
root=$(cd "$here/../.." && pwd)
toolchain="$root/cmake/mingw-w64.cmake"
cache=${QM_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-win}
prefix=${QM_WIN_PREFIX:-$cache/prefix}
jobs=${QM_JOBS:-4}
triplet=x86_64-w64-mingw32
export QM_WIN_PREFIX="$prefix"
fail() { echo "windows deps: $*" >&2; exit 1; }
. "$here/../apt-sources.sh"
note() { echo "windows deps: $*" >&2; }

for tool in apt-get dpkg-source cmake ninja make perl python3 pkg-config "$triplet-gcc-posix" "$triplet-g++-posix"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/windows/packages.txt lists what installs it)"
done
[ -f "/usr/$triplet/lib/libz.a" ] || fail "zlib for Windows is missing (libz-mingw-w64-dev)"
[ -d /usr/share/unicode ] || fail "/usr/share/unicode is missing (unicode-data)"
[ -d /usr/src/googletest ] || fail "/usr/src/googletest is missing (googletest)"
mkdir -p "$cache" "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake" "$prefix/.stamps"

# Lists of our own with deb-src entries for the configured mirrors.
apt_dir="$cache/apt"
private_apt_sources "$apt_dir"
lists_ok=1
apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 || lists_ok=0
if [ "$lists_ok" = 0 ]; then
  ls "$apt_dir/lists" | grep -q Sources || { cat "$apt_dir/update.log" >&2; fail "could not read the source lists of $(tr '\n' ' ' <"$apt_dir/sources.list")"; }
  note "could not refresh the source lists; using the ones read before"
fi

# The versions of source package $1 that the lists offer, newest first.
source_versions() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V
}

# Unpacks source package $1 into $cache/src/$1: the newest version that can be
# downloaded (a mirror may list a version it no longer serves). Prints it.
fetch_source() {
  local name=$1 get="$apt_dir/get/$1" dsc version
  rm -rf "$cache/src/$name"
  mkdir -p "$cache/src"
  for version in $(source_versions "$name"); do
    rm -rf "$get"
    mkdir -p "$get"
    if (cd "$get" && apt-get "${apt_opts[@]}" source --download-only "$name=$version" >"$get.log" 2>&1); then
      dsc=$(ls "$get"/*.dsc | head -1)
      dpkg-source --no-check -x "$dsc" "$cache/src/$name" >"$get.extract.log" 2>&1 ||
        { cat "$get.extract.log" >&2; fail "could not unpack $dsc"; }
      rm -rf "$get"
      echo "$version"
      return 0
    fi
  done
  # A mirror that lost the Debian part still serves the upstream tarball that
  # the .dsc names (apt checked its checksum): build that, without Debian's
  # patches, rather than nothing.
  local orig
  orig=$(ls "$get"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1) || true
  if [ -n "$orig" ] && ls "$get"/*.dsc >/dev/null 2>&1; then
    mkdir -p "$cache/src/$name"
    tar -xf "$orig" -C "$cache/src/$name" --strip-components=1 || fail "could not unpack $orig"
    note "$name: the mirror serves no Debian part of $version; building its upstream source unpatched"
    rm -rf "$get"
    echo "$version"
    return 0
  fi
  cat "$get.log" >&2 2>/dev/null
  fail "could not download the source of $name"
}

# Runs "$@" with its output in $log, showing the tail when it fails.
run() {
  "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; fail "$step failed (the whole log: $log)"; }
}

cmake_build() {  # source folder, then cmake options
  local src=$1 build="$cache/build/$step"
  shift
  rm -rf "$build"
  run cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQM_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  run cmake --build "$build" -j "$jobs"
  run cmake --install "$build"
  rm -rf "$build"
}

build_openssl() {
  local src="$cache/src/openssl"
  cd "$src"
  run env CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres" \
    perl Configure mingw64 no-shared no-tests no-engine no-module --prefix="$prefix" --libdir=lib \
    --openssldir="$prefix/ssl"
  run make -j "$jobs" build_libs
  run make install_dev
  cd "$cache"
}

build_re2() {
  # Debian's source leaves out the generated Unicode tables; its build makes
  # them from unicode-data, as here.
  local src="$cache/src/re2"
  run sh -c "cd '$src' && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc"
  cmake_build "$cache/src/re2" -DRE2_BUILD_TESTING=OFF
  # A .pc file of our own: the one the upstream makefile writes is not installed by cmake.
  cat >"$prefix/lib/pkgconfig/re2.pc" <<PC
prefix=$prefix
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${1%%+*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
PC
}

build_utf8proc() {
  cmake_build "$cache/src/utf8proc" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
  # The static library's users must say so, or its header asks for a DLL.
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$prefix
Name: libutf8proc
Description: UTF8 processing
Version: ${1%%-*}
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
Libs: -L\${prefix}/lib -lutf8proc
PC
}

build_qrencode() {
  cmake_build "$cache/src/qrencode" -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON
  cat >"$prefix/lib/pkgconfig/libqrencode.pc" <<PC
prefix=$prefix
Name: libqrencode
Description: A QR Code encoding library
Version: ${1%%-*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lqrencode
PC
}

build_libpng() {
  cmake_build "$cache/src/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=OFF
  cat >"$prefix/lib/pkgconfig/libpng.pc" <<PC
prefix=$prefix
Name: libpng
Description: Loads and saves PNG files
Version: ${1%%-*}
Cflags: -I\${prefix}/include/libpng16
Libs: -L\${prefix}/lib -lpng16
Libs.private: -lz
PC
}

# An autotools package, cross-configured for a static library in the prefix.
# Debian's patches of some packages change configure.ac or Makefile.am:
# reconf regenerates the build system first, as Debian's own build does.
autotools_build() {  # source folder, reconf or "", then configure options
  local src=$1 reconf=$2 build="$cache/build/$step"
  shift 2
  if [ -n "$reconf" ]; then
    # GnuTLS keeps gtk-doc's macros in its tree; the documentation is not built.
    (cd "$src" && GTKDOCIZE=true run autoreconf -fi)
  fi
  rm -rf "$build"
  mkdir -p "$build"
  cd "$build"
  run env CC="$triplet-gcc-posix" CXX="$triplet-g++-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    "$src/configure" --host="$triplet" --prefix="$prefix" --libdir="$prefix/lib" \
    --disable-shared --enable-static "$@"
}

build_gmp() {
  autotools_build "$cache/src/gmp" reconf --disable-cxx
  run make -j "$jobs"
  run make install
  cd "$cache"
}

build_nettle() {
  # Fat: the AES and SHA instructions are picked when the program starts.
  autotools_build "$cache/src/nettle" "" --enable-fat --disable-documentation --disable-openssl \
    --with-include-path="$prefix/include" --with-lib-path="$prefix/lib"
  # The libraries alone: the tools, examples and test suite are not needed.
  run make -j "$jobs" SUBDIRS=
  run make install SUBDIRS=
  cd "$cache"
}

build_libtasn1() {
  autotools_build "$cache/src/libtasn1-6" "" --disable-doc --disable-valgrind-tests
  run make -j "$jobs" -C lib
  run make -C lib install
  cd "$cache"
}

build_gnutls() {
  # As small as the direct path allows: TLS 1.3 with X.509 and the system's
  # crypto instructions, nothing of PKCS#11, TPM, IDN, compression, Guile,
  # DANE, the tools, documentation or tests. Unicode comes from GnuTLS's own
  # copy of libunistring; ncrypt (keys in the system store, never used here) is
  # opened only if asked for.
  autotools_build "$cache/src/gnutls28" reconf --with-included-unistring --without-p11-kit --without-idn \
    --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd --disable-guile --disable-libdane \
    --disable-tools --disable-doc --disable-manpages --disable-tests --disable-full-test-suite --disable-cxx \
    --disable-nls --disable-openssl-compatibility --enable-dyn-ncrypt --disable-gcc-warnings
  run make -j "$jobs"
  run make install
  cd "$cache"
}

# The direct path's QUIC library: the project's patched ngtcp2, built by the
# script the Linux build uses, here with the cross toolchain against the
# prefix's GnuTLS. It fetches its own source.
build_ngtcp2() {
  local out="$cache/build/ngtcp2"
  rm -rf "$out"
  run "$root/scripts/ngtcp2/build.sh" "$out" "$toolchain"
  mkdir -p "$prefix/include/ngtcp2"
  cp "$out"/prefix/include/ngtcp2/*.h "$prefix/include/ngtcp2/"
  cp "$out"/prefix/lib/libngtcp2_static.a "$out"/prefix/lib/libngtcp2_crypto_gnutls_static.a "$prefix/lib/"
  rm -rf "$out"
}

# Google Benchmark, for the Windows build's benchmarks (-DQM_BENCHMARKS=ON):
# their figures under wine beside the Linux build's.
build_benchmark() {
  # Debian's source reads no version from git: it is given, as Debian's build does.
  cmake_build "$cache/src/benchmark" -DGIT_VERSION="${1%%-*}" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF
}

build_googletest() {
  cmake_build /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

# The system's header-only libraries, each as a package of its own in the prefix.
link_headers() {
  local dir
  for dir in boost nlohmann tl; do
    [ -d "/usr/include/$dir" ] || fail "/usr/include/$dir is missing (scripts/packages.txt installs it)"
    ln -sfn "/usr/include/$dir" "$prefix/include/$dir"
  done
  local json_version expected_version
  json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-[^-]*$//')
  expected_version=$(dpkg-query -W -f='${Version}' libexpected-dev | sed 's/-[^-]*$//; s/^[0-9]*://; s/[~+].*//')
  write_header_package nlohmann_json nlohmann_json::nlohmann_json "$json_version"
  write_header_package tl-expected tl::expected "$expected_version"
}

write_header_package() {  # package, target, version
  local dir="$prefix/lib/cmake/$1"
  mkdir -p "$dir"
  cat >"$dir/$1Config.cmake" <<CM
if(NOT TARGET $2)
  add_library($2 INTERFACE IMPORTED)
  set_target_properties($2 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$prefix/include")
endif()
CM
  cat >"$dir/$1ConfigVersion.cmake" <<CM
set(PACKAGE_VERSION "$3")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
CM
}

# The key of a library's build: the source versions offered, its recipe (the functions that
# build it) and the toolchain file.
# A library built on others of the prefix also names their keys, so a new
# version of one rebuilds those built on it.
recipe_key() {  # step, version, keys of the libraries it is built on
  {
    echo "$2"
    [ -z "$3" ] || echo "$3"
    declare -f "build_$1" run cmake_build
    [ -z "${recipe_helpers[$1]:-}" ] || declare -f ${recipe_helpers[$1]}
    [ -z "${recipe_files[$1]:-}" ] || cat ${recipe_files[$1]}
    cat "$toolchain"
  } | sha256sum | cut -c1-16
}
# What else a recipe is made of besides its function: helpers and files.
declare -A recipe_helpers=([gmp]=autotools_build [nettle]=autotools_build [libtasn1]=autotools_build
  [gnutls]=autotools_build)
declare -A recipe_files=([ngtcp2]="$root/scripts/ngtcp2/build.sh $root/scripts/ngtcp2/ngtcp2.patch")

# step:package[:the steps it is built on, by commas]. Order matters: libpng
# finds the zlib of the toolchain, GnuTLS the libraries before it, ngtcp2
# GnuTLS; the rest nothing. ngtcp2's script fetches its own source.
built=()
declare -A keys
for entry in openssl:openssl re2:re2 utf8proc:utf8proc qrencode:qrencode libpng:libpng1.6 googletest: \
  gmp:gmp nettle:nettle:gmp libtasn1:libtasn1-6 gnutls:gnutls28:gmp,nettle,libtasn1 ngtcp2:ngtcp2:gnutls \
  benchmark:benchmark; do
  IFS=: read -r step package after <<<"$entry"
  # The key names every version the lists offer (the mirror may not serve
  # the newest), so a new one rebuilds the library.
  if [ -n "$package" ]; then
    offered=$(source_versions "$package" | tr '\n' ' ')
    [ -n "$offered" ] || fail "Debian offers no source package $package"
  else
    offered=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null) || fail "googletest is not installed"
  fi
  below=""
  for dep in ${after//,/ }; do below+="${keys[$dep]} "; done
  key=$(recipe_key "$step" "$offered" "$below")
  keys[$step]=$key
  stamp="$prefix/.stamps/$step"
  if [ -f "$stamp" ] && [ "$(head -1 "$stamp")" = "$key" ]; then continue; fi
  log="$cache/$step.log"
  : >"$log"
  version=${offered%% *}
  if [ -n "$package" ] && [ "$step" != ngtcp2 ]; then version=$(fetch_source "$package"); fi
  note "building $step $version (log: $log)"
  started=$SECONDS
  "build_$step" "$version"
  [ -n "$package" ] && rm -rf "$cache/src/$package"
  printf '%s\n%s\n' "$key" "$version" >"$stamp"
  built+=("$step $version ($((SECONDS - started)) s)")
done
step=headers log="$cache/headers.log"
link_headers

for f in lib/libcrypto.a lib/libssl.a lib/libre2.a lib/libutf8proc.a lib/libqrencode.a lib/libpng16.a \
  lib/libgtest.a lib/libgmock.a include/openssl/evp.h include/re2/re2.h include/utf8proc.h include/qrencode.h \
  include/libpng16/png.h include/gtest/gtest.h lib/libgmp.a lib/libnettle.a lib/libhogweed.a lib/libtasn1.a \
  lib/libgnutls.a lib/pkgconfig/gnutls.pc include/gnutls/gnutls.h lib/libngtcp2_static.a \
  lib/libngtcp2_crypto_gnutls_static.a include/ngtcp2/ngtcp2_crypto_gnutls.h lib/libbenchmark.a \
  include/benchmark/benchmark.h; do
  [ -f "$prefix/$f" ] || fail "the prefix has no $f"
done
[ ${#built[@]} -gt 0 ] && note "built: ${built[*]}"
echo "$prefix"
