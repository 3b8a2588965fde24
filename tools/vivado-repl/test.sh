#!/bin/sh
# Runs vivado-repl against the Vivado stand-in (tests/standins/vivado, which sources the real
# shim): two lines in, their chunks and results out; then a timed run.
set -eu
repl="$1"
standin="$2"
out="$(printf 'puts hello\nexpr {6 * 7}\nerror nope\n' | "$repl" --vivado "$standin")"
echo "$out"
echo "$out" | grep -qx '\[stdout\] hello'
echo "$out" | grep -qx '=> 42'
echo "$out" | grep -qx '!! TCL error: nope'
"$repl" --vivado "$standin" --rounds 20 | grep -q '^rounds=20 median_us='
