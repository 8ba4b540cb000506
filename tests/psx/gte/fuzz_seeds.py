#!/usr/bin/env python3
"""Seeds for the engine's fuzz target: each served command after a set of
register writes that reach its limits (large vertices, a small projection
distance, saturated colours), as the target reads them (a register number
or 128 and up for a command, then a little-endian word).

usage: fuzz_seeds.py <seeds dir>
"""
import os
import struct
import sys

OPS = [0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C, 0x1E,
       0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F, 0x00]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    writes = [(0, 0x7FFF8000), (1, 0x7FFF), (2, 0x00100010), (3, 0x100), (4, 0x80008000), (5, 0x8000),
              (6, 0x80FFFFFF), (8, 0x1000), (9, 0x7FFF), (10, 0x8000), (11, 0x4000),
              (32, 0x10001000), (33, 0x00001000), (34, 0x10001000), (36, 0x1000), (39, 0x100),
              (40, 0x7FFF7FFF), (48, 0x80008000), (53, 0x7FFFFFFF), (56, 0x1000000), (58, 0x80),
              (59, 0x8000), (60, 0x7FFFFFFF), (61, 0x555), (62, 0x400)]
    head = b"".join(struct.pack("<BI", r, v) for r, v in writes)
    for op in OPS:
        for sf_lm in (0, 1 << 19 | 1 << 10):
            words = [op | sf_lm] if op != 0x12 else [op | sf_lm | m << 17 | v << 15 | t << 13
                                                     for m in range(4) for v in range(4) for t in range(4)]
            body = b"".join(struct.pack("<BI", 128, w) for w in words)
            with open(os.path.join(out, f"op_{op:02x}_{sf_lm >> 10:x}"), "wb") as f:
                f.write(head + body)


if __name__ == "__main__":
    main()
