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
hung_cargo_setup "$repo" "$build"
# The build hangs only while the file `hang` exists: the held rounds create it, the others not.
export CARGO_FAULTS_HANG_IF="$work/hang"

target=/environment/bench/driver/build

# $1 sessions held at once on a hung cargo, then left by their client.
held_round() {
  touch "$work/hang"
  hold_sessions "$port" "$target" "$1" > /dev/null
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
server_pid=$agent_pid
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
