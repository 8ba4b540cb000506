#!/usr/bin/env python3
"""Makes broken copies of a test executable, one for each reason the disc
check gives, and writes the reason each must produce to reasons.json.

usage: make_bad.py <good executable> <out dir>
"""
import json
import os
import struct
import sys

good = open(sys.argv[1], "rb").read()
out = sys.argv[2]
os.makedirs(out, exist_ok=True)

shoff, = struct.unpack_from("<I", good, 0x20)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", good, 0x2E)
str_hdr = shoff + shstrndx * shentsize
str_off, str_size = struct.unpack_from("<II", good, str_hdr + 16)

def section_named(name):
    for i in range(shnum):
        h = shoff + i * shentsize
        at = str_off + struct.unpack_from("<I", good, h)[0]
        if good[at:good.index(b"\0", at)] == name:
            return i, h
    sys.exit(f"make_bad: no {name!r} section")


text_index, text_hdr = section_named(b".text")


def patch(fmt, at, *values, base=good):
    b = bytearray(base)
    struct.pack_into(fmt, b, at, *values)
    return bytes(b)


unterminated = bytearray(patch("<I", text_hdr, str_size - 1))
unterminated[str_off + str_size - 1] = ord("x")
text_size, = struct.unpack_from("<I", good, text_hdr + 20)
cut = good[:shoff + shnum * shentsize - 1]

cases = {
    "short": (good[:51], "missing ELF header"),
    "magic": (patch("<B", 1, ord("e")), "missing ELF header"),
    "class": (patch("<B", 4, 2), "unexpected ELF class/endian (2/1)"),
    "endian": (patch("<B", 5, 2), "unexpected ELF class/endian (1/2)"),
    "entsize": (patch("<H", 0x2E, 39), f"invalid section table header (shnum={shnum}, shentsize=39)"),
    "shnum": (patch("<H", 0x30, 0), f"invalid section table header (shnum=0, shentsize={shentsize})"),
    "table": (cut, f"truncated ELF section table (end={shoff + shnum * shentsize} > file={len(cut)})"),
    "strndx": (patch("<H", 0x32, shnum), f"invalid shstrndx ({shnum} >= {shnum})"),
    "strtab": (patch("<I", str_hdr + 20, len(good)), f"truncated shstrtab section (end={str_off + len(good)} > file={len(good)})"),
    "name": (patch("<I", text_hdr, str_size), f"section {text_index} name offset out of range ({str_size} >= {str_size})"),
    "unterminated": (bytes(unterminated), f"section {text_index} name is not NUL-terminated"),
    "data": (patch("<I", text_hdr + 16, len(good) - 4), f"section {text_index} truncated (end={len(good) - 4 + text_size} > file={len(good)})"),
    "nocode": (patch("<I", text_hdr + 8, 2), "ELF contains no executable code section"),
    "nobits_code": (patch("<I", text_hdr + 4, 8), "ELF contains no executable code section"),
}
reasons = {}
for name, (data, reason) in cases.items():
    with open(os.path.join(out, f"bad_{name}.elf"), "wb") as f:
        f.write(data)
    reasons[name] = {"reason": reason, "size": len(data)}
with open(os.path.join(out, "reasons.json"), "w") as f:
    json.dump(reasons, f, indent=1)
