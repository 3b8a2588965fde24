#!/bin/bash
# Artifact uploads and generated-file listings against their peer tools, in one session:
#  1. one upload pass over a `target` of only artifacts (IMAGES images of IMAGE_MIB MiB, 1000
#     reports, 200 bench outputs) to nginx's WebDAV PUT on tmpfs, against rclone copy (one transfer,
#     one checker, no bucket check, no HEAD), and `aws s3 cp --recursive` and `s3cmd put -r` when
#     installed; target <= 1.0x rclone;
#  2. a pass over the same files unchanged, against `b3sum --no-mmap --num-threads 1` (target
#     <= 1.0x), and with the digest cache (target <= 0.1x);
#  3. `POST generated`'s work over VHD_FILES nested .vhd files and 500 stubs, warm cache, against
#     `xargs -0 b3sum --num-threads 1` (target <= 0.5x on 8 cores).
# The trees live on tmpfs so the figures are the programs', not the disk's. AWS_CA_BUNDLE is unset.
#
# Usage: bench/artifacts/run.sh [BUILD_DIR] [IMAGES] [IMAGE_MIB] [VHD_FILES]
set -euo pipefail
unset AWS_CA_BUNDLE

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
images=${2:-8}
image_mib=${3:-64}
vhd_files=${4:-10000}
bench=$build/bench/artifacts/artifacts_bench
[[ -x $bench ]] || { echo "missing $bench: build the target artifacts_bench" >&2; exit 1; }
for tool in nginx b3sum python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

shm=/dev/shm
[[ -d $shm && -w $shm ]] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d "$shm/trov-artifacts-bench-XXXXXX")
nginx_pid=""
cleanup() {
  set +e
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null; [[ -n $nginx_pid ]] && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The artifact tree.
root=$work/root
mkdir -p "$root/target/image" "$root/target/reports" "$root/target/bench"
for i in $(seq "$images"); do head -c $((image_mib << 20)) /dev/urandom >"$root/target/image/image$i.pdi"; done
python3 - "$root/target" <<'PY'
import os, sys
t = sys.argv[1]
for i in range(1000):
    with open(f"{t}/reports/report{i}.rpt", "wb") as f: f.write(os.urandom(16384))
for b in range(20):
    os.makedirs(f"{t}/bench/tb{b}", exist_ok=True)
    for i in range(10):
        ext = ("fst", "prn", "png")[i % 3]
        with open(f"{t}/bench/tb{b}/out{i}.{ext}", "wb") as f: f.write(os.urandom(65536))
PY
sleep 1.2  # the digest cache trusts only files whose status changed well before the hashing

# nginx with WebDAV PUT, as in bench/sync/upload_rps.sh.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/dav" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$port;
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
endpoint=http://127.0.0.1:$port
sleep 0.5

# Seconds a command takes; a command that fails is reported, so that no figure of a failed run
# passes for a measurement.
elapsed() {
  local s
  s=$(date +%s.%N)
  "$@" >"$work/peer.log" 2>&1 || { echo "$1 failed:" >&2; tail -5 "$work/peer.log" >&2; }
  echo "$(date +%s.%N) - $s" | bc -l
}
ratio() { echo "$1 / $2" | bc -l; }

# 1. Upload pass.
read -r _ agent_upload _ < <("$bench" upload "$root" "$endpoint")
printf 'upload pass (%d files): agent %.3f s\n' "$(find "$root/target" -type f | wc -l)" "$agent_upload"
export AWS_ACCESS_KEY_ID=GKbench AWS_SECRET_ACCESS_KEY=secret AWS_DEFAULT_REGION=garage
if command -v rclone >/dev/null; then
  rm -rf "$work/nginx/dav" && mkdir -p "$work/nginx/dav"
  t=$(elapsed rclone copy --transfers 1 --checkers 1 --no-check-dest --s3-no-check-bucket --s3-no-head \
    --s3-upload-cutoff 5G --s3-provider Other --s3-endpoint "$endpoint" --s3-env-auth \
    "$root/target" ":s3:bench")
  printf '  rclone copy %.3f s, ratio %.2fx (target <= 1.0x)\n' "$t" "$(ratio "$agent_upload" "$t")"
else
  echo "  rclone is not installed: no ratio"
fi
if aws --version >/dev/null 2>&1; then
  t=$(elapsed aws s3 cp --recursive --endpoint-url "$endpoint" "$root/target" s3://bench/)
  printf '  aws s3 cp --recursive %.3f s\n' "$t"
fi
if command -v s3cmd >/dev/null; then
  t=$(elapsed s3cmd put -r --disable-multipart --host "127.0.0.1:$port" --host-bucket "127.0.0.1:$port" \
    --no-ssl --access_key GKbench --secret_key secret "$root/target/" s3://bench/)
  printf '  s3cmd put -r %.3f s\n' "$t"
fi

# 2. No-change passes.
# The best of three runs each, alternating, so that a busy moment of the machine hits neither side
# alone.
minimum() { sort -g | head -1; }
mapfile -d '' files < <(find "$root/target" -type f -print0)
nochange_runs=(); cached_runs=(); b3_runs=()
for run in 1 2 3; do
  out=$("$bench" nochange "$root" "$endpoint")
  nochange_runs+=("$(awk '$1 == "nochange" {print $2}' <<<"$out")")
  cached_runs+=("$(awk '$1 == "nochange-cached" {print $2}' <<<"$out")")
  b3_runs+=("$(elapsed b3sum --no-mmap --num-threads 1 "${files[@]}")")
done
nochange=$(printf '%s\n' "${nochange_runs[@]}" | minimum)
cached=$(printf '%s\n' "${cached_runs[@]}" | minimum)
b3=$(printf '%s\n' "${b3_runs[@]}" | minimum)
printf 'no-change pass: agent %.3f s, with the digest cache %.3f s; b3sum %.3f s: ratios %.2fx (target <= 1.0x), %.3fx (target <= 0.1x)\n' \
  "$nochange" "$cached" "$b3" "$(ratio "$nochange" "$b3")" "$(ratio "$cached" "$b3")"

# 3. Generated-file listing.
python3 - "$work/ws" "$vhd_files" <<'PY'
import os, sys
ws, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = f"{ws}/target/ip/core{i % 100}/sim/v{i % 7}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.vhd", "wb") as f: f.write(os.urandom(120 * 1024))
for i in range(500):
    d = f"{ws}/target/trov-project/p/p.gen/sources_1/ip/ip{i}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/ip{i}_stub.vhdl", "wb") as f: f.write(os.urandom(2048))
PY
"$bench" generated "$work/ws" >/dev/null  # warm the cache
read -r _ generated _ < <("$bench" generated "$work/ws")
x=$(elapsed sh -c "find '$work/ws/target' -type f \\( -name '*.vhd' -o -name '*_stub.vhdl' \\) -print0 | xargs -0 b3sum --num-threads 1")
printf 'generated listing (%d files): agent %.3f s, xargs b3sum %.3f s, ratio %.2fx on %d cores (target <= 0.5x on 8, <= 1.0x on 2)\n' \
  "$((vhd_files + 500))" "$generated" "$x" "$(ratio "$generated" "$x")" "$(nproc)"
