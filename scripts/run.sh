#!/usr/bin/env bash
# Builds the program (RelWithDebInfo, in build/relwithdebinfo) and runs it with
# the given words (by default: run). Only the program writes to standard
# output; the build says something (on standard error) only when it fails,
# but for one line before the first build, which names the log to follow.
# The package check runs again only when scripts/packages.txt changed, and
# the build is configured only once (ninja reconfigures by itself when a
# CMake file changes). QM_JOBS limits the build's parallel jobs (ninja's own
# choice otherwise), for a machine others share.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/relwithdebinfo"
mkdir -p "$build"
if [ ! -e "$build/packages.stamp" ] || [ "$root/scripts/packages.txt" -nt "$build/packages.stamp" ]; then
  "$root/scripts/install-deps.sh" >&2
  touch "$build/packages.stamp"
fi
if [ ! -e "$build/build.ninja" ]; then
  echo "run.sh: configuring and building quillmere-host: the first build takes 5 to 15 minutes and says nothing" \
    "until it is done (follow it with: tail -F $build/build.log; QM_JOBS=n limits its jobs on a shared machine)" >&2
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
