#!/usr/bin/env bash
# The testbench batch session against its peer on this machine, both measured in this run:
#   50 generated GHDL benches through a `bench/session` of `trov-agent serve` (read to its Close by
#   the C++ client session_bench_client)  vs  xargs -P N of `trov-agent bench-one` on the same benches,
#   at concurrency 1, 4 and nproc, median of RUNS (target: <= 1.05x xargs's wall time).
# nvc is the GHDL-backed stand-in in tests/standins for both.
#   bench/sessions/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
source "$repo/bench/sync/agent.sh"
build=$(realpath "${1:-build}")
runs=${2:-5}
agent="$build/trov-agent/trov-agent"
client="$build/bench/sessions/session_bench_client"
[ -x "$agent" ] && [ -x "$client" ] || cmake --build "$build" --target trov-agent session_bench_client
export PATH="$repo/tests/standins:$PATH"

work=$(mktemp -d)
trap 'kill "${agent_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
ws="$work/root"
mkdir -p "$ws/hdl" "$ws/bench"
printf '[workspace]\nname = "w"\nversion = "0"\n' > "$ws/trov.toml"
printf 'entity unused is\nend entity;\n' > "$ws/hdl/unused.vhd"
for i in $(seq 1 50); do
  cat > "$ws/bench/b${i}_tb.vhd" <<VHDL
entity b${i}_tb is
end entity;
architecture sim of b${i}_tb is
begin
  process
  begin
    report "bench ${i}" severity note;
    wait;
  end process;
end architecture;
VHDL
done

start_agent "$work" "$agent" "$ws"

seconds() { local s e; s=$(date +%s%N); "$@" > /dev/null; e=$(date +%s%N); awk -v ns=$((e - s)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
session() {
  local summary
  summary=$("$client" read "$port" "/environment/bench/bench/session?standard=2008&concurrency=$1")
  case "$summary" in
    *'"last":"{\"kind\":\"done\",\"passed\":50,\"failed\":0}"'*) ;;
    *) echo "the batch did not pass: $summary" >&2; exit 1 ;;
  esac
}
peer() {
  (cd "$ws" && ls bench | sed 's/\.vhd$//' | xargs -P "$1" -I{} "$agent" bench-one --root "$ws" \
    --name {} --build-dir target/sim/{} --std 2008)
}

for n in 1 4 "$(nproc)"; do
  s_all="" p_all=""
  for _ in $(seq "$runs"); do
    s_all+="$(seconds session "$n")"$'\n'
    p_all+="$(seconds peer "$n")"$'\n'
  done
  s=$(printf '%s' "$s_all" | median)
  p=$(printf '%s' "$p_all" | median)
  awk -v n="$n" -v s="$s" -v p="$p" 'BEGIN {
    printf "50 benches, concurrency %d: session %.3f s, xargs -P %d bench-one %.3f s, ratio %.3fx (target <= 1.05x)\n", n, s, n, p, s / p
  }'
done
