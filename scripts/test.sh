#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, warnings
# as errors, and runs every test with CTest. Any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON >/dev/null
cmake --build "$build"
# The test tools from the npm registry, on node 22: the assistants' protocol
# conformance suite, inspector and client library, and playwright-core for the
# viewer page in Debian's chromium. The tests that use them run.
PATH="$("$root/scripts/npm-tools.sh"):$PATH"
export QM_NPM_TOOLS_REQUIRED=1
# intercept_tls_get_addr=0: the sanitizer runtime of GCC up to 13 takes a
# dynamic TLS block (a library loaded at run time) that lands at a certain
# offset in its page for a pre-2.25 glibc block with a header, reads the
# words before it as its bounds, and the leak check's tracer then crashes at
# exit ("Tracer caught signal 11") after the test has passed.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
