#!/usr/bin/env bash
# Builds the program (RelWithDebInfo, in build/relwithdebinfo) and runs it with
# the given words (by default: run). Only the program writes to standard
# output; the build says something (on standard error) only when it fails.
# The package check runs again only when scripts/packages.txt changed, and
# the build is configured only once (ninja reconfigures by itself when a
# CMake file changes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/relwithdebinfo"
mkdir -p "$build"
if [ ! -e "$build/packages.stamp" ] || [ "$root/scripts/packages.txt" -nt "$build/packages.stamp" ]; then
  "$root/scripts/install-deps.sh" >&2
  touch "$build/packages.stamp"
fi
if [ ! -e "$build/build.ninja" ]; then
  echo "run.sh: configuring and building quillmere-host (the first build takes a while)" >&2
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF -DQM_BENCHMARKS=OFF \
    >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    exit 1
  fi
fi
if ! ninja -C "$build" ${QM_JOBS:+-j "$QM_JOBS"} quillmere-host >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi
[ $# -eq 0 ] && set -- run
exec "$build/src/cmd/quillmere-host/quillmere-host" "$@"
