#!/usr/bin/env python3
"""The memory card's error-correcting code of a 128-byte chunk, written from
its published definition: code(v) is the XOR of 0x87, 0x96, 0xA5, 0xB4,
0xC3, 0xD2, 0xE1, 0xF0 for the set bits 0-7 of v; A is the XOR of the
codes, B the XOR of the indices i and C the XOR of 255 - i over the bytes
whose code has bit 7 set; the code bytes are ~A & 0x77, ~C & 0x7F, ~B & 0x7F.

Reads chunks as hex lines on standard input, prints their codes as hex lines.
With --correct, each line is "stored-code-hex data-hex" and the answer is
"ok corrected-data-hex" or "bad"."""
import sys

BITS = [0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0]


def code_of(v):
    c = 0
    for b in range(8):
        if v >> b & 1:
            c ^= BITS[b]
    return c


def ecc(chunk):
    a = b = c = 0
    for i, v in enumerate(chunk):
        k = code_of(v)
        a ^= k
        if k & 0x80:
            b ^= i
            c ^= 255 - i
    return bytes([~a & 0x77, ~c & 0x7F, ~b & 0x7F])


def correct(stored, chunk):
    """One chunk's check: the published rule for a single flipped bit."""
    chunk = bytearray(chunk)
    comp = ecc(chunk)
    if comp == stored:
        return True, chunk
    x = comp[0] ^ stored[0]
    if (comp[1] ^ stored[1] ^ comp[2] ^ stored[2]) != 0x7F or ((x & 0x0F) ^ (x >> 4)) != 7:
        return False, chunk
    if x < 0x80:
        chunk[comp[2] ^ stored[2]] ^= 1 << (x >> 4)
    return True, chunk


def main():
    fix = "--correct" in sys.argv
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if fix:
            s, d = line.split()
            ok, out = correct(bytes.fromhex(s), bytes.fromhex(d))
            print(("ok " + out.hex()) if ok else "bad")
        else:
            print(ecc(bytes.fromhex(line)).hex())


if __name__ == "__main__":
    main()
