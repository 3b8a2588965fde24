#!/bin/bash
# Side-by-side benchmark of source synchronization over loopback: the agent (driven by sync-client
# with 8 connections) against rsync to an rsync daemon.
#   first:  a fresh tree of about 5,000 files and 130 MB  vs  rsync -a into an empty module
#   no-op:  plan + commit with nothing changed           vs  rsync -a --checksum with nothing changed
# Each figure is the median of several runs; the ratio is the agent's time over rsync's. Both sides
# read the source from a warm page cache (each run reads it whole before either side is timed), the
# dirty pages of the step before are written back before each timed step (so neither side pays for
# the other's writes), and the side that goes first alternates from run to run. What the figures
# depend on (processors and their load, the file system, the tools) is printed with them.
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

load() { cut -d' ' -f1 /proc/loadavg; }
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
echo "machine: $(nproc) processors usable, load $(cut -d' ' -f1-3 /proc/loadavg); files on $work ($(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work"))"
echo "tools:   agent ${build_type:-unknown} build ($agent_bin); $(rsync --version | head -1 | sed 's/  */ /g')"
echo "         both sides read the source from a warm page cache; writes flushed before each timed step"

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
loads=()
# One timed step: flush what earlier steps wrote, then time the command; its seconds in `took`.
timed() {
  sync
  local t0 t1
  t0=$(now); "$@" >/dev/null; t1=$(now)
  took=$(echo "$t1 - $t0" | bc)
}
agent_sync() { "$client_bin" --url "$url" --environment bench --connections 8 --quiet "$work/src"; }
for run in $(seq "$runs"); do
  # First synchronization: the agent cleared (tree and store), the rsync module emptied.
  curl -fsS -X DELETE "$url/environment/bench/sync" >/dev/null
  rm -rf "$work/rsync-dest" && mkdir -p "$work/rsync-dest"
  cat $(find "$work/src" -type f) >/dev/null
  before=$(load)

  # The side that goes first alternates, so that neither always meets what the other left.
  if (( run % 2 )); then
    timed agent_sync; agent_first+=("$took")
    timed rsync -a "$work/src/" "$rsync_url"; rsync_first+=("$took")
    # No-op: nothing changed since.
    timed agent_sync; agent_noop+=("$took")
    timed rsync -a --checksum "$work/src/" "$rsync_url"; rsync_noop+=("$took")
  else
    timed rsync -a "$work/src/" "$rsync_url"; rsync_first+=("$took")
    timed agent_sync; agent_first+=("$took")
    timed rsync -a --checksum "$work/src/" "$rsync_url"; rsync_noop+=("$took")
    timed agent_sync; agent_noop+=("$took")
  fi
  loads+=("$before -> $(load)")
  echo "run $run: first agent ${agent_first[-1]}s rsync ${rsync_first[-1]}s; no-op agent ${agent_noop[-1]}s rsync ${rsync_noop[-1]}s  [load ${loads[-1]}]"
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
printf 'first sync  (%d files, %d bytes, 8 connections): agent %.3fs  rsync -a %.3fs  ratio %.2fx, median of per-run ratios %.2fx (target <= 0.7x)\n' \
  "$files" "$bytes" "$af" "$rf" "$(echo "$af / $rf" | bc -l)" "$first_ratio"
printf 'no-op sync  (plan + commit):                      agent %.3fs  rsync -a --checksum %.3fs  ratio %.2fx, median of per-run ratios %.2fx (target <= 0.5x)\n' \
  "$an" "$rn" "$(echo "$an / $rn" | bc -l)" "$noop_ratio"
