#!/usr/bin/env bash
# Builds the QUIC library of the direct path: ngtcp2 and its GnuTLS crypto
# library from Debian's own source package, with the project's patch, as
# static libraries under OUT/prefix (headers in include/, libraries in lib/).
#
#   scripts/ngtcp2/build.sh OUT [TOOLCHAIN]
#
# TOOLCHAIN, a CMake toolchain file, cross-builds it (the Windows build's
# scripts/windows/deps.sh: cmake/mingw-w64.cmake with its GnuTLS in QM_WIN_PREFIX).
#
# The source comes through apt from deb-src entries for the Debian mirrors
# this machine is configured with, so its signature and checksums are checked
# as for any package. Nothing outside OUT is changed. A finished build is kept
# until the patch or this script changes.
set -euo pipefail

upstream="0.12.1+dfsg"  # the version the patch is made for
here=$(cd "$(dirname "$0")" && pwd)
patch_file="$here/ngtcp2.patch"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 OUT [TOOLCHAIN]" >&2; exit 2; }
toolchain=${2:-}
cross=()
[ -z "$toolchain" ] || cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
mkdir -p "$1"
out=$(cd "$1" && pwd)
fail() { echo "ngtcp2: $*" >&2; exit 1; }
. "$here/../apt-sources.sh"

key=$(cat "$patch_file" "$0" $toolchain | sha256sum | cut -c1-16)
stamp="$out/prefix/.built"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then exit 0; fi
rm -rf "$out/apt" "$out/src" "$out/build" "$out/prefix"

for tool in apt-get dpkg-source patch cmake ninja; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# Lists of our own with deb-src entries for the configured mirrors.
apt_dir="$out/apt"
private_apt_sources "$apt_dir"
apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 ||
  { cat "$apt_dir/update.log" >&2; fail "could not read the source lists of $(tr '\n' ' ' <"$apt_dir/sources.list")"; }
# The newest version first; a mirror that lists a version it no longer
# serves leaves the same or an older one on the other suites.
got=""
for want in ngtcp2 $(awk '{ print "ngtcp2/" $(NF - 1) }' "$apt_dir/sources.list"); do
  rm -f "$apt_dir/get"/*
  if (cd "$apt_dir/get" && apt-get "${apt_opts[@]}" source --download-only "$want" >>"$apt_dir/source.log" 2>&1); then
    got=$want
    break
  fi
done
[ -n "$got" ] || { cat "$apt_dir/source.log" >&2; fail "could not download Debian's source package"; }

dsc=$(ls "$apt_dir/get"/ngtcp2_*.dsc 2>/dev/null | head -1)
[ -n "$dsc" ] || fail "the source package has no .dsc"
version=$(sed -n 's/^Version: //p' "$dsc")
case "$version" in
  "$upstream"-*) ;;
  *) fail "Debian offers source version ${version:-unknown}; the project's patch is made for $upstream" ;;
esac

dpkg-source --no-check -x "$dsc" "$out/src" >"$apt_dir/extract.log" 2>&1 ||
  { cat "$apt_dir/extract.log" >&2; fail "could not unpack $dsc"; }
patch -d "$out/src" -p1 --forward --batch --dry-run <"$patch_file" >"$apt_dir/patch.log" 2>&1 ||
  { cat "$apt_dir/patch.log" >&2; fail "the project's patch does not apply to source version $version"; }
patch -d "$out/src" -p1 --forward --batch --quiet <"$patch_file"

cmake -S "$out/src" -B "$out/build" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$out/prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON \
  >"$out/configure.log" 2>&1 || { tail -30 "$out/configure.log" >&2; fail "configuring $version failed"; }
grep -q "GnuTLS: *TRUE" "$out/configure.log" || fail "GnuTLS was not found (libgnutls28-dev)"
cmake --build "$out/build" -j "${QM_JOBS:-4}" >"$out/build.log" 2>&1 ||
  { tail -30 "$out/build.log" >&2; fail "building $version failed"; }
cmake --install "$out/build" >"$out/install.log" 2>&1 || { tail -30 "$out/install.log" >&2; fail "installing $version failed"; }
for f in lib/libngtcp2_static.a lib/libngtcp2_crypto_gnutls_static.a include/ngtcp2/ngtcp2.h include/ngtcp2/ngtcp2_crypto_gnutls.h; do
  [ -f "$out/prefix/$f" ] || fail "the build made no $f"
done
echo "$version" >"$out/prefix/.version"
echo "$key" >"$stamp"
echo "ngtcp2: built $version with the project's patch in $out/prefix" >&2
