#!/usr/bin/env bash
# The synchronization engine against rsync on the same generated tree (about 5,000 files, 130 MB,
# nested, some executables), all local, no network on either side:
#   first sync:  scan + plan + store the blobs + commit   vs  rsync -a into an empty directory
#   no-op sync:  scan + plan + commit with nothing changed vs  rsync -a --checksum with nothing changed
# Best of N runs each; page cache warm. The end-to-end figures over HTTP belong to the agent's own
# benchmark; this one shows what the engine costs by itself.
#   bench/sync-engine/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-3}
bench="$build/bench/sync-engine/sync_engine_bench"
[ -x "$bench" ] || cmake --build "$build" --target sync_engine_bench
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" generate "$dir/client" 5000 130
cat $(find "$dir/client" -type f) > /dev/null

now() { date +%s%N; }
first_trov=0 first_rsync=0 noop_trov=0 noop_rsync=0
keep_best() { local v=$1 cur=$2; if [ "$cur" -eq 0 ] || [ "$v" -lt "$cur" ]; then echo "$v"; else echo "$cur"; fi; }

for _ in $(seq "$runs"); do
  rm -rf "$dir/root" "$dir/store" "$dir/rsync"
  mkdir -p "$dir/root" "$dir/rsync"
  s=$(now); "$bench" sync "$dir/client" "$dir/root" "$dir/store" 2>/dev/null; e=$(now)
  first_trov=$(keep_best $((e - s)) "$first_trov")
  s=$(now); rsync -a "$dir/client/" "$dir/rsync/"; e=$(now)
  first_rsync=$(keep_best $((e - s)) "$first_rsync")
  s=$(now); "$bench" sync "$dir/client" "$dir/root" "$dir/store" 2>/dev/null; e=$(now)
  noop_trov=$(keep_best $((e - s)) "$noop_trov")
  s=$(now); rsync -a --checksum "$dir/client/" "$dir/rsync/"; e=$(now)
  noop_rsync=$(keep_best $((e - s)) "$noop_rsync")
done
"$bench" sync "$dir/client" "$dir/root" "$dir/store"  # prints the no-op phases

awk -v ft="$first_trov" -v fr="$first_rsync" -v nt="$noop_trov" -v nr="$noop_rsync" 'BEGIN {
  printf "first sync:  trov engine %.3f s   rsync -a %.3f s              ratio %.2fx (target <= 1.0x)\n", ft / 1e9, fr / 1e9, ft / fr
  printf "no-op sync:  trov engine %.3f s   rsync -a --checksum %.3f s   ratio %.2fx (target <= 1.0x)\n", nt / 1e9, nr / 1e9, nt / nr
}'
