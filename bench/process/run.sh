#!/usr/bin/env bash
# The child-process layer against its peers on this machine, both measured in this run, best of N:
#   start, wait for and reap 5,000 /bin/true at concurrency 8   vs  xargs -P 8 -n 1 true
#     (the layer keeps a record of children, so every child carries the run's token)
#     (target: <= 1.0x xargs's time)
#   lines of `yes | head -c 1G` through the line reader          vs  the same bytes through cat
#     into /dev/null (target: >= 0.5x cat's throughput)
#   start, wait for and reap 5,000 /bin/true at concurrency 8 (kill-group), this build against
#     PEER_BUILD_DIR's in the same run, in each shape of machine: with clone3, and with clone3
#     refused by a seccomp filter (where each child moves itself into the run's control group)
#     (target: <= 1.1x the peer's time in each shape); only when PEER_BUILD_DIR is given
#   bench/process/run.sh [BUILD_DIR] [RUNS] [PEER_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-3}
peer=${3:-}
bench="$build/bench/process/process_bench"
refuse="$build/platform/process/platform_process_refuse_clone3"
[ -x "$bench" ] || cmake --build "$build" --target process_bench
[ -z "$peer" ] || [ -x "$refuse" ] || cmake --build "$build" --target platform_process_refuse_clone3
bytes=$((1 << 30))

# Seconds of one run of a shell command.
timed() {
  local start end
  start=$(date +%s%N)
  sh -c "$1" > /dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
lesser() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

spawn_kill="" spawn_run="" xargs_s="" lines_s="" cat_s=""
for _ in $(seq "$runs"); do
  spawn_kill=$(lesser "$("$bench" spawn 5000 8 kill-group)" "$spawn_kill")
  spawn_run=$(lesser "$("$bench" spawn 5000 8 run-to-end)" "$spawn_run")
  xargs_s=$(lesser "$(timed 'yes x | head -n 5000 | xargs -P 8 -n 1 true')" "$xargs_s")
  lines_s=$(lesser "$("$bench" lines "$bytes" 2>/dev/null)" "$lines_s")
  cat_s=$(lesser "$(timed "yes | head -c $bytes | cat > /dev/null")" "$cat_s")
done

awk -v k="$spawn_kill" -v r="$spawn_run" -v x="$xargs_s" -v l="$lines_s" -v c="$cat_s" 'BEGIN {
  printf "5,000 x /bin/true, 8 at a time:\n"
  printf "  platform/process, kill-group (dies with the agent): %.3f s  ratio %.2fx\n", k, k / x
  printf "  platform/process, run-to-end:                       %.3f s  ratio %.2fx\n", r, r / x
  printf "  xargs -P 8 -n 1 true:                               %.3f s  (target <= 1.0x)\n", x
  printf "1 GiB of `yes` lines (536,870,912 lines):\n"
  printf "  line reader:       %.3f s  %.2f GiB/s  ratio %.2fx\n", l, 1 / l, c / l
  printf "  cat > /dev/null:   %.3f s  %.2f GiB/s  (target >= 0.5x)\n", c, 1 / c
}'

[ -n "$peer" ] || exit 0
peer_bench="$peer/bench/process/process_bench"
[ -x "$peer_bench" ] || cmake --build "$peer" --target process_bench
# Both builds, one after the other in each round, in each shape.
this_plain="" peer_plain="" this_refused="" peer_refused=""
for _ in $(seq "$runs"); do
  this_plain=$(lesser "$("$bench" spawn 5000 8 kill-group)" "$this_plain")
  peer_plain=$(lesser "$("$peer_bench" spawn 5000 8 kill-group)" "$peer_plain")
  this_refused=$(lesser "$("$refuse" ENOSYS "$bench" spawn 5000 8 kill-group)" "$this_refused")
  peer_refused=$(lesser "$("$refuse" ENOSYS "$peer_bench" spawn 5000 8 kill-group)" "$peer_refused")
done
PEER="$peer" awk -v a="$this_plain" -v b="$peer_plain" -v c="$this_refused" -v d="$peer_refused" 'BEGIN {
  printf "5,000 x /bin/true, 8 at a time, kill-group, this build against %s:\n", ENVIRON["PEER"]
  printf "  with clone3:             %.3f s  peer %.3f s  ratio %.2fx  (target <= 1.1x)\n", a, b, a / b
  printf "  clone3 refused (ENOSYS): %.3f s  peer %.3f s  ratio %.2fx  (target <= 1.1x)\n", c, d, c / d
}'
