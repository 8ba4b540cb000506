#!/usr/bin/env python3
# Writes the band stress call list for gs_replay: every case in which band
# workers must wait for each other or draw alone. Render to a texture and
# sample it, frame and Z on shared pages, a CT24 frame sampled as T8H,
# transfers into sampled pages, CLUT loads from drawn pages, 1,025 draws
# with no drain between them, primitives across many 32-row stripes, and
# region clamp and repeat reaching across a texture's pages, with display
# read-outs between them.
#
#   make_stress.py <out.txt>
import sys

out = []


def reg(r, v):
    out.append("gs: %02x = %x" % (r, v))


def priv(o, v):
    out.append("priv %x %x" % (o, v))


PRIM, RGBAQ, UV, XYZ2, TEX0, CLAMP, TEX1 = 0x00, 0x01, 0x03, 0x05, 0x06, 0x08, 0x14
TEXCLUT, TEXA, SCISSOR, ALPHA, TEST, FRAME, ZBUF = 0x1C, 0x3B, 0x40, 0x42, 0x47, 0x4C, 0x4E
BITBLTBUF, TRXPOS, TRXREG, TRXDIR = 0x50, 0x51, 0x52, 0x53
CT32, CT24, CT16, T8, T4, T8H, Z32, Z24 = 0, 1, 2, 19, 20, 27, 48, 49

seed = 45


def rnd(n):
    global seed
    seed = (seed * 6364136223846793005 + 1442695040888963407) % (1 << 64)
    return (seed >> 33) % n


def xyz(x, y, z=0):
    return (int(x * 16) & 0xFFFF) | (int(y * 16) & 0xFFFF) << 16 | z << 32


def uv(u, v):
    return int(u * 16) | int(v * 16) << 16


def rgba(r, g, b, a=0x80):
    return r | g << 8 | b << 16 | a << 24 | 0x3F800000 << 32


def frame(fbp_blocks, fbw, psm=CT32, mask=0):
    reg(FRAME, (fbp_blocks >> 5) | fbw << 16 | psm << 24 | mask << 32)


def zbuf(zbp_blocks, psm=Z32, mask=0):
    reg(ZBUF, (zbp_blocks >> 5) | (psm & 0xF) << 24 | mask << 32)


def scissor(x1, y1):
    reg(SCISSOR, x1 << 16 | y1 << 48)


def tex0(tbp, tbw, psm, tw, th, tfx=1, cbp=0, cpsm=0, csa=0, cld=0):
    reg(TEX0, tbp | tbw << 14 | psm << 20 | tw << 26 | th << 30 | 1 << 34 | tfx << 35 | cbp << 37 |
        cpsm << 51 | csa << 56 | cld << 61)


def upload(dbp, dbw, psm, x, y, w, h, words):
    reg(BITBLTBUF, dbp << 32 | dbw << 48 | psm << 56)
    reg(TRXPOS, x << 32 | y << 48)
    reg(TRXREG, w | h << 32)
    reg(TRXDIR, 0)
    for i in range(0, len(words), 16):
        out.append("image " + " ".join("%x" % w for w in words[i:i + 16]))


def sprite(x0, y0, x1, y1, color, tex=None, z=0):
    if tex:
        reg(PRIM, 6 | 1 << 4 | 1 << 8)
        reg(RGBAQ, color)
        reg(UV, uv(*tex[0]))
        reg(XYZ2, xyz(x0, y0, z))
        reg(UV, uv(*tex[1]))
        reg(XYZ2, xyz(x1, y1, z))
    else:
        reg(PRIM, 6)
        reg(RGBAQ, color)
        reg(XYZ2, xyz(x0, y0, z))
        reg(XYZ2, xyz(x1, y1, z))


def triangle(pts, textured=False, gouraud=True):
    reg(PRIM, 3 | (1 << 3 if gouraud else 0) | (1 << 4 | 1 << 8 if textured else 0))
    for (x, y, z, c, t) in pts:
        reg(RGBAQ, c)
        if textured:
            reg(UV, uv(*t))
        reg(XYZ2, xyz(x, y, z))


def show():
    out.append("frame")


W, H = 640, 256
FB, ZB = 0, 0xA00          # display frame, 640 x 256; Z behind it
TEXA_BP, RT_BP, SH_BP, CLUT_BP = 0x2000, 0x2800, 0x3000, 0x3400

out.append("# Band stress list, written by make_stress.py.")
priv(0x00, 1)
priv(0x70, 10 << 9)
priv(0x80, (W - 1) << 32 | (H - 1) << 44)
reg(0x1A, 1)
reg(TEXA, 0x80 | 0x80 << 32)
frame(FB, 10)
zbuf(ZB, Z32, 1)
scissor(W - 1, H - 1)
sprite(0, 0, W, H, rgba(0x20, 0x20, 0x40))

# A 64 x 64 CT32 texture.
upload(TEXA_BP, 1, CT32, 0, 0, 64, 64, [rnd(1 << 32) for _ in range(64 * 64)])

# Render to a texture, then sample it.
frame(RT_BP, 1)
scissor(63, 63)
for i in range(8):
    triangle([(rnd(64), rnd(64), 0, rgba(rnd(256), rnd(256), rnd(256)), None) for _ in range(3)])
tex0(TEXA_BP, 1, CT32, 6, 6)
sprite(8, 8, 40, 40, rgba(0x80, 0x80, 0x80), tex=((0, 0), (32, 32)))
frame(FB, 10)
scissor(W - 1, H - 1)
tex0(RT_BP, 1, CT32, 6, 6)
for i in range(6):
    x, y = 40 + 70 * i, 20
    sprite(x, y, x + 64, y + 64, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))
reg(TEX1, 1 << 5 | 1 << 6)  # bilinear
triangle([(10, 100, 0, rgba(0x80, 0x80, 0x80), (0, 0)), (300, 120, 0, rgba(0x80, 0x80, 0x80), (64, 0)),
          (50, 250, 0, rgba(0x80, 0x80, 0x80), (0, 64))], textured=True)
reg(TEX1, 0)
# Drawn over while queued draws still sample it, then sampled again.
frame(RT_BP, 1)
scissor(63, 63)
sprite(0, 0, 64, 20, rgba(0xFF, 0x40, 0x00))
frame(FB, 10)
scissor(W - 1, H - 1)
sprite(40, 90, 104, 154, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))
show()

# A draw that samples the buffer it draws into, rows above its own and
# across stripes: drawn alone.
tex0(FB, 10, CT32, 10, 9)
sprite(100, 100, 200, 200, rgba(0x80, 0x80, 0x80), tex=((90, 60), (190, 160)))
show()

# Frame and Z sharing pages: drawn alone.
frame(SH_BP, 2)
zbuf(SH_BP + 32, Z24)
reg(TEST, 1 << 16 | 2 << 17)
scissor(127, 127)
for i in range(4):
    triangle([(rnd(128), rnd(128), rnd(1 << 24), rgba(rnd(256), rnd(256), rnd(256)), None) for _ in range(3)])
reg(TEST, 0)
zbuf(ZB, Z32, 1)

# A CT24 frame sampled as T8H: the draw writes the low 24 bits and reads the
# top 8 of the same words, so the bands share it.
upload(CLUT_BP, 1, CT32, 0, 0, 16, 16, [(i * 0x010203 + 0x404040) & 0xFFFFFF | 0x80000000 for i in range(256)])
frame(TEXA_BP, 1, CT24)
scissor(63, 63)
tex0(TEXA_BP, 1, T8H, 6, 6, cbp=CLUT_BP, cld=1)
sprite(0, 0, 64, 64, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))
frame(FB, 10)
scissor(W - 1, H - 1)
tex0(TEXA_BP, 1, CT32, 6, 6)
sprite(500, 20, 564, 84, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))
show()

# Transfers into pages that queued draws sample.
tex0(TEXA_BP, 1, CT32, 6, 6)
for i in range(3):
    x, y = 20 + 200 * i, 140
    sprite(x, y, x + 64, y + 64, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))
    upload(TEXA_BP, 1, CT32, 16 * i, 8, 16, 16, [rnd(1 << 32) for _ in range(256)])
    sprite(x + 70, y, x + 134, y + 64, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))

# CLUT loads from pages being drawn.
frame(CLUT_BP, 1)
scissor(63, 63)
sprite(0, 0, 16, 16, rgba(0x10, 0x80, 0xF0))
frame(FB, 10)
scissor(W - 1, H - 1)
upload(TEXA_BP + 0x100, 2, T8, 0, 0, 32, 32, [rnd(1 << 32) for _ in range(32 * 32 // 4)])
tex0(TEXA_BP + 0x100, 2, T8, 5, 5, cbp=CLUT_BP, cld=1)
sprite(300, 200, 364, 256, rgba(0x80, 0x80, 0x80), tex=((0, 0), (32, 32)))
frame(CLUT_BP, 1)
scissor(63, 63)
sprite(0, 0, 16, 8, rgba(0xF0, 0x10, 0x10))
frame(FB, 10)
scissor(W - 1, H - 1)
tex0(TEXA_BP + 0x100, 2, T8, 5, 5, cbp=CLUT_BP, cld=1)
sprite(370, 200, 434, 256, rgba(0x80, 0x80, 0x80), tex=((0, 0), (32, 32)))
tex0(TEXA_BP + 0x100, 2, T4, 5, 5, cbp=CLUT_BP, cld=1, csa=3)
sprite(440, 200, 504, 256, rgba(0x80, 0x80, 0x80), tex=((0, 0), (32, 32)))
show()

# 1,025 draws with no drain between them, blended over the picture.
reg(ALPHA, 0 | 1 << 2 | 0 << 4 | 1 << 6)
reg(PRIM, 6 | 1 << 6)
for i in range(1025):
    reg(RGBAQ, rgba(rnd(256), rnd(256), rnd(256), 0x40))
    x, y = rnd(W - 16), rnd(H - 16)
    reg(XYZ2, xyz(x, y))
    reg(XYZ2, xyz(x + 4 + rnd(12), y + 4 + rnd(12)))
show()

# Primitives across many 32-row stripes, with Z tested and written.
zbuf(ZB, Z32, 0)
reg(TEST, 1 << 16 | 2 << 17)
for i in range(12):
    triangle([(rnd(W), rnd(H), rnd(1 << 30), rgba(rnd(256), rnd(256), rnd(256)), None) for _ in range(3)])
reg(PRIM, 1)
for i in range(20):
    reg(RGBAQ, rgba(rnd(256), rnd(256), rnd(256)))
    reg(XYZ2, xyz(rnd(W), rnd(H), rnd(1 << 30)))
    reg(XYZ2, xyz(rnd(W), rnd(H), rnd(1 << 30)))
reg(TEST, 0)
zbuf(ZB, Z32, 1)
show()
# A copy out of the shown picture into a texture, then sampled back.
reg(BITBLTBUF, 0 | 10 << 16 | 0 << 24 | TEXA_BP << 32 | 1 << 48 | 0 << 56)
reg(TRXPOS, 100 | 100 << 16)
reg(TRXREG, 64 | 64 << 32)
reg(TRXDIR, 2)
tex0(TEXA_BP, 1, CT32, 6, 6)
sprite(560, 180, 624, 244, rgba(0x80, 0x80, 0x80), tex=((0, 0), (64, 64)))
show()

# Region clamp and region repeat: the rules reach texels across the
# texture's pages and past its level (read straight from memory there),
# while queued draws write the page they reach. Each sampling draw covers
# a part of rows 32-63, where band 0 has no rows at any band count, so
# that band 0 would run on to the write at once while another still reads.
RG_BP = 0x3800
upload(RG_BP, 2, CT32, 0, 0, 128, 64, [rnd(1 << 32) for _ in range(128 * 64)])


def region(x, tw, clamp, tex):
    tex0(RG_BP, 2, CT32, tw, 6)
    reg(CLAMP, clamp)
    sprite(x, 32, x + 160, 64, rgba(0x80, 0x80, 0x80), tex=tex)
    reg(CLAMP, 0)


def into_page_1(color):
    frame(RG_BP + 32, 1)
    scissor(63, 31)
    sprite(0, 0, 64, 32, color)
    frame(FB, 10)
    scissor(W - 1, H - 1)


region(0, 7, 3 | 3 << 2 | 0x7F << 4 | 0x3F << 24, ((0, 0), (300, 32)))
into_page_1(rgba(0xFF, 0x00, 0x80))
region(160, 6, 2 | 0x50 << 4 | 0x70 << 14, ((0, 0), (128, 32)))
into_page_1(rgba(0x00, 0xFF, 0x80))
region(320, 7, 3 | 2 << 2 | 0x0F << 4 | 0x40 << 14 | 4 << 24 | 20 << 34, ((0, 0), (200, 32)))
into_page_1(rgba(0x80, 0x00, 0xFF))
reg(TEX1, 1 << 5 | 1 << 6)  # bilinear
region(480, 7, 2 | 3 << 2 | 60 << 4 | 70 << 14 | 0x1F << 24 | 0x20 << 34, ((0, 0), (128, 32)))
reg(TEX1, 0)
into_page_1(rgba(0x10, 0x20, 0x30))
show()

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
