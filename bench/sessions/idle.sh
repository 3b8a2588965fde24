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
agent="$build/trov-agent/trov-agent"
client="$build/bench/sessions/session_bench_client"
[ -x "$agent" ] && [ -x "$client" ] || cmake --build "$build" --target trov-agent session_bench_client
export NODE_PATH=/usr/share/nodejs CARGO_NET_OFFLINE=true
export CARGO_FAULTS_REAL
CARGO_FAULTS_REAL=$(command -v cargo)

work=$(mktemp -d)
cleanup() {
  kill ${server_pid:-} 2>/dev/null || true
  [ -n "${holder_pid:-}" ] && kill "$holder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/src"
printf '[package]\nname = "app"\nversion = "0.1.0"\nedition = "2021"\n' > "$work/root/Cargo.toml"
printf 'fn main() {}\n' > "$work/root/src/main.rs"
mkfifo "$work/hung"
exec 3<>"$work/hung"  # read and write: a cargo that closes it is no end of input
export PATH="$repo/tests/standins/cargo-faults:$PATH"
export CARGO_FAULTS_HANG=build CARGO_FAULTS_FIFO="$work/hung"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One round: $3 sessions opened and held until every cargo hangs; prints the server's RSS then.
round() {
  local port=$1 target=$2 n=$3 line
  coproc HOLD { exec "$client" hold "$port" "$target" "$n"; }
  holder_pid=$HOLD_PID
  read -r line <&"${HOLD[0]}"
  [ "$line" = open ] || { echo "the client could not open $n sessions" >&2; exit 1; }
  local pids="" pid
  for _ in $(seq "$n"); do read -r pid <&3; pids="$pids $pid"; done
  rss_kib "$server_pid"
  echo >&"${HOLD[1]}"
  read -r line <&"${HOLD[0]}"
  wait "$holder_pid" || true
  holder_pid=
  # A session that ends drops its cargo as its work unwinds, just after its Close: wait for every
  # hung cargo to be gone before the next round (or the server's end) begins.
  for pid in $pids; do tail --pid="$pid" -f /dev/null; done
}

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
  round "$port" "$target" 1 > /dev/null
  idle=$(rss_kib "$server_pid")
  first=$(round "$port" "$target" "$count")
  second=$(round "$port" "$target" "$count")
  stop
  agent_per+="$(awk -v a="$first" -v i="$idle" -v n="$count" 'BEGIN { printf "%.1f", (a - i) / n }')"$'\n'
  agent_growth+="$(awk -v a="$first" -v b="$second" 'BEGIN { printf "%.2f", (b - a) * 100 / a }')"$'\n'

  start relay
  round "$port" / 1 > /dev/null
  idle=$(rss_kib "$server_pid")
  first=$(round "$port" / "$count")
  stop
  relay_per+="$(awk -v a="$first" -v i="$idle" -v n="$count" 'BEGIN { printf "%.1f", (a - i) / n }')"$'\n'
done
a=$(printf '%s' "$agent_per" | median)
g=$(printf '%s' "$agent_growth" | median)
r=$(printf '%s' "$relay_per" | median)
awk -v a="$a" -v g="$g" -v r="$r" -v n="$count" -v runs="$runs" 'BEGIN {
  printf "%d idle driver sessions on hung cargo, median of %d: agent %.1f KiB per session (target <= 64 KiB), node ws relay %.1f KiB per connection, ratio %.3fx (target <= 1.0x); second round %+.2f %% RSS (target <= 5 %%)\n", n, runs, a, r, a / r, g
}'
