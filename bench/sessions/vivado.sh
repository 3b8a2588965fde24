#!/usr/bin/env bash
# The Vivado session against its peers on this machine, both measured in this run:
#   1. Memory: the agent's RSS with 50 idle Vivado sessions (each Vivado ready and waiting), per
#      session (target: <= 512 KiB), and after the 50 have closed, a second round of 50: its RSS
#      against the first round's (target: growth <= 5 %).
#   2. Throughput: the Vivado stand-in floods LINES plain lines onto its terminal; lines/s through a
#      `vivado/session` of `trov-agent serve` to a small C++ client (from the request to its
#      response)  vs  `script -qfc` relaying the same flood from a pty into `wc -l`
#      (target: >= 200,000 lines/s; the ratio to script is printed). Median of RUNS.
# Vivado is the stand-in in tests/standins (tclsh with Expect, sourcing the real shim).
#   3. With BASELINE=OTHER_BUILD_DIR: the flood of 2 and the same number of lines printed by Tcl
#      (`puts`, which travels over the shim's socket) through this build's agent and OTHER's, in
#      turns; lines/s of each and the ratio. PARTS=3 runs only this part.
#   bench/sessions/vivado.sh [BUILD_DIR] [RUNS] [LINES]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
source "$repo/bench/sync/agent.sh"
build=$(realpath "${1:-build}")
runs=${2:-5}
lines=${3:-200000}
sessions=50
agent="$build/trov-agent/trov-agent"
[ -x "$agent" ] || cmake --build "$build" --target trov-agent
export PATH="$repo/tests/standins:$PATH"

work=$(mktemp -d)
parts=${PARTS:-123}
trap 'exec 3>&- 2>/dev/null || true; kill "${agent_pid:-0}" "${base_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/root"
c++ -O2 -std=c++20 -o "$work/client" "$repo/bench/sessions/vivado_client.cpp"

start_agent "$work" "$agent" "$work/root"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status"; }
finished() { grep -c '"msg":"vivado session finished"' "$work/agent.log" || true; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- 1. Memory per idle session (first, on an agent that has served nothing yet) --------------------------------------------------------------
round() {
  local before after fifo="$work/go" out="$work/idle.out" want
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  want=$(( $(finished) + sessions ))
  "$work/client" idle "$port" "$sessions" < "$fifo" > "$out" &
  local client_pid=$!
  exec 3> "$fifo"
  until grep -q ready "$out" 2>/dev/null; do
    kill -0 "$client_pid" 2>/dev/null || { echo "the idle client failed" >&2; exit 1; }
    sleep 0.1
  done
  after=$(rss_kib)
  echo go >&3
  exec 3>&-
  wait "$client_pid"
  # Every session has logged its end before the next round starts.
  until [ "$(finished)" -ge "$want" ]; do sleep 0.1; done
  echo "$after"
}
if [[ $parts == *1* ]]; then
base=$(rss_kib)
first=$(round)
second=$(round)
echo "agent RSS: $base KiB at rest, $first KiB with $sessions idle sessions, $second KiB with the next $sessions"
awk -v b="$base" -v f="$first" -v n="$sessions" \
  'BEGIN { printf "  per idle vivado session: %.0f KiB (target <= 512)\n", (f - b) / n }'
awk -v f="$first" -v s="$second" \
  'BEGIN { printf "  second round against the first: %+.1f %% (target <= +5 %%)\n", (s - f) * 100 / f }'
fi
# ---- 2. Throughput ---------------------------------------------------------------------------
if [[ $parts == *2* ]]; then
# The peer prints exactly what the stand-in's `flood` prints, the same way.
cat > "$work/flood.tcl" <<'TCL'
set n [lindex $argv 0]
fconfigure stdout -buffering full -buffersize 65536
for {set i 1} {$i <= $n} {incr i} {
    puts "flood line $i of $n"
}
flush stdout
TCL
session_rates="" peer_rates="" relayed=""
for _ in $(seq "$runs"); do
  read -r got secs < <("$work/client" flood "$port" "$lines")
  session_rates+="$(awk -v n="$got" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')"$'\n'
  relayed+="$got"$'\n'
  s=$(date +%s%N)
  counted=$(script -qfc "tclsh $work/flood.tcl $lines" /dev/null | wc -l)
  e=$(date +%s%N)
  [ "$counted" -ge "$lines" ] || { echo "script relayed only $counted lines" >&2; exit 1; }
  peer_rates+="$(awk -v n="$lines" -v ns=$((e - s)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }')"$'\n'
done
session=$(printf '%s' "$session_rates" | median)
peer=$(printf '%s' "$peer_rates" | median)
echo "flood of $lines lines, median of $runs (lines relayed per run: $(printf '%s' "$relayed" | tr '\n' ' '))"
echo "  vivado session:    $session lines/s (target >= 200000)"
echo "  script -qfc | wc:  $peer lines/s"
awk -v a="$session" -v b="$peer" 'BEGIN { printf "  ratio session/script: %.2f\n", a / b }'
fi

# ---- 3. Against another build ---------------------------------------------------------------
rate_of() { awk '{ printf "%.0f\n", $1 / $2 }'; }
if [[ -n ${BASELINE:-} ]]; then
  base_bin=$(realpath "$BASELINE")/trov-agent/trov-agent
  ours_port=$port
  ours_pid=$agent_pid
  mkdir -p "$work/base/root"
  start_agent "$work/base" "$base_bin" "$work/base/root"
  base_pid=$agent_pid base_port=$port agent_pid=$ours_pid
  for mode in flood puts; do
    ours="" theirs=""
    for _ in $(seq "$runs"); do
      ours+="$("$work/client" "$mode" "$ours_port" "$lines" | rate_of)"$'\n'
      theirs+="$("$work/client" "$mode" "$base_port" "$lines" | rate_of)"$'\n'
    done
    a=$(printf '%s' "$ours" | median)
    b=$(printf '%s' "$theirs" | median)
    echo "$mode of $lines lines, median of $runs: this build $a lines/s, $BASELINE $b lines/s"
    awk -v a="$a" -v b="$b" 'BEGIN { printf "  ratio this/baseline: %.2f (target >= 0.9)\n", a / b }'
  done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
