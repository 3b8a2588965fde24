#!/usr/bin/env bash
# BLAKE3 throughput of trov's hashing path against b3sum (--no-mmap --num-threads 1) on a 1 GiB file,
# both measured in this run, best of N, with the file in the page cache.
#   bench/blake3/run.sh [BUILD_DIR] [RUNS]
# Target: trov >= 0.9x b3sum's throughput.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
bench="$build/bench/blake3/blake3_file_bench"
[ -x "$bench" ] || cmake --build "$build" --target blake3_file_bench
command -v b3sum >/dev/null || { echo "b3sum is not installed" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/blob"
head -c $((1 << 30)) /dev/urandom > "$file"
cat "$file" > /dev/null

# Best wall time of RUNS runs of a command, in seconds.
best() {
  local best_ns=0
  for _ in $(seq "$runs"); do
    local start end ns
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s%N)
    ns=$((end - start))
    if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}

ours=$("$bench" "$file" 2>/dev/null | cut -d' ' -f1)
theirs=$(b3sum --no-mmap --num-threads 1 --no-names "$file")
[ "$ours" = "$theirs" ] || { echo "digests differ: $ours vs $theirs" >&2; exit 1; }

ours_ns=$(best "$bench" "$file")
b3_ns=$(best b3sum --no-mmap --num-threads 1 "$file")
awk -v o="$ours_ns" -v b="$b3_ns" 'BEGIN {
  gib = 1.0
  printf "trov  (digest_fd):                  %.3f s  %.2f GiB/s\n", o / 1e9, gib / (o / 1e9)
  printf "b3sum --no-mmap --num-threads 1:    %.3f s  %.2f GiB/s\n", b / 1e9, gib / (b / 1e9)
  printf "ratio (trov / b3sum throughput):    %.2fx  (target >= 0.90x)\n", b / o
}'
