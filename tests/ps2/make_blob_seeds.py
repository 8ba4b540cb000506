#!/usr/bin/env python3
"""Writes seed blobs for the learned-blob reader's fuzz target: a valid
learned blob in the native code file format (one import, one span with one
range, its words, 16 bytes of code and the import slot) and an empty one."""
import struct
import sys


def blob(spans):
    name = b"cpu.state+64"
    span_words, ranges, pool = [], [], []
    for entry, start, words in spans:
        span_words += [4, entry, 0, len(ranges) // 3, 1]
        ranges += [start, len(words), len(pool)]
        pool += words
    code = b"\xc3" + b"\xcc" * 15 + b"\0" * 8
    header = [0, 17, 2, 1, 0, 0, 0, len(spans), len(ranges) // 3, len(pool), len(code), 16, 0, 0]
    out = b"LWKN" + struct.pack("<13I", *header[1:])
    out += struct.pack("<H", len(name)) + name
    for table in (span_words, ranges, pool):
        out += struct.pack("<%dI" % len(table), *table)
    return out + code


def main():
    folder = sys.argv[1]
    with open(folder + "/one.blob", "wb") as f:
        f.write(blob([(0x100000, 0x100000, [0x27BDFFF0, 0x03E00008, 0])]))
    with open(folder + "/two.blob", "wb") as f:
        f.write(blob([(0x200004, 0x200000, [1, 2, 3]), (0x300000, 0x300000, [4])]))


main()
