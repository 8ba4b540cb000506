#!/usr/bin/env python3
"""Seeds for the sound package's fuzz targets, in their input formats, from
the work areas of the tests: a stream set up through the ADX server whose
pump DTX takes chunks, a player started at 48 kHz, a pump 1/60 s later and
a mixed block; and libsd batches of every command kind with all-voice
entries.

usage: fuzz_seeds.py <adx seed folder> <libsd seed folder>
"""
import os
import struct
import sys


def w(*v):
    return b"".join(struct.pack("<I", x & 0xFFFFFFFF) for x in v)


def adx_seeds():
    def server(fno, *q):
        return w(0 | fno << 8, *(list(q) + [0] * (4 - len(q))))

    def area(at, words):
        return w(1, at, len(words), *words)

    def transfer(at, n):
        return w(2, at, n)

    full = 16 + 16 * 128 + 4
    setup = (server(2, 0, 0x100000, 0x30000, full) + server(2, 1, 0x110000, 0x34000, full) +
             server(0x400, 0, 0x500, 0, 0xEE0) + server(0x400, 0, 0x501, 0, 0xEE1) +
             server(0x408, 2, 0, 0x500, 0x501))
    chunks = [2, 0, 0, 0] + [0, 3, 0x40000, 4000, 0, 4, 0x41000, 4000]
    start = [2, 0, 0, 0] + [4, 5, 48000, 0, 2, 5, 1, 0]
    one = (setup + area(0x30000, chunks) + transfer(0x30000, full) + area(0x34000, start) +
           transfer(0x34000, full) + w(3, 4915200) + area(0x30000, [0, 0, 0, 0]) + transfer(0x30000, full) +
           w(4))
    small = server(2, 0, 0x100000, 0x30000, 80) + server(0x400, 0, 0x500, 0, 0xEE0) + \
        area(0x30000, [1000, 0, 0, 0] + [0, 2, 0x40000, 0x80] * 5) + transfer(0x30000, 80)
    return {"stream": one, "small_area": small}


def libsd_seeds():
    def entry(cmd, ent, val):
        return w(cmd | ent << 16, val)

    kinds = (entry(1, 0x0200, 0x1234) + entry(17, 0x0200, 0) + entry(5, 0xBEEF, 0x9800) +
             entry(6, 0xCAFE, 0x100) + entry(2, 0x1301, 3) + entry(18, 0x1301, 0) + entry(3, 0x220A, 0x2000) +
             entry(19, 0x220A, 0) + entry(4, 6, 0x10001) + entry(20, 6, 0) + entry(7, 8, 0x200))
    voices = entry(17, 0x023E, 0) + entry(1, 0x023E, 0x777) + entry(19, 0x207E, 0) + entry(8, 0, 0)
    return {"kinds": w(1, 0x9000, 11, 0) + kinds, "voices": w(1, 0x9000, 4, 0b101) + voices,
            "stray": w(0x7FFFF8, 0x7FFFFC, 0x1FFFF, 0xFFFFFF) + voices}


def main():
    for folder, seeds in ((sys.argv[1], adx_seeds()), (sys.argv[2], libsd_seeds())):
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
