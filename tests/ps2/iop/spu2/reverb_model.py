#!/usr/bin/env python3
"""A model of the SPU reverb network, written from the published register
set and its order of reads and writes, for comparing the runner's reverb
against. Usage: reverb_model.py MODE EVOL_L EVOL_R FRAMES [seeded]
With seeded the work area starts as (i * 7919) % 2001 - 1000 at sample i,
else zeroed. Reads FRAMES interleaved stereo input values pairs (one 'l r' per line) from
standard input and prints the output pairs the same way."""
import sys

SIZES = [0, 4960, 4000, 9248, 14320, 22256, 31584, 49184, 49184, 7680]
NAMES = ("dAPF1 dAPF2 vIIR vCOMB1 vCOMB2 vCOMB3 vCOMB4 vWALL vAPF1 vAPF2 mLSAME mRSAME mLCOMB1 mRCOMB1 "
         "mLCOMB2 mRCOMB2 dLSAME dRSAME mLDIFF mRDIFF mLCOMB3 mRCOMB3 mLCOMB4 mRCOMB4 dLDIFF dRDIFF "
         "mLAPF1 mRAPF1 mLAPF2 mRAPF2 vLIN vRIN").split()
TABLE = """
007D 0033 00B1 00E3 01A5 033D 0001 0001 0017
005B 0025 007F 00A9 0139 0231 0001 0001 0013
6D80 70F0 70F0 6F60 6000 7E00 7FFF 7FFF 70F0
54B8 4FA8 4FA8 4FA8 5000 5000 7FFF 7FFF 4FA8
BED0 BCE0 BCE0 BCE0 4C00 B400 0000 0000 BCE0
0000 4410 4510 4510 B800 B000 0000 0000 4510
0000 C0F0 BEF0 BEF0 BC00 4C00 0000 0000 BEF0
BA80 9C00 B4C0 A680 C000 B000 8100 0000 8500
5800 5280 5280 5680 6000 6000 0000 0000 5F80
5300 4EC0 4EC0 52C0 5C00 5400 0000 0000 54C0
04D6 03E4 0904 0DFB 15BA 1ED6 1FFF 1FFF 0371
0333 031B 076B 0B58 11BB 1A31 0FFF 0FFF 02AF
03F0 03A4 0824 0D09 14C2 1D14 1005 1005 02E5
0227 02AF 065F 0A3C 10BD 183B 0005 0005 01DF
0374 0372 07A2 0BD9 11BC 1BC2 0000 0000 02B0
01EF 0266 0616 0973 0DC1 16B2 0000 0000 01D7
0334 031C 076C 0B59 11C0 1A32 1005 1005 0358
01B5 025D 05ED 08DA 0DC3 15EF 0005 0005 026A
0000 025C 05EC 08D9 0DC0 15EE 0000 0000 01D6
0000 018E 042E 05E9 09C1 1055 0000 0000 011E
0000 022F 050F 07EC 0BC4 1334 0000 0000 012D
0000 0135 0305 04B0 07C1 0F2D 0000 0000 00B1
0000 01D2 0462 06EF 0A00 11F6 0000 0000 011F
0000 00B7 02B7 03D2 06CD 0C5D 0000 0000 0059
0000 018F 042F 05EA 09C2 1056 0000 0000 01A0
0000 00B5 0265 031D 05C1 0AE1 0000 0000 00E3
01B4 00B4 0264 031C 05C0 0AE0 1004 1004 0058
0136 0080 01B2 0238 041A 07A2 1002 1002 0040
00B8 004C 0100 0154 0274 0464 0004 0004 0028
005C 0026 0080 00AA 013A 0232 0002 0002 0014
8000 8000 8000 8000 8000 8000 8000 8000 8000
8000 8000 8000 8000 8000 8000 8000 8000 8000
"""


def s16(x):
    x &= 0xFFFF
    return x - 0x10000 if x & 0x8000 else x


def s32(x):
    x &= 0xFFFFFFFF
    return x - 0x100000000 if x & 0x80000000 else x


def clamp(x):
    return max(-0x8000, min(0x7FFF, x))


def tdiv2(x):  # C division by 2, toward zero
    return -((-x) // 2) if x < 0 else x // 2


def main():
    mode, evl, evr, frames = (int(a, 0) for a in sys.argv[1:5])
    rows = [line.split() for line in TABLE.strip().splitlines()]
    raw = {NAMES[i]: int(rows[i][mode - 1], 16) for i in range(32)}
    v = {k: s16(x) for k, x in raw.items()}
    n = SIZES[mode]
    seeded = len(sys.argv) > 5 and sys.argv[5] == "seeded"
    work = [(i * 7919) % 2001 - 1000 if seeded else 0 for i in range(n)]
    pos = 0
    last = [0, 0]
    inp = []
    for _ in range(frames):
        a, b = sys.stdin.readline().split()
        inp += [int(a), int(b)]
    out = [0] * len(inp)

    def A(name):
        return pos + 4 * raw[name]

    def rd(a):
        return work[a % n]

    def wr(a, x):
        work[a % n] = x

    i = 0
    while i + 3 < len(inp):
        lin = s32(clamp(tdiv2(s32(inp[i] + inp[i + 2]))) * v["vLIN"]) >> 15
        rin = s32(clamp(tdiv2(s32(inp[i + 1] + inp[i + 3]))) * v["vRIN"]) >> 15
        for m, d, x in (("mLSAME", "dLSAME", lin), ("mRSAME", "dRSAME", rin),
                        ("mLDIFF", "dRDIFF", lin), ("mRDIFF", "dLDIFF", rin)):
            p = rd(A(m) - 1)
            wall = s32(v["vWALL"] * rd(A(d))) >> 15
            wr(A(m), clamp(s32(p + (s32(v["vIIR"] * s32(x + wall - p)) >> 15))))
        comb = []
        for side in "LR":
            acc = 0
            for k in "1234":
                acc = s32(acc + v["vCOMB" + k] * rd(A("m" + side + "COMB" + k)))
            comb.append(acc >> 15)
        d1, d2 = 4 * raw["dAPF1"], 4 * raw["dAPF2"]
        a1 = [rd(A("mLAPF1") - d1), 0]
        l1 = clamp(comb[0] - (s32(v["vAPF1"] * a1[0]) >> 15))
        wr(A("mLAPF1"), l1)
        a1[1] = rd(A("mRAPF1") - d1)
        r1 = clamp(comb[1] - (s32(v["vAPF1"] * a1[1]) >> 15))
        wr(A("mRAPF1"), r1)
        a2l = rd(A("mLAPF2") - d2)
        l2 = clamp(a1[0] + (s32(v["vAPF1"] * l1) >> 15) - (s32(v["vAPF2"] * a2l) >> 15))
        wr(A("mLAPF2"), l2)
        a2r = rd(A("mRAPF2") - d2)
        r2 = clamp(a1[1] + (s32(v["vAPF1"] * r1) >> 15) - (s32(v["vAPF2"] * a2r) >> 15))
        wr(A("mRAPF2"), r2)
        pos = (pos + 1) % n
        ol = s32(clamp(a2l + (s32(v["vAPF2"] * l2) >> 15)) * evl) >> 15
        orr = s32(clamp(a2r + (s32(v["vAPF2"] * r2) >> 15)) * evr) >> 15
        out[i] += tdiv2(ol + last[0])
        out[i + 1] += tdiv2(orr + last[1])
        out[i + 2] += ol
        out[i + 3] += orr
        last = [ol, orr]
        i += 4
    w = sys.stdout.write
    for j in range(0, len(out), 2):
        w("%d %d\n" % (out[j], out[j + 1]))


main()
