#!/bin/sh
# Runs vivado-repl against the Vivado stand-in (tests/standins/vivado, which sources the real
# shim): two lines in, their chunks and results out; a timed run; then RPC calls whose arguments
# cannot be sent.
set -eu
repl="$1"
standin="$2"
out="$(printf 'puts hello\nexpr {6 * 7}\nerror nope\n' | "$repl" --vivado "$standin")"
echo "$out"
echo "$out" | grep -qx '\[stdout\] hello'
echo "$out" | grep -qx '=> 42'
echo "$out" | grep -qx '!! TCL error: nope'
"$repl" --vivado "$standin" --rounds 20 | grep -q '^rounds=20 median_us='
# Arguments an RPC call cannot carry fail that line alone; the next line is answered at once.
out="$(printf '%s\n' '::trov::rpc_call top {not json}' '::trov::rpc_call top {{path: main.corla}}' \
    'expr {1 + 1}' | timeout 60 "$repl" --vivado "$standin")"
echo "$out"
echo "$out" | grep -qxF "!! TCL error: trov::rpc_call: the arguments of 'top' are not one JSON value: unexpected text at character 0"
echo "$out" | grep -qxF "!! TCL error: trov::rpc_call: the arguments of 'top' are not one JSON value: unexpected text at character 1"
echo "$out" | grep -qx '=> 2'
