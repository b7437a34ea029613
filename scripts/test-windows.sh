#!/usr/bin/env bash
# Cross-builds the program and every test for Windows with mingw-w64 and runs
# the tests under wine, with warnings as errors.
#
# The libraries are built once from Debian's source packages into a prefix
# outside the clone (scripts/windows/deps.sh), which QM_WIN_CACHE moves
# (default $XDG_CACHE_HOME/quillmere-win). The wine prefix, its lock and logs
# are the checkout's own (build/windows-wine; QM_WINE_HOME moves them): the
# run starts and stops a wine server of its own and leaves every other wine
# program on the machine, in whatever prefix, alone.
#
# Every group of tests runs whatever an earlier one gave; the run ends with
# each group's result and time, the slowest tests, and fails when any did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
cache=${QM_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-win}
export QM_WIN_CACHE="$cache"
build="$root/build/windows"
start=$SECONDS
say() { echo "windows: $* ($((SECONDS - start)) s)" >&2; }

# The Linux list brings the header-only libraries and the source tools, the
# Windows list the cross compiler and wine.
"$root/scripts/install-deps.sh"
mapfile -t wanted < <(grep -v '^\s*#' "$root/scripts/windows/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  say "packages installed"
fi

# QM_WIN_PREFIX names a prefix deps.sh has made already, used as it is (a
# checkout whose recipes differ then leaves a shared prefix alone).
if [ -n "${QM_WIN_PREFIX:-}" ]; then
  prefix=$QM_WIN_PREFIX
  [ -d "$prefix/lib" ] || { echo "windows: $prefix holds no libraries (scripts/windows/deps.sh makes them)" >&2; exit 1; }
else
  prefix=$("$root/scripts/windows/deps.sh")
fi
say "libraries ready in $prefix"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQM_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Debug -DQM_WERROR=ON -DQM_BENCHMARKS=OFF >/dev/null
cmake --build "$build" ${QM_JOBS:+-j "$QM_JOBS"}
say "built"

# The wine prefix: made once, reporting Windows 10. Wine's server and its
# services start here with no inherited output, or they hold the pipe of
# whatever first ran a program open and a piped run never ends.
wine_home=$(mkdir -p "${QM_WINE_HOME:-$root/build/windows-wine}" && cd "${QM_WINE_HOME:-$root/build/windows-wine}" && pwd)
export WINEPREFIX="$wine_home/wine" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A wine server serves one prefix: `wineserver -k` with this WINEPREFIX ends
# this run's programs and no others. Each run stops its server at start and
# at exit: a program that wine is starting when its server goes ends with
# status 1 and prints nothing, which is how a test listing fails. So one run
# at a time holds the prefix; another of the same checkout waits for it.
# What outlives the run (wine's server, its services, Xvfb) is started
# without the lock.
exec 9>"$wine_home/wine.lock"
flock 9
wine_log="$wine_home/wine.log"
: >"$wine_log"
wine_fail() { cat "$wine_log" >&2; echo "windows: $*" >&2; exit 1; }
# The program also runs as users whose names go past ASCII (the users of
# program_names_linux_test.cpp): each has a wine prefix of its own, made once
# and kept (users/<label> here), whose profile wine names after USER; wine
# reads the name as UTF-8.
wine_users=("Accented=Jürgen" "Japanese=山田太郎")
users_home="$wine_home/users"
as_user() {  # as_user LABEL=NAME COMMAND...: the command in that user's wine
  local u=$1
  shift
  (export WINEPREFIX="$users_home/${u%%=*}" USER="${u#*=}" LOGNAME="${u#*=}" LC_ALL=C.UTF-8 && "$@")
}
# A private X server of its own (never the caller's display): the screen's
# tests picture its desktop and read its cursors. It picks a free number.
unset DISPLAY
xvfb_pid=""
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  for u in "${wine_users[@]}"; do as_user "$u" wineserver -k >/dev/null 2>&1 || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_wine EXIT
if command -v Xvfb >/dev/null; then
  display_file="$wine_home/xvfb.display"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" 9>&- </dev/null >>"$wine_log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || wine_fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$display_file")"
fi
if [ ! -f "$WINEPREFIX/.quillmere-ready" ]; then
  rm -rf "$WINEPREFIX"
  setsid wineboot -i </dev/null >>"$wine_log" 2>&1 9>&- || wine_fail "wineboot could not make $WINEPREFIX"
  setsid wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f </dev/null >>"$wine_log" 2>&1 ||
    wine_fail "could not set the Windows version"
  wineserver -w </dev/null >>"$wine_log" 2>&1 || true
  touch "$WINEPREFIX/.quillmere-ready"
fi
# A server left by an interrupted run may hold its caller's pipes: start anew.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
setsid wineserver -p </dev/null >>"$wine_log" 2>&1 9>&- || wine_fail "could not start wineserver"
setsid wineboot </dev/null >>"$wine_log" 2>&1 9>&- || wine_fail "wineboot failed"
[ "$(wine reg query 'HKCU\Software\Wine' /v Version </dev/null 2>/dev/null | grep -o win10)" = win10 ] ||
  wine_fail "wine does not report Windows 10"
# With a display, wine's debugger would hold a crashing test open in a dialog.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >>"$wine_log" 2>&1 ||
  wine_fail "could not turn wine's crash dialog off"
# Wine starts its desktop (explorer.exe /desktop) for the first program that
# needs it and hands it that program's standard error; the desktop ends a
# second after the last other program on it. Started by a test, it holds the
# test's output open past the test's end, and ctest waits for it until the
# test's timeout. So a program of the run's own keeps the desktop from here to
# the end: a console command reading a pipe of its own that never ends, its
# output in the log, ended by the wine server's end at exit.
keeper="$wine_home/desktop-keeper"
rm -f "$keeper"
mkfifo "$keeper"
setsid wine cmd.exe 0<>"$keeper" >>"$wine_log" 2>&1 9>&- &
# wine's tasklist lists nothing here, so the desktop is looked for as Linux
# sees it: a process of this prefix whose Windows command line (which wine
# makes the process's own) is explorer.exe's.
desktop_up() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qi '^c:\\windows\\system32\\explorer\.exe' || continue
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
for _ in $(seq 300); do
  desktop_up && break
  sleep 0.1
done
desktop_up || wine_fail "wine's desktop did not start"
say "wine $(wine --version) ready in $WINEPREFIX"
for u in "${wine_users[@]}"; do
  user_prefix="$users_home/${u%%=*}"
  if [ ! -f "$user_prefix/.quillmere-ready" ]; then
    rm -rf "$user_prefix"
    mkdir -p "$users_home"
    as_user "$u" setsid wineboot -i </dev/null >>"$wine_log" 2>&1 9>&- ||
      wine_fail "wineboot could not make $user_prefix"
    as_user "$u" setsid wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f </dev/null \
      >>"$wine_log" 2>&1 9>&- || wine_fail "could not set the Windows version in $user_prefix"
    as_user "$u" setsid wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null \
      >>"$wine_log" 2>&1 9>&- || wine_fail "could not turn wine's crash dialog off in $user_prefix"
    as_user "$u" wineserver -w </dev/null >>"$wine_log" 2>&1 || true
    [ -d "$user_prefix/drive_c/users/${u#*=}" ] || wine_fail "wine made no profile named ${u#*=} in $user_prefix"
    touch "$user_prefix/.quillmere-ready"
  fi
  as_user "$u" wineserver -k </dev/null >/dev/null 2>&1 || true
  as_user "$u" setsid wineserver -p </dev/null >>"$wine_log" 2>&1 9>&- || wine_fail "could not start wineserver"
done
say "the users' wine ready in $users_home: ${wine_users[*]}"

wine "$build/src/cmd/quillmere-host/quillmere-host.exe" version </dev/null 9>&-
# Every test program is started through scripts/windows/wine-start.sh, which
# starts again only a program that wine failed to start (its own code never
# ran); see there why. A test that ran is run once, and its failure stands.
# Discovery lists each program's tests when ctest first reads them; it is
# done here first, so that a listing that fails is told apart from a test.
discovery_log="$wine_home/discovery.log"
ctest --test-dir "$build" -N </dev/null >/dev/null 2>"$discovery_log" 9>&- ||
  { cat "$discovery_log" >&2; echo "windows: listing the tests failed" >&2; exit 1; }
export QM_WINE_START_LOG="$wine_home/wine-start.log"
: >"$QM_WINE_START_LOG"

# Each group's result and time, for the summary at the end.
results=()
failed=0
group() {
  local name=$1 from=$SECONDS status=0
  shift
  "$@" || status=$?
  results+=("$(printf '%-34s %-6s %4d s' "$name" "$([ "$status" = 0 ] && echo passed || echo FAILED)" $((SECONDS - from)))")
  [ "$status" = 0 ] || failed=1
  say "$name: $([ "$status" = 0 ] && echo passed || echo "failed (status $status)")"
}
# ctest's lines of the tests it ran, kept for the slowest ones at the end.
times_log="$wine_home/test-times.log"
: >"$times_log"
tests() {
  local status=0
  ctest "$@" </dev/null 9>&- | tee -a "$times_log" || status=$?
  return "$status"
}

group "the Windows tests" tests --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 120
# The components whose files live in the user's folders, again as each user: their temporary folders are in the
# profile too. GoogleTest's death tests make their files through the ANSI temporary folder, which a name beyond
# the code page has no spelling for: the log file's one runs in the run's own prefix alone.
for u in "${wine_users[@]}"; do
  group "the Windows tests as ${u#*=}" as_user "$u" tests --test-dir "$build" --output-on-failure -j "$(nproc)" \
    --timeout 120 -L '^(base|logfile|private|proc|store|update|wininstall|winsvc|entry)$' \
    -E '^LogFileTest[.]UseTakesTheLogAndCrashReports$'
done
if [ -s "$QM_WINE_START_LOG" ]; then
  say "wine failed to start a program $(wc -l <"$QM_WINE_START_LOG") time(s); each was started again:"
  cat "$QM_WINE_START_LOG" >&2
fi

# The Windows program moves a relayed link onto the direct path, driven from
# this machine's side (the fake relay and the phone are Linux code): the
# Linux tests' build of scripts/test.sh, brought up to date for that test.
peer="$root/build/test"
peer_build() {
  cmake -S "$root" -B "$peer" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON >/dev/null &&
    cmake --build "$peer" --target qm_program_direct_test qm_program_chain_test qm_program_names_test \
      ${QM_JOBS:+-j "$QM_JOBS"}
}
group "the Linux side's build" peer_build
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# One at a time (they share the wine server), each once: these are Linux test programs, and wine starts only the host.
QM_WINDOWS_PROGRAM="$build/src/cmd/quillmere-host/quillmere-host.exe" \
  group "the Windows program's direct path" tests --test-dir "$peer" -R 'ProgramDirect[.].*/windows' --no-tests=error \
  --output-on-failure --timeout 120

# The service chain: the program's test build registered as the service
# "Quillmere" with wine's service manager keeps its session host and the
# user's worker; a phone, assistants and a signed update go through all three.
# One run, no retries; the test ends everything it started, bounded by ctest.
# Its output is shown whatever it gives: its figures and the steps wine can't run.
QM_WINDOWS_CHAIN_PROGRAM="$build/src/cmd/quillmere-host/qm_chain_program.exe" \
  group "the Windows service chain" tests --test-dir "$peer" -R '^ProgramChain[.]' --no-tests=error \
  --verbose --timeout 900

# The program as each user: a phone pairs and links, the per-user install and
# uninstall, and an update, with the profile's folders; one row at a time.
QM_WINDOWS_PROGRAM="$build/src/cmd/quillmere-host/quillmere-host.exe" \
  QM_WINDOWS_APP="$build/src/cmd/quillmere-host/Quillmere.exe" \
  QM_WINDOWS_CHAIN_PROGRAM="$build/src/cmd/quillmere-host/qm_chain_program.exe" \
  QM_WINE_USERS_HOME="$users_home" \
  group "the Windows program as its users" tests --test-dir "$peer" -R '^Users/ProgramNames[.]' --no-tests=error \
  --output-on-failure --timeout 300

say "the slowest tests:"
grep -E 'Test +#[0-9]+: .* sec$' "$times_log" | awk '{ print $(NF-1), $0 }' | sort -rn | head -n 15 | cut -d' ' -f2- >&2 || true
for r in "${results[@]}"; do echo "windows: $r" >&2; done
say "done"
exit "$failed"
