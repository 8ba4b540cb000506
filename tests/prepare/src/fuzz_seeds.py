#!/usr/bin/env python3
"""Seed corpus for fuzz_prepare from the test executables, their broken
copies and a few tables.

usage: fuzz_seeds.py <out dir> <work corpus dir> <executable dir> ...
Each seed starts with the parser byte of fuzz_prepare.cpp. The work corpus
dir is emptied; it receives what one fuzzer run finds.
"""
import os
import shutil
import sys

out, work = sys.argv[1:3]
for d in (out, work):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
n = 0


def seed(kind, body):
    global n
    with open(os.path.join(out, f"seed{n:03d}"), "wb") as f:
        f.write(bytes([kind]) + body)
    n += 1


for folder in sys.argv[3:]:
    for name in sorted(os.listdir(folder)):
        if name.endswith(".elf") and name != "huge.elf":
            seed(0, open(os.path.join(folder, name), "rb").read())
for text in [b"# words\nat\tword\n0x00100000\t0x0C000000\n100004\t_1_\n",
             b"lo\thi\r\n0x100000\t0x180000\r\n\r\n#\r\n200000\t2fffff\r\n", b"a\tb\n1\t2\t3\n"]:
    seed(1, text)
