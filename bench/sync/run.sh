#!/bin/bash
# Side-by-side benchmark of source synchronization over loopback: the agent (driven by sync-client
# with 8 connections) against rsync to an rsync daemon.
#   first:  a fresh tree of about 5,000 files and 130 MB  vs  rsync -a into an empty module
#   no-op:  plan + commit with nothing changed           vs  rsync -a --checksum with nothing changed
# Each figure is the median of several runs; the ratio is the agent's time over rsync's.
#
# Usage: bench/sync/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent.sh"
build=${1:-$here/../../build}
runs=${2:-5}
agent_bin=$build/trov-agent/trov-agent
client_bin=$build/tools/sync-client/sync-client
for bin in "$agent_bin" "$client_bin"; do
  [[ -x $bin ]] || { echo "missing $bin: build the targets trov-agent and sync-client" >&2; exit 1; }
done
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trov-sync-bench-XXXXXX")
agent_pid=""
rsyncd_pid=""
cleanup() {
  set +e
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null; [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  [[ -n $rsyncd_pid ]] && kill "$rsyncd_pid" 2>/dev/null; [[ -n $rsyncd_pid ]] && wait "$rsyncd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating the tree in $work/src ..."
python3 "$here/gen_tree.py" "$work/src"
files=$(find "$work/src" -type f | wc -l)
bytes=$(du -sb "$work/src" | cut -f1)
echo "tree: $files files, $bytes bytes"

# The agent, on a port the system chooses.
start_agent "$work" "$agent_bin"
url=http://127.0.0.1:$port

# The rsync daemon, on a free port.
rsync_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/rsync-dest"
cat >"$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
uid = $(id -u)
gid = $(id -g)
[bench]
  path = $work/rsync-dest
  read only = false
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" &
rsyncd_pid=$!
sleep 0.5
rsync_url=rsync://127.0.0.1:$rsync_port/bench/

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

agent_first=(); rsync_first=(); agent_noop=(); rsync_noop=()
for run in $(seq "$runs"); do
  # First synchronization: the agent cleared (tree and store), the rsync module emptied.
  curl -fsS -X DELETE "$url/environment/bench/sync" >/dev/null
  rm -rf "$work/rsync-dest" && mkdir -p "$work/rsync-dest"
  sync

  t0=$(now); "$client_bin" --url "$url" --environment bench --connections 8 --quiet "$work/src"; t1=$(now)
  agent_first+=("$(echo "$t1 - $t0" | bc)")
  t0=$(now); rsync -a "$work/src/" "$rsync_url"; t1=$(now)
  rsync_first+=("$(echo "$t1 - $t0" | bc)")

  # No-op: nothing changed since.
  t0=$(now); "$client_bin" --url "$url" --environment bench --connections 8 --quiet "$work/src"; t1=$(now)
  agent_noop+=("$(echo "$t1 - $t0" | bc)")
  t0=$(now); rsync -a --checksum "$work/src/" "$rsync_url"; t1=$(now)
  rsync_noop+=("$(echo "$t1 - $t0" | bc)")
  echo "run $run: first agent ${agent_first[-1]}s rsync ${rsync_first[-1]}s; no-op agent ${agent_noop[-1]}s rsync ${rsync_noop[-1]}s"
done

# The trees must be equal, or the figures mean nothing.
diff -r "$work/src" "$work/agent/root" >/dev/null || { echo "the agent's tree differs from the source" >&2; exit 1; }
diff -r "$work/src" "$work/rsync-dest" >/dev/null || { echo "rsync's tree differs from the source" >&2; exit 1; }

"$client_bin" --url "$url" --environment bench --connections 8 "$work/src" | sed 's/^/last no-op: /'

af=$(printf '%s\n' "${agent_first[@]}" | median); rf=$(printf '%s\n' "${rsync_first[@]}" | median)
an=$(printf '%s\n' "${agent_noop[@]}" | median); rn=$(printf '%s\n' "${rsync_noop[@]}" | median)
# The ratio of each run, agent over rsync: both ran back to back under the same machine load.
ratios() { local -n a=$1 b=$2; for i in "${!a[@]}"; do echo "${a[$i]} / ${b[$i]}" | bc -l; done | median; }
first_ratio=$(ratios agent_first rsync_first)
noop_ratio=$(ratios agent_noop rsync_noop)
echo
printf 'first sync  (%d files, %d bytes, 8 connections): agent %.3fs  rsync -a %.3fs  ratio %.2fx, median of per-run ratios %.2fx (target <= 1.0x)\n' \
  "$files" "$bytes" "$af" "$rf" "$(echo "$af / $rf" | bc -l)" "$first_ratio"
printf 'no-op sync  (plan + commit):                      agent %.3fs  rsync -a --checksum %.3fs  ratio %.2fx, median of per-run ratios %.2fx (target <= 1.0x)\n' \
  "$an" "$rn" "$(echo "$an / $rn" | bc -l)" "$noop_ratio"
