#!/usr/bin/env bash
# A flood of recorded cargo lines through a driver session, against its peers in the same run:
#   FLOOD lines (default 200,000) taken in turn from a real cargo build's recorded output, printed
#   by the cargo-faults stand-in before each build, read by the C++ client (session_bench_client)
#     - through `driver/build` of `trov-agent serve`
#     - into `wc -l` (the raw flood)
#     - through a Node `ws` relay of the same lines (relay.js, Debian's node-ws)
#   Figures (median of RUNS): the flood's own run time through the session vs raw (a flood larger
#   than what a session holds for its client waits for the agent: target <= 1.1x only for a flood
#   that fits, FIT lines), and events/s at the client vs the relay (target >= 2.0x); the agent's
#   own CPU time per line (target <= 10 us); the peak resident size of the agent and of the relay
#   while the same flood goes to a client that reads nothing for DEAF seconds (target: the agent
#   <= its 24 MiB bound + 16 MiB); the load before and after.
#   bench/sessions/flood.sh [BUILD_DIR] [RUNS] [FLOOD] [FIT] [DEAF]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
source "$repo/bench/sync/agent.sh"
build=$(realpath "${1:-build}")
runs=${2:-5}
flood=${3:-200000}
fit=${4:-10000}
deaf=${5:-10}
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
# The flood's length is read from a file at each build, so that one agent serves floods of both sizes.
echo "$flood" > "$work/flood-count"
export CARGO_FAULTS_REAL="$real_cargo" CARGO_FAULTS_FLOOD="@$work/flood-count" CARGO_FAULTS_FLOOD_LINES="$work/recorded"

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
# One flood of $1 lines through the session and into wc -l; appends to the lists of figures.
raw_t="" session_t="" relay_t="" session_eps="" relay_eps="" cpu_t="" fit_raw="" fit_session=""
# The agent's own CPU time (user and system, in clock ticks) for each session.
ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
session_run() {
  local summary
  summary=$("$client" read "$port" /environment/bench/driver/build)
  [ "$(printf '%s' "$summary" | field last)" = '{"kind":"done","success":true,"code":0}' ] ||
    { echo "the session did not succeed: $summary" >&2; exit 1; }
  printf '%s' "$summary"
}
for _ in $(seq "$runs"); do
  (cd "$work/root" && CARGO_FAULTS_REAL=true CARGO_FAULTS_FLOOD_TIME="$work/t-raw" cargo build | wc -l > /dev/null)
  raw_t+="$(cat "$work/t-raw")"$'\n'

  before=$(ticks)
  summary=$(session_run)
  cpu_t+="$(( $(ticks) - before ))"$'\n'
  session_t+="$(cat "$work/t-session")"$'\n'
  events=$(printf '%s' "$summary" | field events)
  stream=$(printf '%s' "$summary" | field stream_seconds)
  session_eps+="$(awk -v e="$events" -v s="$stream" 'BEGIN { printf "%.0f", e / s }')"$'\n'

  summary=$("$client" read "$relay_port" /)
  relay_t+="$(cat "$work/t-relay")"$'\n'
  events=$(printf '%s' "$summary" | field events)
  stream=$(printf '%s' "$summary" | field stream_seconds)
  relay_eps+="$(awk -v e="$events" -v s="$stream" 'BEGIN { printf "%.0f", e / s }')"$'\n'

  # A flood that fits within what the session holds for its client.
  echo "$fit" > "$work/flood-count"
  (cd "$work/root" && CARGO_FAULTS_REAL=true CARGO_FAULTS_FLOOD_TIME="$work/t-raw" cargo build | wc -l > /dev/null)
  fit_raw+="$(cat "$work/t-raw")"$'\n'
  session_run > /dev/null
  fit_session+="$(cat "$work/t-session")"$'\n'
  echo "$flood" > "$work/flood-count"
done
raw=$(printf '%s' "$raw_t" | median)
session=$(printf '%s' "$session_t" | median)
relay=$(printf '%s' "$relay_t" | median)
s_eps=$(printf '%s' "$session_eps" | median)
r_eps=$(printf '%s' "$relay_eps" | median)
cpu=$(printf '%s' "$cpu_t" | median)
f_raw=$(printf '%s' "$fit_raw" | median)
f_session=$(printf '%s' "$fit_session" | median)

# Peak resident size while the flood goes to a client that reads nothing (the peak is reset
# first; the growth over the size before is printed, and the peak itself).
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
deaf_peak() {  # $1 pid, $2 port, $3 target
  local before
  echo 5 > "/proc/$1/clear_refs"
  before=$(rss_kib "$1")
  "$client" deaf "$2" "$3" "$deaf"
  echo "$before $(hwm_kib "$1")"
}
read -r a_before a_peak < <(deaf_peak "$agent_pid" "$port" /environment/bench/driver/build)
relay_node=$(pgrep -P "$relay_pid" node || echo "$relay_pid")
read -r r_before r_peak < <(deaf_peak "$relay_node" "$relay_port" /)

awk -v raw="$raw" -v s="$session" -v r="$relay" -v se="$s_eps" -v re="$r_eps" -v n="$flood" -v runs="$runs" -v cpu="$cpu" -v hz="$(getconf CLK_TCK)" \
    -v fit="$fit" -v fr="$f_raw" -v fs="$f_session" -v deaf="$deaf" -v ab="$a_before" -v ap="$a_peak" -v rb="$r_before" -v rp="$r_peak" 'BEGIN {
  printf "%d-line flood, median of %d: its own run time into wc -l %.3f s, through the session %.3f s (%.3fx raw; it waits for the agent beyond the session'"'"'s bound), through the node ws relay %.3f s (%.3fx raw)\n", n, runs, raw / 1e9, s / 1e9, s / raw, r / 1e9, r / raw
  printf "%d-line flood (fits within the bound): into wc -l %.3f s, through the session %.3f s (%.3fx raw, target <= 1.1x)\n", fit, fr / 1e9, fs / 1e9, fs / fr
  printf "events/s at the C++ client: session %d, node ws relay %d, ratio %.3fx (target >= 2.0x)\n", se, re, se / re
  printf "the agent'"'"'s CPU time per session: %.2f s (%.1f us per line, target <= 10 us)\n", cpu / hz, cpu / hz / n * 1e6
  printf "peak resident size, the flood to a client reading nothing for %d s: agent %.1f MiB (%.1f MiB over its %.1f MiB before; target <= 24 + 16 MiB), node ws relay %.1f MiB (%.1f MiB over its %.1f MiB before)\n", deaf, ap / 1024, (ap - ab) / 1024, ab / 1024, rp / 1024, (rp - rb) / 1024, rb / 1024
}'
echo "load after: $(uptime)"
