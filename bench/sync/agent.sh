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
