#!/usr/bin/env python3
"""Writes a random layered VHDL design: packages and entities in layers, each using packages and
instantiating entities of lower layers, with shuffled names. Prints the file paths, shuffled, one
per line, and writes the name of the top entity to <dir>/TOP.

    generate.py DIR COUNT [SEED]
"""
import os
import random
import string
import sys


def main():
    out_dir, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    os.makedirs(out_dir, exist_ok=True)

    used_names = set()

    def fresh(prefix):
        while True:
            name = prefix + "".join(rng.choice(string.ascii_lowercase + string.digits) for _ in range(8))
            if name not in used_names:
                used_names.add(name)
                return name

    layers = max(2, int(count ** 0.5) // 2)
    units = []  # (layer, kind, name)
    for i in range(count - 1):
        layer = rng.randrange(layers)
        kind = "pkg" if rng.random() < 0.35 else "ent"
        units.append((layer, kind, fresh("p_" if kind == "pkg" else "e_")))
    by_layer = [[u for u in units if u[0] == layer] for layer in range(layers)]

    def below(layer, kind, k):
        pool = [u for l in range(layer) for u in by_layer[l] if u[1] == kind]
        return rng.sample(pool, min(k, len(pool)))

    files = []

    def write(text):
        path = os.path.join(out_dir, fresh("f_") + ".vhd")
        with open(path, "w") as f:
            f.write(text)
        files.append(path)

    def package(name, uses):
        lines = ["library ieee;", "use ieee.std_logic_1164.all;"]
        lines += [f"use work.{p}.all;" for p in uses]
        value = " + ".join([f"c_{p}" for p in uses] + [str(rng.randrange(1, 9))])
        lines += [
            f"package {name} is",
            f"  constant c_{name} : integer := {value};",
            f"  type {name}_rec is record",
            f"    valid : std_logic;",
            f"    data : std_logic_vector(7 downto 0);",
            f"  end record;",
            f"  function {name}_f(x : integer) return integer;",
            f"end package {name};",
            "",
            f"package body {name} is",
            f"  function {name}_f(x : integer) return integer is",
            f"  begin",
            f"    return x + c_{name};",
            f"  end function;",
            f"end package body {name};",
        ]
        return "\n".join(lines) + "\n"

    def entity(name, uses, subs):
        lines = ["library ieee;", "use ieee.std_logic_1164.all;"]
        lines += [f"use work.{p}.all;" for p in uses]
        lines += [
            f"entity {name} is",
            "  port (clk : in std_logic; d : in std_logic_vector(7 downto 0);",
            "        q : out std_logic_vector(7 downto 0));",
            f"end entity {name};",
            "",
            f"architecture rtl of {name} is",
        ]
        lines += [f"  signal s{i} : std_logic_vector(7 downto 0);" for i in range(len(subs) + 1)]
        for p in uses:
            lines.append(f"  constant k_{p} : integer := c_{p};")
        lines += ["begin", "  s0 <= d;"]
        for i, sub in enumerate(subs):
            lines.append(f"  u{i} : entity work.{sub} port map (clk => clk, d => s{i}, q => s{i + 1});")
        lines += [
            "  process (clk) is",
            "  begin",
            "    if rising_edge(clk) then",
            f"      q <= s{len(subs)};",
            "    end if;",
            "  end process;",
            f"end architecture rtl;",
        ]
        return "\n".join(lines) + "\n"

    for layer, kind, name in units:
        uses = [u[2] for u in below(layer, "pkg", rng.randrange(0, 3))]
        if kind == "pkg":
            write(package(name, uses))
        else:
            subs = [u[2] for u in below(layer, "ent", rng.randrange(0, 3))]
            write(entity(name, uses, subs))

    # One top that instantiates every entity, so that elaboration order covers the whole design.
    top = fresh("top_")
    ents = [u[2] for u in units if u[1] == "ent"]
    write(entity(top, [], ents))
    with open(os.path.join(out_dir, "TOP"), "w") as f:
        f.write(top + "\n")

    rng.shuffle(files)
    sys.stdout.write("".join(p + "\n" for p in files))


if __name__ == "__main__":
    main()
