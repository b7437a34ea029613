#!/usr/bin/env bash
# Builds the agent guard's benchmark in a Release build and prints what one
# judgement costs: a typical safe command (the aim is under 30 µs), the fixed
# cost, and long and nested commands, whose cost should grow with their length.
#   scripts/guard-bench.sh [extra benchmark flags]
# It prints figures and the load they were taken under; it fails only when the
# benchmark does not build or run. It shares build/release with the optimized
# program tests, so it leaves that folder's settings as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${QM_JOBS:-4}" --target qm_agents_guard_bench
echo "guard-bench: load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/src/agents/guard/qm_agents_guard_bench" --benchmark_min_time=0.2 "$@"
