#!/bin/sh
# Runs corla-compile on the compiler's fixture program and on small broken programs, checking
# the output, the diagnostics (with file, line and column) and the exit status.
#   test.sh <corla-compile> <trov-corla/testdata>
set -u
tool=$1
data=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() { echo "FAIL: $*"; failed=1; }

expect_status() {  # expected actual what
  [ "$1" = "$2" ] || fail "$3: exit status $2, expected $1"
}

expect_line() {  # file line what
  grep -qxF -- "$2" "$1" || { fail "$3: missing line: $2"; echo "--- got:"; cat "$1"; }
}

# The fixture program compiles to the golden Tcl.
"$tool" --root "$data/program" --dep "colors=$data/program/deps/colors" main.corla >"$tmp/out.tcl" 2>"$tmp/err"
expect_status 0 $? fixture
cmp -s "$tmp/out.tcl" "$data/program.expected.tcl" || fail "fixture: output differs from program.expected.tcl"
[ -s "$tmp/err" ] && fail "fixture: unexpected diagnostics: $(cat "$tmp/err")"

# An error diagnostic: nothing on standard output, the place in the imported file, status 1.
printf 'src ui\nenum Color {Red}\n' >"$tmp/main.corla"
printf 'namespace eval ui {\n  enum Color {Blue}\n}\n' >"$tmp/ui.corla"
"$tool" "$tmp/main.corla" >"$tmp/out" 2>"$tmp/err"
expect_status 1 $? collision
[ -s "$tmp/out" ] && fail "collision: program written despite an error"
expect_line "$tmp/err" "$tmp/ui.corla:2:8: error: enum \`ui::Color\` would define the same Tcl namespace \`::Color\` as enum \`Color\`; rename one of them" collision

# A variant named like a procedure of its enum's runtime is refused at its place.
printf 'enum Mode {\n  Off\n  repr: int\n}\n' >"$tmp/variant.corla"
"$tool" "$tmp/variant.corla" >"$tmp/out" 2>"$tmp/err"
expect_status 1 $? variant
[ -s "$tmp/out" ] && fail "variant: program written despite an error"
expect_line "$tmp/err" "$tmp/variant.corla:3:3: error: enum \`Mode\` cannot have a variant named \`repr\`: the enum's runtime defines \`::Mode::repr\` itself; rename the variant" variant

# A warning is printed and the program is still written.
printf 'enum E {A}\nenum E {B}\n' >"$tmp/dup.corla"
"$tool" "$tmp/dup.corla" >"$tmp/out" 2>"$tmp/err"
expect_status 0 $? warning
grep -q 'namespace eval E' "$tmp/out" || fail "warning: no program written"
expect_line "$tmp/err" "$tmp/dup.corla:2:1: warning: duplicate definition of enum E; later definition wins" warning

# Load failures: parse errors with their places, and an unresolved import.
printf 'src bad\n' >"$tmp/parse.corla"
printf 'puts ok\nputs {open\n' >"$tmp/bad.corla"
"$tool" "$tmp/parse.corla" >"$tmp/out" 2>"$tmp/err"
expect_status 1 $? parse
expect_line "$tmp/err" "$tmp/bad.corla:2:1: error: unterminated brace group" parse
expect_line "$tmp/err" "error: parse errors in $tmp/bad.corla" parse

printf 'src @nope/x\n' >"$tmp/dep.corla"
"$tool" "$tmp/dep.corla" >"$tmp/out" 2>"$tmp/err"
expect_status 1 $? dependency
expect_line "$tmp/err" "error: resolving \`src @nope/x\` from $tmp/dep.corla: unknown dependency \`nope\` in \`src @nope/x\`; add a \`[dependencies.nope]\` entry to your workspace's trov.toml or run \`trov add\` to fetch it" dependency

"$tool" --root "$tmp" missing >"$tmp/out" 2>"$tmp/err"
expect_status 1 $? missing
expect_line "$tmp/err" "error: imported file does not exist: $tmp/missing.corla" missing

exit $failed
