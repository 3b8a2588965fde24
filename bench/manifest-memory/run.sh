#!/bin/bash
# Peak memory of the agent while it reads JSON manifests, beside nginx's for the same bodies:
#  1. committing a 100,000-entry manifest (about 12 MB of JSON): the growth of the agent's peak
#     resident set over its size when idle, and its ratio to the body (target: at most 2x);
#  2. 8 clients posting 100 MB manifests to the plan at once: the agent's peak growth, printed
#     beside the peak resident sets of nginx (master and workers) receiving the same 8 bodies by
#     WebDAV PUT in the same run;
#  3. 20 clients that announce a 100 MB manifest, send its first 25 MB and then stall: the agent's
#     growth while they hold their connections (it follows what was parsed, not what was
#     announced), and what it holds once the body time-out (60 s) has dropped them, which should be
#     its idle size again.
#
# Usage: bench/manifest-memory/run.sh [BUILD_DIR] [CLIENTS] [STALLED_CLIENTS] [STALLED_MB]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../sync/agent.sh"
build=${1:-$here/../../build}
clients=${2:-8}
stalled=${3:-20}
stalled_mb=${4:-25}
agent_bin=$build/trov-agent/trov-agent
[[ -x $agent_bin ]] || { echo "missing $agent_bin: build the target trov-agent" >&2; exit 1; }
for tool in curl b3sum nginx python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/trov-manifest-bench-XXXXXX")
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
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
mib() { echo $(($1 / 1024)); }

# A few small blobs that every entry names in turn.
digests=()
for i in $(seq 16); do
  printf 'library ieee;\n-- unit %d\n' "$i" >"$work/blob$i"
  digests+=("$(b3sum --no-names "$work/blob$i")")
done
python3 "$here/gen_manifest.py" "$work/commit.json" 100000 "${digests[@]}"
python3 "$here/gen_manifest.py" "$work/large.json" 830000 "${digests[@]}"
commit_bytes=$(stat -c %s "$work/commit.json")
large_bytes=$(stat -c %s "$work/large.json")

start_agent "$work" "$agent_bin"
url=http://127.0.0.1:$port/environment/bench/sync
for i in $(seq 16); do
  curl -fsS -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$work/blob$i" \
    "$url/blob/${digests[$((i - 1))]}" >/dev/null
done

# 1. One commit of 100,000 entries.
idle=$(kib "$agent_pid" VmRSS)
first_idle=$idle
reset_peak "$agent_pid"
start=$(date +%s.%N)
status=$(curl -sS -X POST -H 'Content-Type: application/json' --data-binary "@$work/commit.json" \
  -o "$work/commit.out" -w '%{http_code}' "$url/commit")
end=$(date +%s.%N)
[[ $status == 200 ]] || { echo "the commit answered $status: $(cat "$work/commit.out")" >&2; exit 1; }
peak=$(kib "$agent_pid" VmHWM)
growth=$((peak - idle))
printf 'commit of 100,000 entries (%.1f MB of JSON): idle RSS %d MiB, peak RSS %d MiB, growth %d MiB = %.2fx the body (target <= 2x), %.1fs\n' \
  "$(echo "$commit_bytes / 1000000" | bc -l)" "$(mib "$idle")" "$(mib "$peak")" "$(mib "$growth")" \
  "$(echo "$growth * 1024 / $commit_bytes" | bc -l)" "$(echo "$end - $start" | bc -l)"

# 2. Eight large manifests at once, to the plan (which reads the whole manifest and writes nothing).
post_all() {  # method url content-type -> waits for all, fails on any answer but 2xx
  local method=$1 target=$2 type=$3 pids=() i
  for i in $(seq "$clients"); do
    curl -sS -X "$method" -H "Content-Type: $type" --data-binary "@$work/large.json" \
      -o /dev/null -w '%{http_code}\n' "${target//@/$i}" >"$work/status$i" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  for i in $(seq "$clients"); do
    [[ $(cat "$work/status$i") == 2* ]] || { echo "$method $i answered $(cat "$work/status$i")" >&2; exit 1; }
  done
}
idle=$(kib "$agent_pid" VmRSS)
reset_peak "$agent_pid"
post_all POST "$url/plan" application/json
peak=$(kib "$agent_pid" VmHWM)
agent_growth=$((peak - idle))
sleep 1
agent_after=$(kib "$agent_pid" VmRSS)

# nginx with WebDAV PUT into a directory of its own, as bench/sync sets it up.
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
  client_max_body_size 128m;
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
for _ in $(seq 50); do [[ -s $work/nginx/nginx.pid ]] && break; sleep 0.1; done
sleep 0.3
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid"))
nginx_idle=0
for pid in "${nginx_pids[@]}"; do
  nginx_idle=$((nginx_idle + $(kib "$pid" VmRSS)))
  reset_peak "$pid"
done
post_all PUT "http://127.0.0.1:$nginx_port/manifest@.json" application/json
nginx_peak=0
for pid in "${nginx_pids[@]}"; do nginx_peak=$((nginx_peak + $(kib "$pid" VmHWM))); done
nginx_growth=$((nginx_peak - nginx_idle))

printf '%d plans of %.0f MB manifests at once: agent peak growth %d MiB (%.2fx one body, %.2fx all %d bodies), RSS 1 s after the last answer %d MiB; nginx WebDAV PUT of the same bodies: idle %d MiB, peak %d MiB (sum of its %d processes), growth %d MiB\n' \
  "$clients" "$(echo "$large_bytes / 1000000" | bc -l)" "$(mib "$agent_growth")" \
  "$(echo "$agent_growth * 1024 / $large_bytes" | bc -l)" \
  "$(echo "$agent_growth * 1024 / ($large_bytes * $clients)" | bc -l)" "$clients" "$(mib "$agent_after")" \
  "$(mib "$nginx_idle")" "$(mib "$nginx_peak")" "${#nginx_pids[@]}" "$(mib "$nginx_growth")"

# 3. Clients stalled inside their bodies until the body time-out drops them.
idle=$(kib "$agent_pid" VmRSS)
reset_peak "$agent_pid"
python3 "$here/stall_clients.py" 127.0.0.1 "$port" /environment/bench/sync/plan "$work/large.json" \
  "$stalled" $((stalled_mb * 1000000)) >"$work/stall.out" &
stall_pid=$!
until grep -q '^sent' "$work/stall.out"; do
  kill -0 "$stall_pid" 2>/dev/null || { echo "the stalling clients failed" >&2; exit 1; }
  sleep 0.1
done
# The agent parses what arrived as it reads it: wait until its size stops growing.
held=$(kib "$agent_pid" VmRSS)
while sleep 1; do
  now=$(kib "$agent_pid" VmRSS)
  ((now - held < 1024)) && break
  held=$now
done
held=$now
stalled_peak=$(kib "$agent_pid" VmHWM)
wait "$stall_pid" || { echo "the stalled connections were not all dropped" >&2; exit 1; }
dropped_after=$(awk '/^dropped/ {print $2}' "$work/stall.out")
sleep 1
after=$(kib "$agent_pid" VmRSS)
sent_kib=$((stalled * stalled_mb * 1000000 / 1024))
printf '%d clients stalled after %d MB of a %.0f MB manifest each: agent growth while they wait %d MiB (%.2fx the %d MB sent, %.3fx the %.0f MB announced), peak growth %d MiB; dropped %ss after the last byte; RSS before the stalls %d MiB, 1 s after the drop %d MiB (%+d MiB; idle at start %d MiB)\n' \
  "$stalled" "$stalled_mb" "$(echo "$large_bytes / 1000000" | bc -l)" "$(mib $((held - idle)))" \
  "$(echo "($held - $idle) / $sent_kib" | bc -l)" "$((stalled * stalled_mb))" \
  "$(echo "($held - $idle) * 1024 / ($large_bytes * $stalled)" | bc -l)" \
  "$(echo "$large_bytes * $stalled / 1000000" | bc -l)" "$(mib $((stalled_peak - idle)))" \
  "$dropped_after" "$(mib "$idle")" "$(mib "$after")" "$(((after - idle) / 1024))" "$(mib "$first_idle")"
