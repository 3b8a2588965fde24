#!/usr/bin/env python3
"""Throughput of tools/corla-compile on a generated project, beside tclsh reading the result.

Generates a project of about 200 modules and 10 MB (imports with cycles and diamonds, enums,
overload sets, namespaces, procs with typed and defaulted arguments, plain Tcl), compiles it with
corla-compile and prints MB/s; in the same run, times tclsh reading the lowered output
(`info complete` over it); then compiles a project twice the size and prints the time ratio.

Targets: at least 10 MB/s, and twice the input in at most 2.3 times the time, both judged on the
best wall-clock time of --repeat runs of a fresh process; the CPU time of that run is printed
beside it, since a busy machine stretches wall-clock times, and so is the time in a warm process
(corla-compile --warm), which leaves out the first touch of the heap that a long-running agent pays
only once. Exits 1 when a target is missed.

    bench/corla-compile/run.py [--tool build/tools/corla-compile/corla-compile] [--modules 200]
                               [--megabytes 10] [--repeat 3] [--keep DIR]
"""

import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

# Each module starts with its enums and an overload set, then repeats blocks of procedures with
# typed and defaulted arguments and the plain Tcl a Vivado flow is made of.
HEADER = '''\
## Module {i}: generated.
enum M{i}Mode {{
  Off
  Fast: int
  Slow: list<int>
}}
enum M{i}Edge {{
  Rise
  Fall
}}
proc show{i} {{v: M{i}Mode::Off}} {{ return off }}
proc show{i} {{v: M{i}Mode::Fast}} {{ return [extern::string toupper fast] }}
proc show{i} {{v: M{i}Mode::Slow}} {{ return [llength $v] }}
'''

BLOCK = '''\
## Block {k} of module {i}.
namespace eval m{i} {{
  proc p{k} {{
    ## How many times.
    @default(3) width: int
    ## What to repeat.
    @default("a {{b}} [c] $d") label: string
    flag
  }} string {{
    set x [expr {{$width * 2}}]
    # a comment line
    if {{$flag}} {{
      puts "[format %s $label] $x"
    }} else {{
      foreach item [list a b c] {{ lappend out $item }}
    }}
    return [string repeat $label $width]
  }}
}}
set_property -dict {{PACKAGE_PIN A{k} IOSTANDARD LVCMOS33}} [get_ports {{led[{k}]}}]
create_clock -period 10.000 -name clk{k} -waveform {{0.000 5.000}} [get_ports clk{k}]
set ::v{i}_{k} [list 1 2 3 [m{i}::p{k} -width 2 \\
  -label "x y"]]
if {{$::v{i}_{k} ne ""}} {{ puts "block {k} of module {i} ready" }}
'''


def generate(root, modules, total_bytes, seed=7):
    """Writes main.corla and modules m0..m{modules-1}; returns the bytes of corla source written."""
    rng = random.Random(seed)
    per_module = total_bytes // modules
    written = 0
    for i in range(modules):
        # Each module imports two others: some later (chains), some earlier (cycles), and the
        # same targets from several modules (diamonds).
        imports = sorted({rng.randrange(modules) for _ in range(2)} - {i})
        parts = [f'src m{j}\n' for j in imports] + [HEADER.format(i=i)]
        size = sum(len(p.encode()) for p in parts)
        k = 0
        while size < per_module:
            block = BLOCK.format(i=i, k=k)
            parts.append(block)
            size += len(block.encode())
            k += 1
        text = ''.join(parts)
        with open(os.path.join(root, f'm{i}.corla'), 'w') as f:
            f.write(text)
        written += len(text.encode())
    main = ''.join(f'src m{i}\n' for i in range(modules)) + 'set ::done 1\n'
    with open(os.path.join(root, 'main.corla'), 'w') as f:
        f.write(main)
    return written + len(main.encode())


def compile_once(tool, root, out_path):
    """Wall-clock and CPU (user + system) seconds of one corla-compile run."""
    with open(out_path, 'wb') as out:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        result = subprocess.run([tool, '--root', root, 'main.corla'], stdout=out, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit(f'corla-compile failed ({result.returncode}):\n{result.stderr.decode()[:2000]}')
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def best_compile(tool, root, out_path, repeat):
    """The best wall-clock time of `repeat` runs, with that run's CPU time."""
    return min(compile_once(tool, root, out_path) for _ in range(repeat))


def warm_compile(tool, root, repeat):
    """Best in-process time of `repeat` compiles after the first (corla-compile --warm)."""
    result = subprocess.run([tool, '--root', root, '--warm', str(repeat), 'main.corla'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit(f'corla-compile --warm failed: {result.stderr.decode()[:2000]}')
    for line in result.stderr.decode().splitlines():
        if line.startswith('warm: '):
            return float(line.split()[-2])
    sys.exit('corla-compile --warm printed no time')


def tclsh_read(out_path, repeat):
    """Seconds tclsh needs to read the file and run `info complete` over it (best of `repeat`)."""
    script = (
        'set best {}\n'
        f'for {{set r 0}} {{$r < {repeat}}} {{incr r}} {{\n'
        '  set us [lindex [time {\n'
        '    set f [open [lindex $argv 0]]; set text [read $f]; close $f\n'
        '    set ok [info complete $text]\n'
        '  }] 0]\n'
        '  if {$best eq {} || $us < $best} { set best $us }\n'
        '}\n'
        'puts "$best $ok"\n')
    result = subprocess.run(['tclsh', '/dev/stdin', out_path], input=script.encode(), capture_output=True)
    if result.returncode != 0:
        sys.exit(f'tclsh failed: {result.stderr.decode()}')
    micros, complete = result.stdout.decode().split()
    if complete != '1':
        sys.exit('tclsh: the lowered program is not complete Tcl')
    return int(micros) / 1e6


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--tool', default=os.path.join(repo, 'build', 'tools', 'corla-compile', 'corla-compile'))
    parser.add_argument('--modules', type=int, default=200)
    parser.add_argument('--megabytes', type=float, default=10)
    parser.add_argument('--repeat', type=int, default=3)
    parser.add_argument('--keep', help='generate into this directory and keep it')
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f'no corla-compile at {args.tool}; build it (target corla-compile) or pass --tool')

    work = args.keep or tempfile.mkdtemp(prefix='corla-bench-')
    try:
        figures = []
        for scale in (1, 2):
            root = os.path.join(work, f'x{scale}')
            os.makedirs(root, exist_ok=True)
            size = generate(root, args.modules * scale, int(args.megabytes * scale * 1e6))
            out_path = os.path.join(work, f'x{scale}.tcl')
            seconds, cpu = best_compile(args.tool, root, out_path, args.repeat)
            warm = warm_compile(args.tool, root, args.repeat)
            figures.append((args.modules * scale, size, seconds, cpu, warm, out_path))

        modules, size, seconds, cpu, warm, out_path = figures[0]
        rate = size / 1e6 / seconds
        out_size = os.path.getsize(out_path)
        tcl_seconds = tclsh_read(out_path, args.repeat)
        print(f'corla-compile: {modules} modules, {size / 1e6:.1f} MB in {seconds:.3f} s = {rate:.1f} MB/s '
              f'(target >= 10 MB/s); CPU {cpu:.3f} s = {size / 1e6 / cpu:.1f} MB/s')
        print(f'  in a warm process (--warm): {warm:.3f} s = {size / 1e6 / warm:.1f} MB/s')
        print(f'tclsh reading the {out_size / 1e6:.1f} MB of lowered Tcl (info complete): {tcl_seconds:.3f} s; '
              f'corla-compile takes {seconds / tcl_seconds:.1f}x that')
        modules2, size2, seconds2, cpu2, warm2, _ = figures[1]
        ratio = seconds2 / seconds
        print(f'twice the input: {modules2} modules, {size2 / 1e6:.1f} MB in {seconds2:.3f} s = '
              f'{ratio:.2f}x the time (target <= 2.3x); CPU {cpu2:.3f} s = {cpu2 / cpu:.2f}x; '
              f'warm {warm2:.3f} s = {warm2 / warm:.2f}x')
        missed = [name for name, ok in (('rate', rate >= 10), ('scaling', ratio <= 2.3)) if not ok]
        if missed:
            print('MISSED: ' + ', '.join(missed))
            return 1
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
