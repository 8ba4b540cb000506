#!/usr/bin/env python3
"""Where a texel of GS local memory lies, written from the hardware's
description of its storage formats: a page is a grid of blocks, a block a
stack of columns, and inside a column the coordinate bits are interleaved in
a fixed order. Reads lines "psm bp bw x y" and prints "byte bit width" for
each: the texel's first byte, its first bit in that byte and its width.
Formats without a layout print "none"."""
import sys

def bit(v, n):
    return (v >> n) & 1

def spread(pairs):
    """Sum of bit values placed at the given positions: [(value_bit, pos)]."""
    return sum(b << p for b, p in pairs)

# Block position inside a page, by block column bx and block row by.
def block32(bx, by):   # 8 x 4 blocks
    return spread([(bit(bx, 0), 0), (bit(by, 0), 1), (bit(bx, 1), 2), (bit(by, 1), 3), (bit(bx, 2), 4)])

def block16(bx, by):   # 4 x 8 blocks
    return spread([(bit(by, 0), 0), (bit(bx, 0), 1), (bit(by, 1), 2), (bit(bx, 1), 3), (bit(by, 2), 4)])

def block16s(bx, by):  # 4 x 8 blocks, the S arrangement
    return spread([(bit(by, 0), 0), (bit(bx, 0), 1), (bit(by, 2), 2), (bit(by, 1), 3), (bit(bx, 1), 4)])

# Inside a block: word (32-bit), unit (16-bit), byte (8-bit), nibble (4-bit).
def word32(x, y):      # block 8 x 8, columns of 8 x 2
    return spread([(bit(x, 0), 0), (bit(y, 0), 1), (bit(x, 1), 2), (bit(x, 2), 3), (bit(y, 1), 4), (bit(y, 2), 5)])

def unit16(x, y):      # block 16 x 8, columns of 16 x 2
    return spread([(bit(x, 3), 0), (bit(x, 0), 1), (bit(y, 0), 2), (bit(x, 1), 3), (bit(x, 2), 4),
                   (bit(y, 1), 5), (bit(y, 2), 6)])

def swapped_x(x, y):
    # Every other four-row column of the 8- and 4-bit layouts swaps the
    # halves of its rows' pixel groups.
    return x ^ 4 if bit(y, 1) ^ bit(y, 2) else x

def byte8(x, y):       # block 16 x 16, columns of 16 x 4
    x = swapped_x(x, y)
    return spread([(bit(y, 1), 0), (bit(x, 3), 1), (bit(x, 0), 2), (bit(y, 0), 3), (bit(x, 1), 4), (bit(x, 2), 5),
                   (bit(y, 2), 6), (bit(y, 3), 7)])

def nibble4(x, y):     # block 32 x 16, columns of 32 x 4
    x = swapped_x(x, y)
    return spread([(bit(y, 1), 0), (bit(x, 3), 1), (bit(x, 4), 2), (bit(x, 0), 3), (bit(y, 0), 4), (bit(x, 1), 5),
                   (bit(x, 2), 6), (bit(y, 2), 7), (bit(y, 3), 8)])

FORMATS = {
    # psm: (unit bits, page w, page h, blocks per page row, block w, block h, block fn, in-block fn, depth, field)
    0: (32, 64, 32, 8, 8, 8, block32, word32, False, (0, 32)),
    1: (32, 64, 32, 8, 8, 8, block32, word32, False, (0, 24)),
    2: (16, 64, 64, 4, 16, 8, block16, unit16, False, (0, 16)),
    10: (16, 64, 64, 4, 16, 8, block16s, unit16, False, (0, 16)),
    19: (8, 128, 64, 8, 16, 16, block32, byte8, False, (0, 8)),
    20: (4, 128, 128, 4, 32, 16, block16, nibble4, False, (0, 4)),
    27: (32, 64, 32, 8, 8, 8, block32, word32, False, (24, 8)),
    36: (32, 64, 32, 8, 8, 8, block32, word32, False, (24, 4)),
    44: (32, 64, 32, 8, 8, 8, block32, word32, False, (28, 4)),
    48: (32, 64, 32, 8, 8, 8, block32, word32, True, (0, 32)),
    49: (32, 64, 32, 8, 8, 8, block32, word32, True, (0, 24)),
    50: (16, 64, 64, 4, 16, 8, block16, unit16, True, (0, 16)),
    58: (16, 64, 64, 4, 16, 8, block16s, unit16, True, (0, 16)),
}

def locate(psm, bp, bw, x, y):
    if psm not in FORMATS:
        return None
    ubits, pw, ph, _, bwid, bhgt, blk, inner, depth, (shift, width) = FORMATS[psm]
    x &= 0xFFFF
    y &= 0xFFFF
    # 8- and 4-bit pages are twice as wide as a width unit of 64 pixels.
    per_row = bw // 2 if pw == 128 else bw
    page = (y // ph) * per_row + x // pw
    b = blk((x % pw) // bwid, (y % ph) // bhgt)
    if depth:
        b ^= 24
    block = page * 32 + bp + b
    units_per_block = 2048 // ubits
    index = block * units_per_block + inner(x % bwid, y % bhgt)
    bitpos = (index * ubits) % (1 << 25) + shift   # 4 MiB = 2^25 bits
    return bitpos // 8, bitpos % 8, width

if __name__ == '__main__':
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        r = locate(*(int(p) for p in parts))
        print("none" if r is None else "%d %d %d" % r)
