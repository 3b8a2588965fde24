#!/usr/bin/env python3
"""Writes a tree manifest of N entries as compact JSON, spread over nested folders.

Usage: gen_manifest.py OUT ENTRIES DIGEST...
Every entry names one of the given digests in turn, so that a few uploaded blobs let the whole
manifest be committed. The same arguments always give the same text.
"""
import sys


def main() -> None:
    out, entries, digests = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    with open(out, "w") as f:
        f.write('{"entries":[')
        for n in range(entries):
            if n:
                f.write(",")
            path = f"src/d{n // 10000:03d}/d{n // 100 % 100:02d}/file_{n:07d}.vhd"
            executable = "true" if n % 17 == 0 else "false"
            f.write(f'{{"path":"{path}","digest":"{digests[n % len(digests)]}","executable":{executable}}}')
        f.write("]}")


if __name__ == "__main__":
    main()
