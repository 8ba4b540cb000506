#!/usr/bin/env python3
"""Writes a small executable whose program headers name the whole of EE RAM
again and again: a loader that zero-fills each header's memory size in turn
does gigabytes of work for a file of a few kilobytes. A seed for the loader's
fuzz target."""
import os
import struct
import sys

COUNT = 600
RAM_SIZE = 0x02000000

out = sys.argv[1]
os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
header = bytearray(52)
header[0:7] = b"\x7fELF\x01\x01\x01"
struct.pack_into("<HHIIIIIHHHHHH", header, 16, 2, 8, 1, 0x00100000, 52, 0, 0, 52, 32, COUNT, 0, 0, 0)
phdrs = b"".join(struct.pack("<8I", 1, 0, 0x00100000 * (i % 2), 0, 0, RAM_SIZE - 0x00100000 * (i % 2), 6, 16)
                 for i in range(COUNT))
with open(out, "wb") as f:
    f.write(bytes(header) + phdrs)
