#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer
# and coverage on the code under test) and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 20]
# Any crash, hang, leak or sanitizer report fails the run; the input that did
# it is left in build/fuzz/findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build="$root/build/fuzz"
"$root/scripts/install-deps.sh"
"$root/scripts/install-deps.sh" "$root/scripts/fuzz-packages.txt"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_SANITIZE=ON -DQM_TESTS=OFF -DQM_BENCHMARKS=OFF -DQM_NGTCP2=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(qm_[a-z0-9_]*_fuzz\): .*/\1/p' | sort -u)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets were configured" >&2; exit 1; }
cmake --build "$build" -j "${QM_JOBS:-4}" --target "${targets[@]}"
# intercept_tls_get_addr=0: as in scripts/test.sh (the same runtime fault in clang up to 16).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -1)
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz.sh: $t for ${seconds}s"
  "$bin" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$build/findings/$t-" -print_final_stats=1 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz.sh: $t failed" >&2; exit 1; }
done
echo "fuzz.sh: all targets ran clean"
