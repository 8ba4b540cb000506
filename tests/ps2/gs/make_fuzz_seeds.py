#!/usr/bin/env python3
# Seeds for the band fuzz target: a GS call list of the replay tool (the
# band stress list) in the target's record form, whole and in slices.
#   make_fuzz_seeds.py <call list> <seed folder>
import os
import struct
import sys

calls, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
records = []
for line in open(calls):
    w = line.split()
    if not w or w[0].startswith("#"):
        continue
    if w[0] == "gs:":
        records.append(bytes([int(w[1], 16)]) + struct.pack("<Q", int(w[3], 16)))
    elif w[0] == "priv":
        records.append(bytes([0x80, int(w[1], 16) // 8]) + struct.pack("<Q", int(w[2], 16)))
    elif w[0] == "image":
        words = [int(x, 16) for x in w[1:]]
        for i in range(0, len(words), 255):
            part = words[i:i + 255]
            records.append(bytes([0x81, len(part)]) + b"".join(struct.pack("<I", x) for x in part))
    elif w[0] == "frame":
        records.append(bytes([0x82]))
head = b"".join(r for r in records[:12])
for n, start in enumerate(range(12, len(records), 150)):
    with open(os.path.join(out, "stress_%03d" % n), "wb") as f:
        f.write(head + b"".join(records[start:start + 150]) + bytes([0x82]))
