"""Pixels packed as an IMAGE transfer carries them: each pixel's bits in turn
from the lowest bit of the first byte, padded to whole 32-bit words."""


def pack(bpp, pixels):
    bits, n, out = 0, 0, bytearray()
    for p in pixels:
        bits |= p << n
        n += bpp
        while n >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            n -= 8
    if n:
        out.append(bits & 0xFF)
    while len(out) % 4:
        out.append(0)
    return bytes(out)
