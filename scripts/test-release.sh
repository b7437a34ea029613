#!/usr/bin/env bash
# Builds the program and its end-to-end tests optimized (Release, no
# sanitizers) in build/release and runs the tests labelled "program": a race
# that only a fast program shows fails here. Warnings fail the sanitized build
# of scripts/test.sh; here GCC's optimizer warns of copies it cannot prove
# apart (-Wrestrict on std::string), so they are only shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=ON -DQM_WERROR=OFF >/dev/null
# Only what the label runs: the program and the test programs that start it.
cmake --build "$build" --target quillmere-host qm_program_test qm_guard_hook_test qm_agent_hook_test
# The assistants' tools, as scripts/test.sh has them.
PATH="$("$root/scripts/npm-tools.sh"):$PATH"
export QM_NPM_TOOLS_REQUIRED=1
ctest --test-dir "$build" -L '^program$' --output-on-failure -j "$(nproc)" --timeout 300 "$@"
