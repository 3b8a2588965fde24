#!/usr/bin/env bash
# Memory of idle driver sessions, against its peer in the same run:
#   COUNT (default 200) driver sessions of `trov-agent serve`, each on a cargo that hangs in its
#   build (the cargo-faults stand-in), held open by the C++ client (session_bench_client hold)
#   vs the Node `ws` relay (relay.js, Debian's node-ws) with COUNT connections and the same hung
#   cargo as a child each.
#   Figures: resident memory per session (the growth over the idle server, divided by COUNT;
#   targets <= 64 KiB and <= 1.0x the relay's), and the growth of a second round of COUNT sessions
#   over the first (target <= 5 %). Median of RUNS servers started afresh.
#   bench/sessions/idle.sh [BUILD_DIR] [RUNS] [COUNT]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
source "$repo/bench/sync/agent.sh"
build=$(realpath "${1:-build}")
runs=${2:-3}
count=${3:-200}
export NODE_PATH=/usr/share/nodejs
hung_cargo_setup "$repo" "$build"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Starts the server ($1: agent or relay); sets server_pid and port.
start() {
  if [ "$1" = agent ]; then
    rm -rf "$work/agent"
    start_agent "$work" "$agent" "$work/root"
    server_pid=$agent_pid
    return
  fi
  : > "$work/server.out"
  (cd "$work/root" && exec node "$repo/bench/sessions/relay.js" > "$work/server.out") &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(head -1 "$work/server.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the relay did not start" >&2; exit 1; }
}

stop() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }

agent_per="" agent_growth="" relay_per=""
for _ in $(seq "$runs"); do
  start agent
  target=/environment/bench/driver/build
  # One session first, so that the idle figure includes what any first session sets up.
  hold_sessions "$port" "$target" 1 > /dev/null
  idle=$(rss_kib "$server_pid")
  first=$(hold_sessions "$port" "$target" "$count")
  second=$(hold_sessions "$port" "$target" "$count")
  stop
  agent_per+="$(awk -v a="$first" -v i="$idle" -v n="$count" 'BEGIN { printf "%.1f", (a - i) / n }')"$'\n'
  agent_growth+="$(awk -v a="$first" -v b="$second" 'BEGIN { printf "%.2f", (b - a) * 100 / a }')"$'\n'

  start relay
  hold_sessions "$port" / 1 > /dev/null
  idle=$(rss_kib "$server_pid")
  first=$(hold_sessions "$port" / "$count")
  stop
  relay_per+="$(awk -v a="$first" -v i="$idle" -v n="$count" 'BEGIN { printf "%.1f", (a - i) / n }')"$'\n'
done
a=$(printf '%s' "$agent_per" | median)
g=$(printf '%s' "$agent_growth" | median)
r=$(printf '%s' "$relay_per" | median)
awk -v a="$a" -v g="$g" -v r="$r" -v n="$count" -v runs="$runs" 'BEGIN {
  printf "%d idle driver sessions on hung cargo, median of %d: agent %.1f KiB per session (target <= 64 KiB), node ws relay %.1f KiB per connection, ratio %.3fx (target <= 1.0x); second round %+.2f %% RSS (target <= 5 %%)\n", n, runs, a, r, a / r, g
}'
