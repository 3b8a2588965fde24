#!/usr/bin/env bash
# Result tables and plots against peer tools, all measured in this run (best of RUNS):
#   1. reading a 1e6-row table of 4 signals (~80 MB): parse_prn vs mawk summing the same columns
#      (python3 shown for scale). Target: <= 0.2x mawk's time.
#   2. a time series of 4 x 1e6 points: tools/plot vs gnuplot-nox (pngcairo size 1600,800, the same
#      columns, lines). Target: <= 0.25x gnuplot's time.
#   3. an eye diagram of 1e6 rows at 100 rows per unit interval: tools/plot vs gnuplot drawing the
#      same windows (split beforehand, untimed) with 40 % opacity. Target: <= 1.0x gnuplot's time.
#   bench/plot/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-3}
cmake --build "$build" --target prn_bench plot >/dev/null
prn_bench="$build/bench/plot/prn_bench"
plot="$build/tools/plot/plot"
for tool in mawk gnuplot; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A table shaped like the circuit simulator's: 1e6 rows, 10 ps apart, four signals.
mawk 'BEGIN {
  print "Index TIME V(A) V(B) V(C) V(D)"
  for (i = 0; i < 1000000; i++) {
    t = i * 1e-11
    s = int(i / 100) % 4
    printf "%d %.6e %.6e %.6e %.6e %.6e\n", i, t, s * 0.3 + 0.01 * sin(i / 7), \
      -s * 0.3, sin(i / 5000), cos(i / 3000)
  }
  print "End of Xyce(TM) Simulation"
}' > "$dir/top.cir.prn"
cat "$dir/top.cir.prn" > /dev/null
printf '* @plot timeseries V(A) V(B) V(C) V(D)\n' > "$dir/ts.cir"
printf '* @plot eye V(A) ui=1ns\n' > "$dir/eye.cir"
mkdir -p "$dir/out"

# The same windows for gnuplot, one block each: start at the first time, 2 UI long, one UI apart.
mawk 'NR == 1 || /^End/ { next } { t[n] = $2; v[n] = $3; n++ }
END {
  ui = 1e-9; lo = 0
  for (start = t[0]; t[n - 1] >= start + 2 * ui; start += ui) {
    while (t[lo] < start) lo++
    for (i = lo; i < n && t[i] <= start + 2 * ui; i++) printf "%.6e %.6e\n", (t[i] - start) * 1e9, v[i]
    print ""
  }
}' "$dir/top.cir.prn" > "$dir/windows.dat"

cat > "$dir/ts.gp" <<GP
set terminal pngcairo size 1600,800
set output '$dir/gnuplot-ts.png'
plot '$dir/top.cir.prn' every ::1 using (\$2*1e9):3 with lines, '' every ::1 using (\$2*1e9):4 with lines, \
     '' every ::1 using (\$2*1e9):5 with lines, '' every ::1 using (\$2*1e9):6 with lines
GP
cat > "$dir/eye.gp" <<GP
set terminal pngcairo size 1000,800
set output '$dir/gnuplot-eye.png'
plot '$dir/windows.dat' using 1:2 with lines lc rgb '#9900FF80' notitle
GP

# Best wall time of RUNS runs of a command, in nanoseconds.
best() {
  local best_ns=0
  for _ in $(seq "$runs"); do
    local start end ns
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s%N)
    ns=$((end - start))
    if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}

sum_awk='NR == 1 { next } /^End/ || /^[ \t\r]*$/ { exit } NF >= 3 { s += $3 + $4 + $5 + $6 } END { printf "%.6e\n", s }'
ours=$("$prn_bench" "$dir/top.cir.prn" 2>/dev/null)
theirs=$(mawk "$sum_awk" "$dir/top.cir.prn")
echo "column sums: parse_prn $ours, mawk $theirs"

prn_ns=$(best "$prn_bench" "$dir/top.cir.prn")
mawk_ns=$(best mawk "$sum_awk" "$dir/top.cir.prn")
py_ns=$(best /usr/bin/python3 -c "
import sys
s = 0.0
with open(sys.argv[1]) as f:
    next(f)
    for line in f:
        if line.startswith('End') or not line.strip(): break
        p = line.split()
        if len(p) >= 3: s += sum(float(x) for x in p[2:6])
print(s)" "$dir/top.cir.prn")
ts_ns=$(best "$plot" "$dir/ts.cir" "$dir/top.cir.prn" "$dir/out")
gts_ns=$(best gnuplot "$dir/ts.gp")
eye_ns=$(best "$plot" "$dir/eye.cir" "$dir/top.cir.prn" "$dir/out")
geye_ns=$(best gnuplot "$dir/eye.gp")

awk -v p="$prn_ns" -v m="$mawk_ns" -v y="$py_ns" -v t="$ts_ns" -v gt="$gts_ns" -v e="$eye_ns" -v ge="$geye_ns" 'BEGIN {
  printf "read table   parse_prn %.3f s   mawk %.3f s   python3 %.3f s   ratio %.3fx (target <= 0.2x)\n", p/1e9, m/1e9, y/1e9, p/m
  printf "time series  tools/plot %.3f s   gnuplot %.3f s   ratio %.3fx (target <= 0.25x)\n", t/1e9, gt/1e9, t/gt
  printf "eye diagram  tools/plot %.3f s   gnuplot %.3f s   ratio %.3fx (target <= 1.0x)\n", e/1e9, ge/1e9, e/ge
}'
