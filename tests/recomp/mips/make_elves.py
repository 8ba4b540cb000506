#!/usr/bin/env python3
"""Builds the test executables of the image loader with the MIPS cross
compiler: plain programs with their objcopy images, an oversized one, and
executables whose section carries a packed program made with Python's zlib.

usage: make_elves.py <source dir> <out dir>
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

SRC, OUT = sys.argv[1], sys.argv[2]
CC = "mipsel-linux-gnu-gcc"
OBJCOPY = "mipsel-linux-gnu-objcopy"
FLAGS = ["-march=r5900", "-mabi=eabi", "-mlong32", "-msingle-float", "-O2", "-nostdlib", "-ffreestanding",
         "-static", "-fno-pic", "-mno-abicalls", "-G0", "-Wl,--build-id=none", "-T", os.path.join(SRC, "link.ld")]

for tool in (CC, OBJCOPY):
    if not shutil.which(tool):
        sys.exit(f"make_elves: {tool} is required (scripts/setup.sh installs it)")
os.makedirs(OUT, exist_ok=True)


def run(*cmd):
    subprocess.run(cmd, check=True)


def program(name, *defines, extra=()):
    out = os.path.join(OUT, name + ".elf")
    run(CC, *FLAGS, *["-D" + d for d in defines], os.path.join(SRC, "prog.c"), *extra, "-o", out)
    return out


plain = program("plain")
run(OBJCOPY, "-O", "binary", plain, os.path.join(OUT, "plain.bin"))
far = program("far", "FAR")
run(OBJCOPY, "-O", "binary", "-R", ".far", far, os.path.join(OUT, "far.bin"))
program("huge", "HUGE")

# The unpacked program: n bytes of a fixed pattern.
N = 4096
RAW = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(N))
STREAM = zlib.compress(RAW, 9)
with open(os.path.join(OUT, "packed.raw"), "wb") as f:
    f.write(RAW)


def packed(n=N, stream=STREAM, load=0x200000, entry=0x200010, trailer=None, extra=b""):
    if trailer is None:
        trailer = struct.pack("<II", load, entry)
    return struct.pack("<I", n) + stream + trailer + extra


bad_adler = bytearray(STREAM)
bad_adler[-1] ^= 1
raw_deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
raw_deflate = raw_deflate.compress(RAW) + raw_deflate.flush()

# name -> (first section's bytes, section flags, second section's bytes)
CASES = {
    "ok": (packed(), "ax", None),
    "extra": (packed(extra=b"\xaa" * 12), "ax", None),
    "bad_adler": (packed(stream=bytes(bad_adler)), "ax", None),
    "size_more": (packed(n=N + 1), "ax", None),
    "size_less": (packed(n=N - 1), "ax", None),
    "short_trailer": (packed(trailer=struct.pack("<I", 0x200000)), "ax", None),
    "misaligned": (packed(load=0x200002, entry=0x200012), "ax", None),
    "over_text": (packed(load=0x100000, entry=0x100010), "ax", None),
    "over_self": (packed(load=0x180000, entry=0x180010), "ax", None),
    "other_region": (packed(load=0x1000000, entry=0x1000010), "ax", None),
    "crosses_region": (packed(load=0xFFF800, entry=0xFFF800), "ax", None),
    "beyond_ram": (packed(load=0x1FFF800, entry=0x1FFF800), "ax", None),
    "entry_past": (packed(entry=0x200000 + N), "ax", None),
    "entry_before": (packed(entry=0x1FFFFC), "ax", None),
    "not_zlib": (packed(stream=raw_deflate), "ax", None),
    "not_exec": (packed(), "a", None),
    "two": (packed(), "ax", packed(load=0x300000, entry=0x300000)),
    "first_bad": (packed(stream=bytes(bad_adler)), "ax", packed(load=0x300000, entry=0x300000)),
}

for name, (first, flags, second) in CASES.items():
    p1 = os.path.join(OUT, f"pk_{name}.payload")
    with open(p1, "wb") as f:
        f.write(first)
    defs = [f'-DPAYLOAD="{p1}"', f'-DFLAGS="{flags}"']
    if second is not None:
        p2 = os.path.join(OUT, f"pk_{name}.payload2")
        with open(p2, "wb") as f:
            f.write(second)
        defs.append(f'-DPAYLOAD2="{p2}"')
    run(CC, *FLAGS, *defs, os.path.join(SRC, "prog.c"), os.path.join(SRC, "packed.S"),
        "-o", os.path.join(OUT, f"pk_{name}.elf"))
