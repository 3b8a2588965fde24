#!/bin/bash
# Side-by-side benchmark of source synchronization over loopback: the agent (driven by sync-client
# with 8 connections) against rsync to an rsync daemon, and, given a second build, against the agent
# of that build (an earlier version, driven by the same client) in the same run.
#   first:  a fresh tree of about 5,000 files and 130 MB  vs  rsync -a into an empty module
#   no-op:  plan + commit with nothing changed           vs  rsync -a --checksum with nothing changed
# Each figure is the median of several runs; the ratio is the agent's time over the peer's. Every
# side reads the source from a warm page cache (each run reads it whole before any side is timed),
# the dirty pages of the step before are written back before each timed step (so no side pays for
# another's writes), and the order of the sides is reversed from run to run. What the figures
# depend on (processors and their load, the file system, the tools) is printed with them.
#
# Usage: bench/sync/run.sh [BUILD_DIR] [RUNS] [PEER_BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent.sh"
build=${1:-$here/../../build}
runs=${2:-5}
peer_build=${3:-}
agent_bin=$build/trov-agent/trov-agent
peer_bin=${peer_build:+$peer_build/trov-agent/trov-agent}
client_bin=$build/tools/sync-client/sync-client
for bin in "$agent_bin" "$client_bin" ${peer_bin:+"$peer_bin"}; do
  [[ -x $bin ]] || { echo "missing $bin: build the targets trov-agent and sync-client" >&2; exit 1; }
done
command -v rsync >/dev/null || { echo "rsync is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trov-sync-bench-XXXXXX")
agent_pid=""
peer_pid=""
rsyncd_pid=""
cleanup() {
  set +e
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null; [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null; [[ -n $peer_pid ]] && wait "$peer_pid" 2>/dev/null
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
[[ -n $peer_bin ]] && echo "         peer agent $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$peer_build/CMakeCache.txt" 2>/dev/null || true) build ($peer_bin)"
echo "         every side reads the source from a warm page cache; writes flushed before each timed step"

# The peer agent first (start_agent sets agent_pid and port), then the agent, each on a port the
# system chooses.
if [[ -n $peer_bin ]]; then
  start_agent "$work/peer" "$peer_bin"
  peer_pid=$agent_pid
  peer_url=http://127.0.0.1:$port
fi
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

agent_first=(); rsync_first=(); agent_noop=(); rsync_noop=(); peer_first=(); peer_noop=()
loads=()
# One timed step: flush what earlier steps wrote, then time the command; its seconds in `took`.
timed() {
  sync
  local t0 t1
  t0=$(now); "$@" >/dev/null; t1=$(now)
  took=$(echo "$t1 - $t0" | bc)
}
agent_sync() { "$client_bin" --url "$url" --environment bench --connections 8 --quiet "$work/src"; }
peer_sync() { "$client_bin" --url "$peer_url" --environment bench --connections 8 --quiet "$work/src"; }
# One step of one side: `first` (into an emptied tree) or `noop` (nothing changed since).
step() {
  local side=$1 kind=$2
  case $side:$kind in
    agent:first) timed agent_sync; agent_first+=("$took") ;;
    agent:noop) timed agent_sync; agent_noop+=("$took") ;;
    peer:first) timed peer_sync; peer_first+=("$took") ;;
    peer:noop) timed peer_sync; peer_noop+=("$took") ;;
    rsync:first) timed rsync -a "$work/src/" "$rsync_url"; rsync_first+=("$took") ;;
    rsync:noop) timed rsync -a --checksum "$work/src/" "$rsync_url"; rsync_noop+=("$took") ;;
  esac
}
sides=(agent rsync)
[[ -n $peer_bin ]] && sides=(agent peer rsync)
for run in $(seq "$runs"); do
  # First synchronization: the agents cleared (tree and store), the rsync module emptied.
  curl -fsS -X DELETE "$url/environment/bench/sync" >/dev/null
  [[ -n $peer_bin ]] && curl -fsS -X DELETE "$peer_url/environment/bench/sync" >/dev/null
  rm -rf "$work/rsync-dest" && mkdir -p "$work/rsync-dest"
  cat $(find "$work/src" -type f) >/dev/null
  before=$(load)

  # The order of the sides is reversed every other run, so that none always meets what another
  # left.
  order=("${sides[@]}")
  (( run % 2 )) || order=($(printf '%s\n' "${sides[@]}" | tac))
  for side in "${order[@]}"; do step "$side" first; done
  for side in "${order[@]}"; do step "$side" noop; done
  loads+=("$before -> $(load)")
  peer_line=""
  [[ -n $peer_bin ]] && peer_line="; peer first ${peer_first[-1]}s no-op ${peer_noop[-1]}s"
  echo "run $run: first agent ${agent_first[-1]}s rsync ${rsync_first[-1]}s; no-op agent ${agent_noop[-1]}s rsync ${rsync_noop[-1]}s$peer_line  [load ${loads[-1]}]"
done

# The trees must be equal, or the figures mean nothing.
diff -r "$work/src" "$work/agent/root" >/dev/null || { echo "the agent's tree differs from the source" >&2; exit 1; }
diff -r "$work/src" "$work/rsync-dest" >/dev/null || { echo "rsync's tree differs from the source" >&2; exit 1; }
if [[ -n $peer_bin ]]; then
  diff -r "$work/src" "$work/peer/agent/root" >/dev/null || { echo "the peer's tree differs from the source" >&2; exit 1; }
fi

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
if [[ -n $peer_bin ]]; then
  pf=$(printf '%s\n' "${peer_first[@]}" | median); pn=$(printf '%s\n' "${peer_noop[@]}" | median)
  printf 'first sync against the peer agent:  agent %.3fs  peer %.3fs  ratio %.2fx, median of per-run ratios %.2fx (target <= 1.0x)\n' \
    "$af" "$pf" "$(echo "$af / $pf" | bc -l)" "$(ratios agent_first peer_first)"
  printf 'no-op sync against the peer agent:  agent %.3fs  peer %.3fs  ratio %.2fx, median of per-run ratios %.2fx (target <= 1.0x)\n' \
    "$an" "$pn" "$(echo "$an / $pn" | bc -l)" "$(ratios agent_noop peer_noop)"
fi
