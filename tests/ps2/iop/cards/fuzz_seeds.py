#!/usr/bin/env python3
"""Seeds of the card fuzz target, made from the cases of the card tests: a
folder card session (make a folder, save, list, rename, delete), a raw card
session (acknowledge, write with backup, read, erase), a whole journal and
a cut one.

usage: fuzz_seeds.py <out folder>"""
import os
import struct
import subprocess
import sys


def req(fno_index, words, name=b""):
    b = bytearray(64)
    struct.pack_into("<%dI" % len(words), b, 0, *words)
    b[0] = (b[0] & 0xF0) | fno_index if fno_index is not None else b[0]
    if name:
        b[20:20 + len(name) + 1] = name + b"\0"
    return bytes(b)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Folder server: indices into the target's function table.
    s = bytes([0])
    s += req(1, [0x10, 0, 0x40], b"/SAVE")              # open: mkdir
    s += req(2, [0x20, 0, 0x203], b"/SAVE/data")        # open: create
    s += req(7, [0x00, 0, 0, 16, 0, 4, 0x1000])         # write
    s += req(5, [0x00, 0, 0, 0, 0x7FFFFFFF, 1])         # far seek
    s += req(10, [0x00, 0, 0, 10, 0x2000], b"/SAVE/*")  # listing
    s += req(12, [0x00, 0, 0x10, 0, 0x3000], b"/SAVE")  # rename
    s += req(13, [0x00], b"/SAVE/data")                 # delete
    open(os.path.join(out, "folder_session"), "wb").write(s)
    # Card commands: command byte, then the ten parameters.
    c = bytes([1])
    for cmd, p in ((13, []), (4, []), (2, [40, 2, 512, 16, 16384, 1000, 1001, 0, 0, 1]),
                   (1, [40, 2, 512, 16, 16384, 1000, 1001, 0, 0, 1]), (5, [0, 0, 512, 16, 16384, 1000, 1001]),
                   (9, [0, 0, 512, 16, 16384, 0, 0, 0, 3]), (11, [47, 3, 512, 16, 16384, 0, 0, 0, 0, 1])):
        rec = bytearray(64)
        struct.pack_into("<I", rec, 0, cmd)
        rec[1] = 100
        struct.pack_into("<%di" % len(p), rec, 8, *p)
        c += bytes(rec)
    open(os.path.join(out, "card_session"), "wb").write(c)
    # Journals: one block, whole (its XXH3 by xxhsum) and cut.
    body = b"ZLMCJRN1" + struct.pack("<II", 1, 0) + struct.pack("<I", 3) + bytes([0x44]) * 8448
    tmp = os.path.join(out, "journal.body")
    open(tmp, "wb").write(body)
    h = subprocess.run(["xxhsum", "-H3", tmp], capture_output=True, text=True, check=True).stdout.split()[-1]
    os.remove(tmp)
    whole = body + struct.pack("<Q", int(h, 16))
    open(os.path.join(out, "journal_whole"), "wb").write(bytes([3]) + whole)
    open(os.path.join(out, "journal_cut"), "wb").write(bytes([3]) + whole[:-100])
    open(os.path.join(out, "image_short"), "wb").write(bytes([2]) + bytes([0xFF]) * 1000)


if __name__ == "__main__":
    main()
