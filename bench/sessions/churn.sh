#!/usr/bin/env bash
# Whether driver sessions leave anything behind: the resident memory of one `trov-agent serve`
# before and after SESSIONS (default 1000) driver sessions opened and closed, in two kinds that
# alternate: rounds of BATCH (default 100) sessions held at once on a cargo that hangs in its build
# and left by their client (session_bench_client hold), and the same number run one after another
# to their end on the real cargo, whose build then succeeds (session_bench_client read). The
# figure is the growth of the server's RSS over the whole run, measured after a first warm-up
# round of each kind (target: within a few hundred KiB).
#   bench/sessions/churn.sh [BUILD_DIR] [SESSIONS] [BATCH]
set -euo pipefail
trap 'echo "churn.sh: line $LINENO failed" >&2' ERR
cd "$(dirname "$0")/../.."
repo=$(pwd)
source "$repo/bench/sync/agent.sh"
build=$(realpath "${1:-build}")
sessions=${2:-1000}
batch=${3:-100}
agent="$build/trov-agent/trov-agent"
client="$build/bench/sessions/session_bench_client"
[ -x "$agent" ] && [ -x "$client" ] || cmake --build "$build" --target trov-agent session_bench_client
export CARGO_NET_OFFLINE=true CARGO_FAULTS_REAL
CARGO_FAULTS_REAL=$(command -v cargo)

work=$(mktemp -d)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "${holder_pid:-}" ] && kill "$holder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/src"
printf '[package]\nname = "app"\nversion = "0.1.0"\nedition = "2021"\n' > "$work/root/Cargo.toml"
printf 'fn main() {}\n' > "$work/root/src/main.rs"
mkfifo "$work/hung"
exec 3<>"$work/hung"  # read and write: a cargo that closes it is no end of input
export PATH="$repo/tests/standins/cargo-faults:$PATH"
# The build hangs only while the file `hang` exists: the held rounds create it, the others not.
export CARGO_FAULTS_HANG=build CARGO_FAULTS_FIFO="$work/hung" CARGO_FAULTS_HANG_IF="$work/hang"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
target=/environment/bench/driver/build

# $1 sessions held at once on a hung cargo, then left by their client.
held_round() {
  local n=$1 line pids="" pid
  touch "$work/hang"
  coproc HOLD { exec "$client" hold "$port" "$target" "$n"; }
  holder_pid=$HOLD_PID
  read -r line <&"${HOLD[0]}"
  [ "$line" = open ] || { echo "the client could not open $n sessions" >&2; exit 1; }
  for _ in $(seq "$n"); do read -r pid <&3; pids="$pids $pid"; done
  echo >&"${HOLD[1]}"
  read -r line <&"${HOLD[0]}"
  wait "$holder_pid" || true
  holder_pid=
  for pid in $pids; do tail --pid="$pid" -f /dev/null; done
  rm -f "$work/hang"
}

# $1 sessions one after another, each read to its end (a successful build).
finished_round() {
  local n=$1 out
  for _ in $(seq "$n"); do
    out=$("$client" read "$port" "$target")
    case $out in
      *'"last":"{\"kind\":\"done\",\"success\":true'*) ;;
      *) echo "a session did not end with a successful build: $out" >&2; exit 1 ;;
    esac
  done
}

start_agent "$work" "$agent" "$work/root"
# Warm-up: one round of each kind, so that what any session sets up once is in the first figure.
finished_round "$batch"
held_round "$batch"
before=$(rss_kib "$agent_pid")
done_sessions=0
while [ "$done_sessions" -lt "$sessions" ]; do
  held_round "$batch"
  finished_round "$batch"
  done_sessions=$((done_sessions + 2 * batch))
done
after=$(rss_kib "$agent_pid")
awk -v b="$before" -v a="$after" -v n="$done_sessions" 'BEGIN {
  printf "%d driver sessions opened and closed (half left by their client on a hung cargo, half run to a successful build): agent RSS %d KiB before, %d KiB after, %+d KiB (%.2f KiB per session; target: within a few hundred KiB)\n", n, b, a, a - b, (a - b) / n
}'
