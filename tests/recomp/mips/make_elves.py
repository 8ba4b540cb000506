#!/usr/bin/env python3
"""Prepares the test executables of the image loader from guest programs
built by the kit: the flat images objcopy makes of them, and copies with an
added executable section that carries a packed program made with Python's
zlib, with a valid trailer and each way it can be wrong.

usage: make_elves.py <guest dir> <out dir>
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

GUEST, OUT = sys.argv[1], sys.argv[2]
OBJCOPY = "mipsel-linux-gnu-objcopy"

if not shutil.which(OBJCOPY):
    sys.exit(f"make_elves: {OBJCOPY} is required (scripts/setup.sh installs it)")
os.makedirs(OUT, exist_ok=True)


def objcopy(*args):
    # Adding an allocated section outside every segment draws a warning that
    # says nothing here; show the output only when objcopy fails.
    p = subprocess.run([OBJCOPY, *args], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"make_elves: objcopy {' '.join(args)} failed:\n{p.stderr}")


def section_names(path):
    b = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", b, 0x20)
    size, count, strndx = struct.unpack_from("<HHH", b, 0x2E)
    stroff, = struct.unpack_from("<I", b, shoff + strndx * size + 16)
    names = []
    for i in range(count):
        at = stroff + struct.unpack_from("<I", b, shoff + i * size)[0]
        names.append(b[at:b.index(b"\0", at)].decode())
    return names


plain = os.path.join(GUEST, "mips_plain.elf")
shutil.copyfile(plain, os.path.join(OUT, "plain.elf"))
objcopy("-O", "binary", plain, os.path.join(OUT, "plain.bin"))
shutil.copyfile(os.path.join(GUEST, "mips_far.elf"), os.path.join(OUT, "far.elf"))
objcopy("-O", "binary", "-R", ".far", os.path.join(OUT, "far.elf"), os.path.join(OUT, "far.bin"))
shutil.copyfile(os.path.join(GUEST, "mips_huge.elf"), os.path.join(OUT, "huge.elf"))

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

SECTION_FLAGS = {"ax": "alloc,code,contents,readonly", "a": "alloc,contents,readonly"}
for name, (first, flags, second) in CASES.items():
    args = []
    for sec, addr, payload, fl in ((".packed", 0x180000, first, flags), (".packed2", 0x190000, second, "ax")):
        if payload is None:
            continue
        path = os.path.join(OUT, f"pk_{name}{sec}")
        with open(path, "wb") as f:
            f.write(payload)
        # objcopy puts each added section in front of the ones added before.
        args = ["--add-section", f"{sec}={path}", "--set-section-flags", f"{sec}={SECTION_FLAGS[fl]}",
                "--change-section-address", f"{sec}={addr:#x}"] + args
    out = os.path.join(OUT, f"pk_{name}.elf")
    objcopy(*args, plain, out)
    names = [n for n in section_names(out) if n.startswith(".packed")]
    if names != sorted(names):
        sys.exit(f"make_elves: {out}: packed sections in the wrong order {names}")
