#!/usr/bin/env bash
# Builds the program and runs it with the given words (by default: run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF -DQM_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build/release" --target quillmere-host
[ $# -eq 0 ] && set -- run
exec "$root/build/release/src/cmd/quillmere-host/quillmere-host" "$@"
