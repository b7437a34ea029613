#!/bin/sh
# Starts a Windows test program under wine for CTest: wine-start.sh PROGRAM
# [ARGS...], with the program's own status and output.
#
# Now and then wine fails to start a program at all: wine ends within a few
# hundredths of a second with status 1, having printed nothing, and the
# program's own code never ran. It was seen about once in a few thousand
# starts of the same program here, 15 at once or one after another, with
# Debian's wine 8 (whose 64-bit loader runs without wine's preloader, so it
# takes the address space it needs after Linux has placed its own); its cause
# inside wine is not known. Every test program writes the file named by
# QM_WINE_STARTED as the first thing its own code does
# (cmake/wine_started.cpp), so a start that failed without that file is one
# wine never made, and only such a start is made again, twice at most. A
# program that ran and failed, however early, keeps its status and output.
#
# The program writes to a file of this script's, shown as it grows, not to
# CTest's own pipe: wine's helper processes that a program starts (its
# desktop, its services) inherit the program's standard streams and outlive
# it, and CTest waits for its pipe to close, so a test that passed in a
# second would otherwise be cut at the run's time limit.
mark=$(mktemp "${TMPDIR:-/tmp}/qm-wine-start.XXXXXX") || exit 1
out=$(mktemp "${TMPDIR:-/tmp}/qm-wine-out.XXXXXX") || exit 1
err=$(mktemp "${TMPDIR:-/tmp}/qm-wine-err.XXXXXX") || exit 1
trap 'rm -f "$mark" "$out" "$err"' EXIT
QM_WINE_STARTED="Z:$(printf '%s' "$mark" | tr / '\\')"
export QM_WINE_STARTED
try=1
while :; do
  : >"$out"
  : >"$err"
  wine "$@" >"$out" 2>"$err" </dev/null &
  pid=$!
  tail -s 0.05 --pid="$pid" -f "$err" >&2 &
  tail -s 0.05 --pid="$pid" -f "$out"
  wait "$pid"
  status=$?
  wait  # the error stream's tail
  if [ "$status" -eq 0 ] || [ -s "$mark" ] || [ "$try" -ge 3 ]; then
    exit "$status"
  fi
  said="wine-start: wine did not start $* (status $status, try $try); starting it again"
  echo "$said" >&2
  # The run's own list of such starts, for its summary.
  [ -n "${QM_WINE_START_LOG:-}" ] && echo "$said" >>"$QM_WINE_START_LOG"
  try=$((try + 1))
done
