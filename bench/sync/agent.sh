# Sourced by the benchmarks. start_agent WORK BIN [ROOT]: runs the agent from BIN serving ROOT
# (default WORK/agent/root) with everything else under WORK/agent, on a port the system chooses,
# logging to WORK/agent.log; sets agent_pid and port once it listens, and ends the script when it
# does not start. Variables set on the call reach the agent's environment.
start_agent() {
  local work=$1 bin=$2 root=${3:-$1/agent/root}
  mkdir -p "$work/agent"
  "$bin" serve --environment bench --kind talvex --address 127.0.0.1 --port 0 \
    --root "$root" --store "$work/agent/store" --netrc "$work/agent/netrc" \
    --artifact-target "$work/agent/artifact-target.json" >"$work/agent.log" &
  agent_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(grep -o '"msg":"listening on http://127.0.0.1:[0-9]*' "$work/agent.log" | grep -o '[0-9]*$' || true)
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || { echo "the agent did not start" >&2; cat "$work/agent.log" >&2; exit 1; }
}

# The resident size of process $1, in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Sourced by the session benchmarks. hung_cargo_setup REPO BUILD: sets `agent` and `client` (the
# agent and session_bench_client of BUILD, built when missing) and `work` (a fresh directory, which
# an exit removes after ending `server_pid` and `holder_pid`), and lays out WORK/root,
# a one-crate cargo package whose build hangs: the cargo-faults stand-in comes first on PATH and
# waits in its build on the FIFO WORK/hung, which descriptor 3 holds open for reading and writing
# (a cargo that closes it is no end of input), after writing its pid there. The real cargo does
# the rest, offline.
hung_cargo_setup() {
  local repo=$1 build=$2
  agent="$build/trov-agent/trov-agent"
  client="$build/bench/sessions/session_bench_client"
  [ -x "$agent" ] && [ -x "$client" ] || cmake --build "$build" --target trov-agent session_bench_client
  export CARGO_NET_OFFLINE=true CARGO_FAULTS_REAL
  CARGO_FAULTS_REAL=$(command -v cargo)
  work=$(mktemp -d)
  trap hung_cargo_cleanup EXIT
  mkdir -p "$work/root/src"
  printf '[package]\nname = "app"\nversion = "0.1.0"\nedition = "2021"\n' > "$work/root/Cargo.toml"
  printf 'fn main() {}\n' > "$work/root/src/main.rs"
  mkfifo "$work/hung"
  exec 3<>"$work/hung"
  export PATH="$repo/tests/standins/cargo-faults:$PATH"
  export CARGO_FAULTS_HANG=build CARGO_FAULTS_FIFO="$work/hung"
}

hung_cargo_cleanup() {
  local pid
  for pid in ${server_pid:-} ${holder_pid:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# hold_sessions PORT TARGET N: opens N sessions at TARGET at once through the client and holds them
# until each one's cargo hangs; prints the resident size of `server_pid` then (in KiB), lets the
# client leave, and returns once every hung cargo is gone (a session drops its cargo as its work
# unwinds, just after its Close), so the next round or the server's end finds none left.
hold_sessions() {
  local port=$1 target=$2 n=$3 line pids="" pid
  coproc HOLD { exec "$client" hold "$port" "$target" "$n"; }
  holder_pid=$HOLD_PID
  read -r line <&"${HOLD[0]}"
  [ "$line" = open ] || { echo "the client could not open $n sessions" >&2; exit 1; }
  for _ in $(seq "$n"); do read -r pid <&3; pids="$pids $pid"; done
  rss_kib "$server_pid"
  echo >&"${HOLD[1]}"
  read -r line <&"${HOLD[0]}"
  wait "$holder_pid" || true
  holder_pid=
  for pid in $pids; do tail --pid="$pid" -f /dev/null; done
}
