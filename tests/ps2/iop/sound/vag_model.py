#!/usr/bin/env python3
"""A model of the sound library's PS-ADPCM sample decoder, from its
published rules: whole 16-byte blocks, block k for channel k mod channels,
byte 0 below 64 giving the filter in its high nibble (else filter 4) and
the shift in its low nibble, 28 nibbles low first, prediction
(s1 * f0 + s2 * f1 + 32) >> 6, a clamp to 16 bits, eight histories (channel
c uses history c mod 8), frames past the sample's length dropped.

Usage: vag_model.py DATA FRAMES CHANNELS OUT   (OUT: s16le, frames x channels)
"""
import struct
import sys

FILTERS = [(0, 0), (60, 0), (115, -52), (98, -55), (122, -60)]


def decode(data, frames, channels):
    channels = max(channels, 1)
    out = [0] * (max(frames, 0) * channels)
    hist = [[0, 0] for _ in range(8)]
    for k in range(len(data) // 16):
        blk = data[16 * k:16 * k + 16]
        c, row = k % channels, k // channels
        head = blk[0]
        shift = head & 15
        f0, f1 = FILTERS[head >> 4] if head < 64 else FILTERS[4]
        h = hist[c % 8]
        for i in range(28):
            byte = blk[2 + i // 2]
            nib = (byte >> (4 * (i & 1))) & 15
            d = nib << 12
            if d >= 0x8000:
                d -= 0x10000
            d >>= shift
            s = d + ((h[0] * f0 + h[1] * f1 + 32) >> 6)
            s = max(-32768, min(32767, s))
            h[1], h[0] = h[0], s
            frame = 28 * row + i
            if frame < frames:
                out[frame * channels + c] = s
    return out


def main():
    data = open(sys.argv[1], 'rb').read()
    out = decode(data, int(sys.argv[2]), int(sys.argv[3]))
    with open(sys.argv[4], 'wb') as f:
        f.write(struct.pack('<%dh' % len(out), *out))


if __name__ == '__main__':
    main()
