#!/usr/bin/env bash
# The speed figures side by side with their anchors, in one run of a Release
# build: the picture path at 1080p60 against raw encoding, sealing and opening
# records against bare AES-256-GCM, the direct path's throughput with and
# without loss, a 1 GiB file received against a plain sealed stream, the real
# desktop's picture against the virtual screen's, and how long a command that
# never streams takes to start.
#   scripts/speed-bench.sh
# It prints figures and the load they were taken under; it fails only when a
# benchmark does not build or run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j "${QM_JOBS:-4}" --target quillmere-host qm_host_bench qm_wire_bench qm_direct_bench \
  qm_files_feature_bench qm_linuxscreen_bench
echo "speed-bench: load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== records: the link's seal and open against bare AES-256-GCM (goal >= 95%)"
"$build/src/net/wire/qm_wire_bench" --benchmark_filter='Record(Seal|Open)/|RawGcm' --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 --benchmark_format=csv 2>/dev/null |
  awk -F, '$1 ~ /_median"$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      split(name, p, "/"); rate[p[1] "/" p[2]] = $6  # bytes_per_second
      sizes[p[2]] = 1
    }
    END {
      for (s in sizes) {
        printf "  %8d B  seal %6.2f GB/s vs raw %6.2f = %5.1f%%   open %6.2f GB/s vs raw %6.2f = %5.1f%%\n", s,
          rate["BM_RecordSeal/" s] / 1e9, rate["BM_RawGcmSeal/" s] / 1e9, 100 * rate["BM_RecordSeal/" s] / rate["BM_RawGcmSeal/" s],
          rate["BM_RecordOpen/" s] / 1e9, rate["BM_RawGcmOpen/" s] / 1e9, 100 * rate["BM_RecordOpen/" s] / rate["BM_RawGcmOpen/" s]
      }
    }' | sort -n

echo "== version: start-up of a command that never streams (goal < 10 ms)"
host="$build/src/cmd/quillmere-host/quillmere-host"
times=()
for _ in $(seq 31); do
  t0=$(date +%s%N); "$host" version >/dev/null; t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 16p)
# Processor time as well: on a loaded machine the wall clock mostly measures the wait for a processor.
shell=$BASHPID
ticks() { awk '{ print $16 + $17 }' "/proc/$shell/stat"; }  # this shell's finished children, user and system
runs=101 before=$(ticks)
for _ in $(seq $runs); do "$host" version >/dev/null; done
cpu_us=$(( ($(ticks) - before) * 1000000 / $(getconf CLK_TCK) / runs ))
echo "  median $((median / 1000)).$(printf '%03d' $((median % 1000))) ms of 31 runs, $((cpu_us / 1000)).$(printf '%03d' $((cpu_us % 1000))) ms of processor time each ($(ldd "$host" | wc -l) objects loaded)"

echo "== direct path on loopback (goal >= 250 MB/s with BBR, >= 95% of the library's controller, >= 90% of that under 5% loss)"
# Fifteen rounds, each running the three one right after the other in a turning
# order; the medians of the rounds' own ratios, as the load moves between rounds.
# Both ends in one process, then the phone end in a process of its own (its
# packet work on another processor, as between two computers).
"$build/src/net/direct/qm_direct_bench" --benchmark_filter='BM_Path(Apart)?Ratios' --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
    $1 ~ /BM_Path(Apart)?Ratios/ {
      print ($1 ~ /Apart/) ? "  the phone end in a process of its own:" : "  both ends in one process:"
      printf "  bbr %6.1f MB/s, library %6.1f MB/s, bbr at 5%% loss %6.1f MB/s\n", $col["bbr_MBps"], $col["library_MBps"], $col["loss5_MBps"]
      printf "  bbr to the library: median %5.1f%% (rounds %5.1f%%..%5.1f%%)\n", 100 * $col["bbr_to_library_median"],
        100 * $col["bbr_to_library_min"], 100 * $col["bbr_to_library_max"]
      printf "  5%% loss to none:    median %5.1f%% (rounds %5.1f%%..%5.1f%%)\n", 100 * $col["loss5_to_none_median"],
        100 * $col["loss5_to_none_min"], 100 * $col["loss5_to_none_max"]
    }'
echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== a 1 GiB file received against a plain sealed stream (goal >= 0.9, memory flat; the resume sends only the rest)"
"$build/src/features/files/qm_files_feature_bench" 2>/dev/null | grep '^BM_' |
  sed -E 's/^(BM_[A-Za-z]+)[^ ]* +[0-9.]+ s +[0-9.]+ s +[0-9]+ /  \1 /'
echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== the picture path at 1080p60 (goals in the table)"
"$build/src/host/qm_host_bench" --benchmark_filter=PicturePath 2>/dev/null | sed -n '/^picture path/,/added by the host/p'

echo "== the real desktop at 1080p60 against the virtual screen (goals: >= 55/s, p99 < 20 ms, cpu/frame <= 1.5x),"
echo "   and HELLO to the first decoded picture (goals: median < 250 ms, max < 400 ms)"
if [[ -n ${WAYLAND_DISPLAY:-}${QM_DESKTOP_BENCH:-} ]] || command -v mutter >/dev/null; then
  # Three rounds: a single one swings with the load the compositor shares.
  for round in 1 2 3; do
    "$build/src/platform/linux/linuxscreen/qm_linuxscreen_bench" 1920x1080@60 2>/dev/null | sed -n '/^1920x1080/,$p' ||
      echo "  (the desktop benchmark did not run)"
    echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  "$build/src/platform/linux/linuxscreen/qm_linuxscreen_bench" first 2>/dev/null | grep '^HELLO' || echo "  (the first-picture benchmark did not run)"
  echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
fi
