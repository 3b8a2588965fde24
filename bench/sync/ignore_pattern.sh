#!/bin/bash
# The plan over a tree whose .gitignore holds one pattern of 200 KB, beside `rg --files` over the
# same tree with the same ignore settings, in the same run. The tree is 2,000 small files in 40
# directories, so that reading them costs little next to the ignore rules. Two patterns: a 200 KB
# literal (ripgrep compiles it), and "*a" repeated to 200 KB (ripgrep gives up on it as too large
# once it has tried; the agent compiles it and rules it out for every path by its length). Then
# three ignore files of 10,000 lines each (`*.tmp0` ... `*.tmp9999`, `d*/src_*_0.bak` ...,
# `*a*a*a*a*a*a*a*a*c0` ...), whose lines the agent matches together in one pass over each path.
# Then name lists, the way generated files are listed, over a second tree of 17,000 small files
# `src_N.vhd` in 300 directories: 14,000 and 2,000 lines naming one file each (half of them files of
# the tree, half names it lacks), 14,000 lines `**/src_N.vhd`, and 14,000 anchored paths
# `/dNNN/src_N.vhd`. Its line without a long pattern is the plan's own cost over that tree: the
# plan reads and hashes every file it keeps, which `rg --files` does not, so a list that leaves few
# files out cannot come in under ripgrep's time however little its lines cost.
# Each figure is the median of RUNS; the plan time is the one sync-client reports (the agent's
# answer to the plan request, scan included).
#
# Usage: bench/sync/ignore_pattern.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent.sh"
build=${1:-$here/../../build}
runs=${2:-5}
agent_bin=$build/trov-agent/trov-agent
client_bin=$build/tools/sync-client/sync-client
for bin in "$agent_bin" "$client_bin"; do
  [[ -x $bin ]] || { echo "missing $bin: build the targets trov-agent and sync-client" >&2; exit 1; }
done
command -v rg >/dev/null || { echo "rg is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trov-ignore-bench-XXXXXX")
agent_pid=""
cleanup() {
  set +e
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null; [[ -n $agent_pid ]] && wait "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

tree=$work/tree
python3 "$here/gen_tree.py" "$tree" --files 2000 --megabytes 4
# The tree of the name lists: file i is d(i mod 300)/src_i.vhd, a few hundred bytes.
names_tree=$work/names
python3 - "$names_tree" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(17000):
    d = os.path.join(root, f"d{i % 300:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"src_{i}.vhd"), "w") as out:
        out.write(f"-- generated unit {i}\n" * (4 + i % 16))
PY
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
rg_files() {
  (cd "$tree" && rg --files --hidden --no-require-git --no-ignore-parent --no-ignore-global \
    --no-ignore-exclude --no-messages >/dev/null 2>&1 || true)
}

# The agent serves the tree itself, and the client synchronizes the same tree into it: every sync
# after the first is a plan (the figure) and a commit that change nothing.
start_agent "$work" "$agent_bin" "$tree"
url=http://127.0.0.1:$port

# Ends the agent and starts another one serving $1.
serve_tree() {
  kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  tree=$1
  start_agent "$work" "$agent_bin" "$tree"
  url=http://127.0.0.1:$port
}

measure() {
  local name=$1 pattern_code=$2
  python3 -c "$pattern_code" >"$tree/.gitignore"
  printf '*.log\n' >>"$tree/.gitignore"
  local bytes; bytes=$(stat -c %s "$tree/.gitignore")
  "$client_bin" --url "$url" --environment bench --connections 8 --quiet "$tree"
  local plans=() rgs=()
  for _ in $(seq "$runs"); do
    plans+=("$("$client_bin" --url "$url" --environment bench --connections 8 "$tree" |
      sed -n 's/.* plan \([0-9.]*\)s .*/\1/p')")
    local t0; t0=$(now); rg_files; local t1; t1=$(now)
    rgs+=("$(echo "$t1 - $t0" | bc)")
  done
  local plan rg_time
  plan=$(printf '%s\n' "${plans[@]}" | median)
  rg_time=$(printf '%s\n' "${rgs[@]}" | median)
  printf '%-34s (.gitignore %d bytes, %d files): plan %.3fs  rg --files %.3fs  ratio %.2fx (target <= 1.0x)\n' \
    "$name" "$bytes" "$(find "$tree" -type f | wc -l)" "$plan" "$rg_time" "$(echo "$plan / $rg_time" | bc -l)"
}

measure "no long pattern (for reference)" "print('')"
measure "200 KB literal pattern" "print('a' * 200000)"
measure "200 KB pattern of '*a'" "print('*a' * 100000)"
measure "10,000 lines *.tmpN" "print('\\n'.join(f'*.tmp{i}' for i in range(10000)))"
measure "10,000 lines d*/src_*_N.bak" "print('\\n'.join(f'd*/src_*_{i}.bak' for i in range(10000)))"
measure "10,000 lines *a*a*a*a*a*a*a*a*cN" \
  "print('\\n'.join(f'*a*a*a*a*a*a*a*a*c{i}' for i in range(10000)))"

serve_tree "$names_tree"
measure "17,000 files, no long pattern" "print('')"
# Lines alternate between a file of the tree and a name it lacks.
measure "14,000 names, half of them files" \
  "print('\\n'.join(f'src_{i // 2}.vhd' if i % 2 == 0 else f'gen_{i // 2}.vhd' for i in range(14000)))"
measure "2,000 names, half of them files" \
  "print('\\n'.join(f'src_{i // 2}.vhd' if i % 2 == 0 else f'gen_{i // 2}.vhd' for i in range(2000)))"
measure "14,000 lines **/src_N.vhd" "print('\\n'.join(f'**/src_{i}.vhd' for i in range(14000)))"
measure "14,000 lines /dNNN/src_N.vhd" \
  "print('\\n'.join(f'/d{i % 300:03d}/src_{i}.vhd' for i in range(14000)))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
