#!/usr/bin/env bash
# A flood of recorded cargo lines through a driver session, against its peers in the same run:
#   FLOOD lines (default 200,000) taken in turn from a real cargo build's recorded output, printed
#   by the cargo-faults stand-in before each build, read by the C++ client (session_bench_client)
#     - through `driver/build` of `trov-agent serve`
#     - into `wc -l` (the raw flood)
#     - through a Node `ws` relay of the same lines (relay.js, Debian's node-ws)
#   Figures (median of RUNS): the flood's own run time through the session vs raw (target <= 1.1x:
#   the agent never throttles cargo), and events/s at the client vs the relay (target >= 1.0x);
#   also the agent's own CPU time per session (what it takes from cargo on a busy machine) and the
#   load before and after.
#   bench/sessions/flood.sh [BUILD_DIR] [RUNS] [FLOOD]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
source "$repo/bench/sync/agent.sh"
build=$(realpath "${1:-build}")
runs=${2:-5}
flood=${3:-200000}
agent="$build/trov-agent/trov-agent"
client="$build/bench/sessions/session_bench_client"
[ -x "$agent" ] && [ -x "$client" ] || cmake --build "$build" --target trov-agent session_bench_client
real_cargo=$(command -v cargo)
export NODE_PATH=/usr/share/nodejs
export CARGO_NET_OFFLINE=true

work=$(mktemp -d)
trap 'kill ${agent_pid:-} ${relay_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT

# The recording: what a real cargo prints on both pipes while it builds a small workspace of
# crates with warnings.
mkdir -p "$work/rec"
printf '[workspace]\nresolver = "2"\nmembers = [%s]\n' \
  "$(for i in $(seq 1 8); do printf '"c%s",' "$i"; done | sed 's/,$//')" > "$work/rec/Cargo.toml"
for i in $(seq 1 8); do
  mkdir -p "$work/rec/c$i/src"
  printf '[package]\nname = "c%s"\nversion = "0.1.0"\nedition = "2021"\n' "$i" > "$work/rec/c$i/Cargo.toml"
  printf 'pub fn f() -> u32 {\n    let unused = 1;\n    2\n}\nfn dead() {}\n' > "$work/rec/c$i/src/lib.rs"
done
(cd "$work/rec" && "$real_cargo" build --color always --message-format json-diagnostic-rendered-ansi \
  > "$work/recorded.out" 2> "$work/recorded.err")
cat "$work/recorded.out" "$work/recorded.err" > "$work/recorded"
echo "recording: $(wc -l < "$work/recorded") lines, $(wc -c < "$work/recorded") bytes; the flood repeats them to $flood lines"

# The driver workspace: one crate, built once here so that each session's build is a no-op.
mkdir -p "$work/root/src"
printf '[package]\nname = "app"\nversion = "0.1.0"\nedition = "2021"\n' > "$work/root/Cargo.toml"
printf 'fn main() {}\n' > "$work/root/src/main.rs"
(cd "$work/root" && "$real_cargo" build -q)

export PATH="$repo/tests/standins/cargo-faults:$PATH"
export CARGO_FAULTS_REAL="$real_cargo" CARGO_FAULTS_FLOOD="$flood" CARGO_FAULTS_FLOOD_LINES="$work/recorded"

CARGO_FAULTS_FLOOD_TIME="$work/t-session" start_agent "$work" "$agent" "$work/root"
(cd "$work/root" && CARGO_FAULTS_FLOOD_TIME="$work/t-relay" exec node "$repo/bench/sessions/relay.js" > "$work/relay.port" 2> "$work/relay.err") &
relay_pid=$!
for _ in $(seq 100); do
  relay_port=$(head -1 "$work/relay.port" 2>/dev/null || true)
  [ -n "$relay_port" ] && break
  sleep 0.1
done
[ -n "$relay_port" ] || { echo "the relay did not start" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$1"; }

echo "load before: $(uptime)"
raw_t="" session_t="" relay_t="" session_eps="" relay_eps="" cpu_t=""
# The agent's own CPU time (user and system, in clock ticks) for each session.
ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
for _ in $(seq "$runs"); do
  (cd "$work/root" && CARGO_FAULTS_REAL=true CARGO_FAULTS_FLOOD_TIME="$work/t-raw" cargo build | wc -l > /dev/null)
  raw_t+="$(cat "$work/t-raw")"$'\n'

  before=$(ticks)
  summary=$("$client" read "$port" /environment/bench/driver/build)
  cpu_t+="$(( $(ticks) - before ))"$'\n'
  session_t+="$(cat "$work/t-session")"$'\n'
  [ "$(printf '%s' "$summary" | field last)" = '{"kind":"done","success":true,"code":0}' ] ||
    { echo "the session did not succeed: $summary" >&2; exit 1; }
  events=$(printf '%s' "$summary" | field events)
  stream=$(printf '%s' "$summary" | field stream_seconds)
  session_eps+="$(awk -v e="$events" -v s="$stream" 'BEGIN { printf "%.0f", e / s }')"$'\n'

  summary=$("$client" read "$relay_port" /)
  relay_t+="$(cat "$work/t-relay")"$'\n'
  events=$(printf '%s' "$summary" | field events)
  stream=$(printf '%s' "$summary" | field stream_seconds)
  relay_eps+="$(awk -v e="$events" -v s="$stream" 'BEGIN { printf "%.0f", e / s }')"$'\n'
done
raw=$(printf '%s' "$raw_t" | median)
session=$(printf '%s' "$session_t" | median)
relay=$(printf '%s' "$relay_t" | median)
s_eps=$(printf '%s' "$session_eps" | median)
r_eps=$(printf '%s' "$relay_eps" | median)
cpu=$(printf '%s' "$cpu_t" | median)
awk -v raw="$raw" -v s="$session" -v r="$relay" -v se="$s_eps" -v re="$r_eps" -v n="$flood" -v runs="$runs" -v cpu="$cpu" -v hz="$(getconf CLK_TCK)" 'BEGIN {
  printf "%d-line flood, median of %d: its own run time into wc -l %.3f s, through the session %.3f s (%.3fx raw, target <= 1.1x), through the node ws relay %.3f s (%.3fx raw)\n", n, runs, raw / 1e9, s / 1e9, s / raw, r / 1e9, r / raw
  printf "events/s at the C++ client: session %d, node ws relay %d, ratio %.3fx (target >= 1.0x)\n", se, re, se / re
  printf "the agent'"'"'s CPU time per session: %.2f s (%.1f us per line)\n", cpu / hz, cpu / hz / n * 1e6
}'
echo "load after: $(uptime)"
