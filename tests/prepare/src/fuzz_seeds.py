#!/usr/bin/env python3
"""Seed corpus for fuzz_image from the test executables and a few tables.

usage: fuzz_seeds.py <elves dir> <out dir> <work corpus dir>
Each seed starts with the parser byte of fuzz_image.cpp. The work corpus
dir is emptied; it receives what one fuzzer run finds.
"""
import os
import shutil
import sys

elves, out, work = sys.argv[1:4]
for d in (out, work):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
n = 0
for name in sorted(os.listdir(elves)):
    if name.endswith(".elf") and name != "huge.elf":
        data = open(os.path.join(elves, name), "rb").read()
        with open(os.path.join(out, f"seed{n:03d}"), "wb") as f:
            f.write(b"\0" + data)
        n += 1
for text in [b"# words\nat\tword\n0x00100000\t0x0C000000\n100004\t_1_\n",
             b"lo\thi\r\n0x100000\t0x180000\r\n\r\n#\r\n200000\t2fffff\r\n", b"a\tb\n1\t2\t3\n"]:
    with open(os.path.join(out, f"seed{n:03d}"), "wb") as f:
        f.write(b"\1" + text)
    n += 1
