#!/bin/bash
# Peak memory of the agent while 8 clients upload 128 MiB blobs at once (each a different blob):
# the growth of its peak resident set (VmHWM) over its size when idle. Target: at most 64 MiB.
#
# Usage: bench/sync/upload_rss.sh [BUILD_DIR] [CLIENTS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent.sh"
build=${1:-$here/../../build}
clients=${2:-8}
agent_bin=$build/trov-agent/trov-agent
[[ -x $agent_bin ]] || { echo "missing $agent_bin: build the target trov-agent" >&2; exit 1; }
for tool in curl b3sum; do command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/trov-rss-bench-XXXXXX")
agent_pid=""
cleanup() {
  set +e
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null; [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

size=$((128 * 1024 * 1024))
digests=()
for i in $(seq "$clients"); do
  head -c "$size" /dev/urandom >"$work/blob$i"
  digests+=("$(b3sum --no-names "$work/blob$i")")
done

# The agent, on a port the system chooses.
start_agent "$work" "$agent_bin"
sleep 0.3

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$agent_pid/status"; }
idle=$(kib VmRSS)
start=$(date +%s.%N)
pids=()
for i in $(seq "$clients"); do
  digest=${digests[$((i - 1))]}
  curl -fsS -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$work/blob$i" \
    -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$port/environment/bench/sync/blob/$digest" \
    >"$work/status$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
end=$(date +%s.%N)
peak=$(kib VmHWM)
for i in $(seq "$clients"); do
  [[ $(cat "$work/status$i") == 204 ]] || { echo "upload $i answered $(cat "$work/status$i")" >&2; exit 1; }
done

growth=$(( (peak - idle) / 1024 ))
printf '%d uploads of 128 MiB at once: idle RSS %d MiB, peak RSS %d MiB, growth %d MiB (target <= 64 MiB), %.2fs\n' \
  "$clients" $((idle / 1024)) $((peak / 1024)) "$growth" "$(echo "$end - $start" | bc -l)"
