#!/usr/bin/env python3
"""Seeds for the compatibility line's fuzz target, in its input's form: one
operation byte, then its fields (names as a length byte and the bytes, words
little-endian). The notes are those the tests' runs report: IOP fallbacks
and imports named after modules, system calls, SIF servers, interpreted
entries, a fatal message.

usage: compat_fuzz_seeds.py <folder>
"""
import os
import struct
import sys


def name(op, kind, text, *words):
    return bytes([op, len(text)]) + text + bytes([kind]) + b"".join(struct.pack("<I", w) for w in words)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "fallback": name(0, 5, b"sdrdrv", 0, 0x1000, 0x2000, 0x30) + name(0, 1, b"loadcore", 0x101, 0, 0, 0),
        "names": name(0, 0, b"mod\x01\xff\"\\", 4, 0, 0, 0) + name(0, 2, bytes(range(0x80, 0xA0)), 0, 0, 0, 0),
        "syscalls": b"".join(bytes([1, k]) + struct.pack("<IIIII", k, 0, 0x100 * k, 0, 0) for k in (3, 4, 6, 29)),
        "entries": b"".join(bytes([2]) + struct.pack("<I", pc) + bytes([1]) for pc in
                            (0x100000, 0x100000, 0xFFFFFFFF, 0x0, 0x200040)),
        "fatal": bytes([3, 19]) + b"ee: BREAK at 00100a" + bytes([4]) + struct.pack("<I", 600),
    }
    for k, v in seeds.items():
        with open(os.path.join(out, k), "wb") as f:
            f.write(v)


if __name__ == "__main__":
    main()
