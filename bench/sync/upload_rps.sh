#!/bin/bash
# Requests per second for 64 KiB blob uploads over loopback, measured with wrk (4 threads, 64
# connections): the agent's blob endpoint against nginx's WebDAV PUT, both run in the same session
# with as many workers as the machine has cores. Every request stores a body neither has seen
# before: body i is 65520 fixed bytes and then the number i (built by the wrk script per
# request, its digest worked out beforehand by pattern_digests); the agent stores it under its
# digest, nginx under a new path. Each run starts from an empty store and an empty WebDAV
# directory and lasts SECONDS, short enough that the bodies stay in the page cache and the figure
# is not the disk's. The ratio is the agent's median rate over nginx's; the target is >= 1.0.
#
# Usage: bench/sync/upload_rps.sh [BUILD_DIR] [SECONDS] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent.sh"
build=${1:-$here/../../build}
seconds=${2:-1}
runs=${3:-7}
bodies=65536
agent_bin=$build/trov-agent/trov-agent
digests_bin=$build/bench/sync/pattern_digests
for bin in "$agent_bin" "$digests_bin"; do
  [[ -x $bin ]] || { echo "missing $bin: build the targets trov-agent and pattern_digests" >&2; exit 1; }
done
for tool in wrk nginx curl; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/trov-rps-bench-XXXXXX")
agent_pid=""
nginx_pid=""
cleanup() {
  set +e
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null; [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null; [[ -n $nginx_pid ]] && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$digests_bin" "$bodies" >"$work/digests"
cat >"$work/put.lua" <<LUA
-- TARGET=agent: PUT /environment/bench/sync/blob/<digest of body i>; otherwise PUT /t<thread>/<i>.
-- The request is written out whole: one concatenation per request keeps wrk from being the limit.
local digests = {}
for line in io.lines("$work/digests") do digests[#digests + 1] = line end
local threads = 0
setup = function(thread)
  thread:set("id", threads)
  threads = threads + 1
end
local agent = os.getenv("TARGET") == "agent"
local base = string.rep("0123456789abcde\\n", 4095)
local n = 0
request = function()
  local i = (n * 4 + id) % #digests
  n = n + 1
  local path = agent and ("/environment/bench/sync/blob/" .. digests[i + 1]) or ("/t" .. id .. "/" .. i)
  return "PUT " .. path .. " HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Type: application/octet-stream\\r\\n" ..
    "Content-Length: 65536\\r\\n\\r\\n" .. base .. string.format("%015d\\n", i)
end
LUA

# The agent, on a port the system chooses.
start_agent "$work" "$agent_bin"
agent_url=http://127.0.0.1:$port

# nginx with WebDAV PUT into a directory of its own. It writes no access log (the agent writes a
# record per request): the lighter setting goes to the peer.
nginx_port=$(free_port)
mkdir -p "$work/nginx/dav" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $(nproc);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  client_max_body_size 1m;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      root $work/nginx/dav;
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
CONF
[[ $(id -u) -eq 0 ]] && sed -i "1i user root root;" "$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port
sleep 0.5

rate() {  # target url -> requests per second, failing on any non-2xx answer
  local out
  out=$(TARGET=$1 wrk -t 4 -c 64 -d "${seconds}s" -s "$work/put.lua" "$2")
  if grep -q 'Non-2xx' <<<"$out"; then echo "$out" >&2; echo "non-2xx answers from $2" >&2; exit 1; fi
  local done
  done=$(awk '/requests in/ {print $1}' <<<"$out")
  ((done <= bodies)) || echo "warning: $done requests for $bodies bodies, some were repeats" >&2
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

agent=(); nginx=()
for run in $(seq "$runs"); do
  curl -fsS -X DELETE "$agent_url/environment/bench/sync" >/dev/null
  rm -rf "$work/nginx/dav" && mkdir -p "$work/nginx/dav"
  sync  # what the previous run left to write back is not this one's cost
  agent+=("$(rate agent "$agent_url")")
  sync
  nginx+=("$(rate nginx "$nginx_url")")
  echo "run $run: agent ${agent[-1]} req/s, nginx ${nginx[-1]} req/s"
done
a=$(printf '%s\n' "${agent[@]}" | median)
n=$(printf '%s\n' "${nginx[@]}" | median)
printf '64 KiB uploads of new content, 64 connections: agent %.0f req/s, nginx WebDAV %.0f req/s, ratio %.2fx (target >= 1.0x)\n' \
  "$a" "$n" "$(echo "$a / $n" | bc -l)"
