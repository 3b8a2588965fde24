#!/bin/bash
# Requests per second for 64 KiB blob uploads over loopback, measured with wrk (64 connections):
# the agent's blob endpoint against nginx's WebDAV PUT, both run in the same session with as many
# workers as the machine has cores. Every request sends the whole body and is answered once it is
# stored: the agent hashes it into an unnamed file and names it by its digest (the same blob every
# time, so after the first request the name already stands and the file is dropped); nginx writes
# it to a temporary file and renames it to a new path on every request. The rename over an existing
# file is much slower on ext4 (it forces the data out first), so nginx is given new paths, its
# fastest case; its rate for one path overwritten is printed too, for reference. The ratio is the
# agent's rate over nginx's with new paths; the target is at least 1.0.
#
# Usage: bench/sync/upload_rps.sh [BUILD_DIR] [SECONDS] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent.sh"
build=${1:-$here/../../build}
seconds=${2:-5}
runs=${3:-3}
agent_bin=$build/trov-agent/trov-agent
[[ -x $agent_bin ]] || { echo "missing $agent_bin: build the target trov-agent" >&2; exit 1; }
for tool in wrk nginx b3sum; do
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

head -c 65536 /dev/urandom >"$work/blob"
digest=$(b3sum --no-names "$work/blob")
cat >"$work/put.lua" <<LUA
wrk.method = "PUT"
wrk.headers["Content-Type"] = "application/octet-stream"
local f = io.open("$work/blob", "rb")
wrk.body = f:read("*a")
f:close()
LUA
# The same body to a new path on every request: /t<thread>/<run>-<n>.
cat >"$work/put-new.lua" <<LUA
local f = io.open("$work/blob", "rb")
local body = f:read("*a")
f:close()
local threads = 0
setup = function(thread) threads = threads + 1; thread:set("id", threads) end
local n = 0
local headers = { ["Content-Type"] = "application/octet-stream" }
request = function()
  n = n + 1
  return wrk.format("PUT", "/t" .. id .. "/" .. os.getenv("RUN") .. "-" .. n, headers, body)
end
LUA

# The agent, on a port the system chooses.
start_agent "$work" "$agent_bin"
agent_url=http://127.0.0.1:$port/environment/bench/sync/blob/$digest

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
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root root;"
[[ -n $user_line ]] && sed -i "1i $user_line" "$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5
nginx_url=http://127.0.0.1:$nginx_port/blob

# Both must store the body before they are measured.
[[ $(curl -sS -o /dev/null -w '%{http_code}' -X PUT --data-binary "@$work/blob" "$agent_url") == 204 ]] \
  || { echo "the agent refused the upload" >&2; exit 1; }
code=$(curl -sS -o /dev/null -w '%{http_code}' -X PUT --data-binary "@$work/blob" "$nginx_url")
[[ $code == 201 || $code == 204 ]] || { echo "nginx answered $code to the upload" >&2; exit 1; }

rate() {  # script url -> requests per second, failing on any non-2xx answer
  local out
  sync  # what the previous measurement left to write back is not this one's cost
  out=$(wrk -t 4 -c 64 -d "${seconds}s" -s "$work/$1" "$2")
  if grep -q 'Non-2xx' <<<"$out"; then echo "$out" >&2; echo "non-2xx answers from $1" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

agent=(); nginx=(); nginx_same=()
for run in $(seq "$runs"); do
  agent+=("$(rate put.lua "$agent_url")")
  nginx+=("$(RUN=$run rate put-new.lua "http://127.0.0.1:$nginx_port/")")
  nginx_same+=("$(rate put.lua "$nginx_url")")
  rm -rf "$work/nginx/dav" && mkdir -p "$work/nginx/dav"
  echo "run $run: agent ${agent[-1]} req/s, nginx ${nginx[-1]} req/s (one path overwritten: ${nginx_same[-1]})"
done
a=$(printf '%s\n' "${agent[@]}" | median)
n=$(printf '%s\n' "${nginx[@]}" | median)
s=$(printf '%s\n' "${nginx_same[@]}" | median)
printf '64 KiB uploads, 64 connections: agent %.0f req/s, nginx WebDAV %.0f req/s (one path: %.0f), ratio %.2fx (target >= 1.0x)\n' \
  "$a" "$n" "$s" "$(echo "$a / $n" | bc -l)"
