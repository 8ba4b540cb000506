#!/usr/bin/env python3
"""Seed corpus for fuzz_disc from the builder's discs.

Usage: fuzz_seeds.py DISCS_DIR OUT_DIR WORK_CORPUS_DIR

WORK_CORPUS_DIR is emptied: it receives what the fuzzer finds on one run.

Each seed starts with the parser byte of fuzz_disc.cpp: 0 and the first
sectors of an image (descriptors and directories), 1 and a CUE sheet, a NUL
and the first raw frames, 2 and a SYSTEM.CNF.
"""
import os
import shutil
import sys

ISO_SECTORS = 48
RAW_FRAMES = 40


def main():
    discs, out, work = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    n = 0

    def seed(kind, body):
        nonlocal n
        with open(os.path.join(out, "seed%03d" % n), "wb") as f:
            f.write(bytes([kind]) + body)
        n += 1

    for name in sorted(os.listdir(discs)):
        path = os.path.join(discs, name)
        if name.endswith(".iso"):
            with open(path, "rb") as f:
                seed(0, f.read(ISO_SECTORS * 2048))
        elif name.endswith("-mode1.bin") or name.endswith("-mode2.bin"):
            with open(path, "rb") as f:
                frames = f.read(RAW_FRAMES * 2352)
            seed(0, frames)
            mode = 1 if name.endswith("-mode1.bin") else 2
            sheet = 'FILE "a.bin" BINARY\r\n  TRACK 01 MODE%d/2352\r\n    INDEX 01 00:00:00\r\n' % mode
            seed(1, sheet.encode() + b"\0" + frames)
            two = ('FILE "a.bin" BINARY\nTRACK 01 MODE%d/2352\nINDEX 01 00:00:00\n'
                   'TRACK 02 AUDIO\nINDEX 00 00:00:30\nINDEX 01 00:00:35\n' % mode)
            seed(1, two.encode() + b"\0" + frames)
        elif name.endswith(".root"):
            cnf = os.path.join(path, "SYSTEM.CNF")
            if os.path.isfile(cnf) and os.path.getsize(cnf) < 4096:
                with open(cnf, "rb") as f:
                    seed(2, f.read())
    if n == 0:
        sys.exit("fuzz_seeds: no discs in %s" % discs)


if __name__ == "__main__":
    main()
