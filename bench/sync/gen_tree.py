#!/usr/bin/env python3
"""Writes a benchmark source tree: about 5,000 files and 130 MB in nested folders, some executable.

Usage: gen_tree.py DIR [--files N] [--megabytes M] [--seed S]
Mostly small source-like files, a few large ones (netlists, IP, images), the way an FPGA workspace
is shaped. The same seed always gives the same tree.
"""
import argparse
import os
import random


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--megabytes", type=int, default=130)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    large = max(1, args.files // 50)
    small = args.files - large
    total = args.megabytes * 1_000_000
    small_sizes = [rng.randint(200, 16_000) for _ in range(small)]
    rest = max(0, total - sum(small_sizes))
    weights = [rng.random() + 0.2 for _ in range(large)]
    large_sizes = [int(rest * w / sum(weights)) for w in weights]
    sizes = small_sizes + large_sizes
    rng.shuffle(sizes)

    dirs = [""]
    for i in range(300):
        parent = rng.choice(dirs)
        if parent.count("/") >= 6:
            parent = ""
        dirs.append(os.path.join(parent, f"d{i:03d}"))
    for n, size in enumerate(sizes):
        rel = os.path.join(rng.choice(dirs), f"f{n:05d}" + rng.choice([".vhd", ".tcl", ".xdc", ".rs", ".bin", ""]))
        path = os.path.join(args.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(rng.randbytes(size))
        os.chmod(path, 0o755 if rng.random() < 0.05 else 0o644)


if __name__ == "__main__":
    main()
