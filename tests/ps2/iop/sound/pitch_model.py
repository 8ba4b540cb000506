#!/usr/bin/env python3
"""A model of libsd's note-to-pitch and pitch-to-note conversions, written
from their published definition on 16-bit values (quotients and remainders
truncating toward zero), for comparison with the host's libsd.

Prints one line per case:
  n2p <centre note> <centre fine> <note> <fine> <ok> <pitch>
  p2n <centre note> <centre fine> <pitch> <note>
"""
import math


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def tmod(a, b):
    return a - b * tdiv(a, b)


def step(x, div):
    return math.floor(2.0 ** (x / div) * 32768)


def note_to_pitch(cn, cf, note, fine):
    e = s16(s16(fine) + (cf & 0xFFFF))
    f = s16(s16(note) + tdiv(e, 128) - s16(cn))
    g, o, h = tmod(f, 12), tdiv(f, 12) - 2, tmod(e, 128)
    if g < 0:
        g, o = g + 12, tdiv(f, 12) - 3
    if g == 0 and h < 0:
        g, o = 12, tdiv(f, 12) - 3
    if h < 0:
        g, h = g + tdiv(e, 128) - 1, e + 128
    if not (0 <= g <= 11) or not (0 <= h <= 127):
        return 0, 0
    p = (step(g, 12) * step(h, 1536)) >> 16 & 0xFFFFFFFF
    if o < 0:
        return 1, ((p + (1 << (-o - 1))) >> -o) & 0xFFFF
    return 1, p & 0xFFFF


def pitch_to_note(cn, cf, pitch):
    pitch &= 0xFFFF
    p = min(pitch, 0x3FFF)
    if pitch >= 0x2000:
        k = 13
    else:
        k = 0
        for b in range(12, 0, -1):
            if p >> b & 1:
                k = b
                break
    f = (p << (15 - k)) & 0xFFFF
    s = 0
    for i in range(11, 0, -1):
        if f >= step(i, 12):
            s = i
            break
    q = (f * 32768 // step(s, 12)) & 0xFFFF
    t = 0
    for i in range(127, 0, -1):
        if q >= step(i, 1536):
            t = i
            break
    w = (cf & 0xFFFF) + t + 1
    return ((((cn & 0xFF) + k * 12 + s + (w >> 7)) * 256 + 0x7000) & 0xFFFF) | (w & 0x7E)


def main():
    for cn in (60, 0, 127, 36):
        for cf in (0, 5, 127):
            for note in range(128):
                for fine in (0, 1, -1, 64, 127, -128, -129, 200, -200):
                    ok, p = note_to_pitch(cn, cf, note, fine & 0xFFFF)
                    print("n2p", cn, cf, note, fine & 0xFFFF, ok, p)
    for cn, cf in ((60, 0), (48, 3), (0, 127)):
        for pitch in list(range(0, 0x4000)) + [0x4000, 0x7FFF, 0xFFFF]:
            print("p2n", cn, cf, pitch, pitch_to_note(cn, cf, pitch))


if __name__ == "__main__":
    main()
