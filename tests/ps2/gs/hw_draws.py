#!/usr/bin/env python3
"""Drawing through the GPU renderer against the software renderer: call
lists of every primitive kind and render state, replayed by gs_replay
through both roads (the GPU road at each of the given internal scales, 1
by default), must leave local memory the same within what each kind
allows: points, sprites and flat triangles on the 1/16 grid exact; Gouraud
colour and interpolated Z within one step (the GPU interpolates in f32);
lines of the same length with each pixel within one of the other's. Above
scale 1 the downloaded memory is sub-sample (0, 0) of every pixel, which
the same margins hold for, apart from the bands a case names.

  hw_draws.py [--scales=1,2,...] <gs_replay> <work dir> [case name ...]
"""
import os, random, struct, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gs_calls import Calls, FB_W, FB_H, FRAME_PAGE, Z_PAGE, TEX_PAGE, replay_dump  # noqa: E402
from swizzle_model import locate  # noqa: E402

args = sys.argv[1:]
scales = [1]
if args and args[0].startswith('--scales='):
    scales = [int(v) for v in args.pop(0)[9:].split(',')]
replay, work = args[0], args[1]
only = set(args[2:])
os.makedirs(work, exist_ok=True)
CASES = []


def case(tolerance):
    def add(fn):
        CASES.append((fn.__name__, tolerance, fn))
        return fn
    return add


def tri_list(c, rng, n, z_lo=0, z_hi=0xFFFFFF, iip=1, fog=False, w=FB_W, h=FB_H):
    for _ in range(n):
        for _ in range(3):
            c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
            x, y = rng.randrange(0, w * 16) / 16, rng.randrange(0, h * 16) / 16
            z = rng.randrange(z_lo, z_hi + 1)
            if fog:
                c.xyzf(x, y, z & 0xFFFFFF, rng.randrange(256))
            else:
                c.xyz(x, y, z)


@case('exact')
def points(c, rng):
    c.prim(0)
    for _ in range(300):
        c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256))
        c.xyz(rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16)


@case('exact')
def sprites(c, rng):
    c.prim(6)
    for _ in range(40):
        c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256))
        x0, y0 = rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16
        c.xyz(x0, y0)
        c.xyz(x0 + rng.randrange(16, 1600) / 16, y0 + rng.randrange(16, 1600) / 16)


@case('exact')
def flat_triangles(c, rng):
    c.prim(3, iip=0)
    tri_list(c, rng, 60)


@case('near')
def gouraud_triangles(c, rng):
    c.prim(3, iip=1)
    tri_list(c, rng, 60)


@case('near')
def strips_and_fans(c, rng):
    for kind in (4, 5):
        c.prim(kind, iip=1)
        tri_list(c, rng, 6)


@case('lines')
def lines(c, rng):
    for kind, iip in ((1, 0), (1, 1), (2, 1)):
        c.prim(kind, iip=iip)
        for _ in range(20):
            c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256))
            c.xyz(rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16)
            c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256))
            c.xyz(rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16)


def ztest_case(zpsm, ztst, flat):
    def fn(c, rng):
        global z_format
        z_format = zpsm
        c.clear(z=0x8000, zpsm=zpsm)
        c.zbuf(zpsm, 0)
        c.test(zte=1, ztst=ztst)
        c.prim(3, iip=0)
        z_hi = {0: 0xFFFFFFFF, 1: 0x1FFFFFF, 2: 0x1FFFF, 10: 0x1FFFF}[zpsm]
        for _ in range(40):
            z = rng.randrange(0, z_hi + 1)
            for _ in range(3):
                c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                c.xyz(rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16,
                      z if flat else rng.randrange(0, z_hi + 1))
    fn.__name__ = 'ztest_psm%d_tst%d_%s' % (zpsm, ztst, 'flat' if flat else 'interp')
    return fn


for zpsm in (0, 1, 2, 10):
    for ztst in (1, 2, 3):
        case('zflat')(ztest_case(zpsm, ztst, True))
        case('zinterp')(ztest_case(zpsm, ztst, False))


@case('exact')
def alpha_tests(c, rng):
    c.clear(z=0x100)
    c.zbuf(0, 0)
    for atst in range(8):
        for afail in range(4):
            c.test(ate=1, atst=atst, aref=0x40, afail=afail, zte=1, ztst=2)
            c.prim(6)
            x, y = atst * 80, afail * 100
            for k in range(4):
                c.rgbaq(0x40 + k * 30, 0x80, 0x20 * k, 0x3F + k)
                c.xyz(x + k * 20, y, 0x200 + k)
                c.xyz(x + k * 20 + 20, y + 90, 0x200 + k)


@case('exact')
def destination_alpha(c, rng):
    c.prim(6)
    for i in range(8):
        c.rgbaq(10, 20, 30, 0x80 if i & 1 else 0)
        c.xyz(i * 80, 0)
        c.xyz(i * 80 + 80, FB_H)
    for datm in (0, 1):
        c.test(date=1, datm=datm, zte=1, ztst=1)
        c.rgbaq(200, 100 * datm, 50, 0x80)
        c.xyz(0, 200 * datm)
        c.xyz(FB_W, 200 * datm + 150)


@case('exact')
def blends(c, rng):
    c.clear(0x80406080)
    sel = [(a, b, cc, d) for a in range(3) for b in range(3) for cc in range(3) for d in range(3)]
    for i, (a, b, cc, d) in enumerate(sel):
        c.alpha(a, b, cc, d, fix=rng.randrange(256))
        c.reg(0x49, i & 1)                   # PABE
        c.reg(0x4A, (i >> 1) & 1)            # FBA_1
        c.reg(0x46, 0 if i % 5 == 0 else 1)  # COLCLAMP
        c.prim(6, abe=1)
        c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
        x, y = (i % 9) * 70, (i // 9) * 140
        c.xyz(x, y)
        c.xyz(x + 60, y + 130)


@case('exact')
def blended_overlapping_sprites(c, rng):
    c.alpha(0, 1, 0, 1)
    c.prim(6, abe=1)
    for _ in range(60):
        c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
        x0, y0 = rng.randrange(0, 500 * 16) / 16, rng.randrange(0, 350 * 16) / 16
        c.xyz(x0, y0)
        c.xyz(x0 + rng.randrange(160, 2000) / 16, y0 + rng.randrange(160, 2000) / 16)


@case('near')
def fog(c, rng):
    c.reg(0x3D, 0x204060)
    c.prim(3, iip=1, fge=1)
    tri_list(c, rng, 30, fog=True)


@case('exact')
def frame_masks(c, rng):
    c.clear(0xA5A5A5A5)
    c.prim(6)
    for i, m in enumerate((0xFF, 0xFF00FF00, 0x80000000, 0x0F0F0F0F, 0xFFFFFF00)):
        c.frame(0, m)
        c.rgbaq(0x12, 0x34, 0x56, 0x78)
        c.xyz(i * 120, 0)
        c.xyz(i * 120 + 100, FB_H)


def frame16(psm):
    def fn(c, rng):
        c.frame(psm)
        c.prim(6)
        for _ in range(30):
            c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
            x0, y0 = rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16
            c.xyz(x0, y0)
            c.xyz(x0 + rng.randrange(16, 1600) / 16, y0 + rng.randrange(16, 1600) / 16)
        c.frame(psm, 0x00F800F8)
        c.alpha(0, 1, 2, 1, fix=0x40)
        c.prim(3, abe=1)
        tri_list(c, rng, 10)
    fn.__name__ = 'frame_psm%d' % psm
    return fn


for psm in (1, 2, 10):
    case('exact')(frame16(psm))


@case('exact')
def scissor_edges(c, rng):
    c.scissor(13, 200, 17, 101)
    c.prim(6)
    c.rgbaq(255, 0, 0)
    c.xyz(0, 0)
    c.xyz(FB_W, FB_H)
    c.scissor(300, 300, 300, 300)
    c.rgbaq(0, 255, 0)
    c.xyz(290, 290)
    c.xyz(310, 310)



TEX_BP, CLUT_BP, RT_BP = TEX_PAGE * 32, 360 * 32, 400 * 32
BPP = {0: 32, 1: 24, 2: 16, 10: 16, 19: 8, 20: 4, 27: 8, 36: 4, 44: 4}


def texture(c, rng, psm, bw, w, h, bp=TEX_BP):
    c.upload_pixels(psm, bp, bw, 0, 0, w, h, [rng.getrandbits(BPP[psm]) for _ in range(w * h)])


def textured_sprites(c, rng, n, size=64, u_span=64, fst=1):
    c.prim(6, tme=1, fst=fst)
    for i in range(n):
        c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
        x, y = (i % 8) * 80, (i // 8) * 80
        # Texel centres: half a texel in from each edge.
        c.sprite_uv(x, y, x + size, y + size, 0.5, 0.5, u_span + 0.5, u_span + 0.5)


@case('exact')
def direct_textures(c, rng):
    for k, psm in enumerate((0, 1, 2, 10)):
        texture(c, rng, psm, 1, 64, 64, TEX_BP + 64 * k)
    for k, psm in enumerate((0, 1, 2, 10)):
        for aem in (0, 1):
            c.texa(ta0=rng.randrange(256), aem=aem, ta1=rng.randrange(256))
            for tfx in range(4):
                c.tex0(TEX_BP + 64 * k, 1, psm, 6, 6, tcc=(tfx + aem) & 1, tfx=tfx)
                c.prim(6, tme=1, fst=1)
                c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
                x, y = (aem * 4 + tfx) * 80, k * 100
                c.sprite_uv(x, y, x + 64, y + 64, 0.5, 0.5, 64.5, 64.5)


def palette_case(psm, cpsm, csm):
    def fn(c, rng):
        texture(c, rng, psm, 2, 64, 64)
        entries = 256 if psm in (19, 27) else 16
        for round_ in range(3):
            # A CLUT, drawn with, then replaced in the same pages and drawn
            # with again; the third round loads it from other pages.
            cbp = CLUT_BP + (64 if round_ == 2 else 0)
            n = 512 if cpsm else 256
            if csm:
                c.upload_pixels(cpsm, cbp, 8, 0, 3, 512, 1, [rng.getrandbits(16) for _ in range(512)])
                c.texclut(cbw=8, cou=rng.randrange(0, 512 // 16 - entries // 16 + 1), cov=3)
            else:
                wide, high = (16, 16) if entries == 256 else (8, 2)
                if cpsm:
                    c.upload_pixels(cpsm, cbp, 1, 0, 0, 16, 32, [rng.getrandbits(16) for _ in range(n)])
                else:
                    c.upload_pixels(0, cbp, 1, 0, 0, 16, 16, [rng.getrandbits(32) for _ in range(n)])
            for k in range(4):
                csa = rng.randrange(32 if cpsm else 16) if entries == 16 else 0
                c.tex0(TEX_BP, 2, psm, 6, 6, tcc=1, tfx=1, cbp=cbp, cpsm=cpsm, csm=csm, csa=csa)
                c.prim(6, tme=1, fst=1)
                x, y = k * 80, round_ * 100
                c.sprite_uv(x, y, x + 64, y + 64, 0.5, 0.5, 64.5, 64.5)
    fn.__name__ = 'palette_psm%d_cpsm%d_csm%d' % (psm, cpsm, csm + 1)
    return fn


for psm in (19, 20, 27, 36, 44):
    for cpsm in (0, 2):
        case('exact')(palette_case(psm, cpsm, 0))
    case('exact')(palette_case(psm, 2, 1))


@case('exact')
def wrap_modes(c, rng):
    texture(c, rng, 0, 1, 32, 32)
    modes = [(0, 0, 0, 0), (1, 1, 0, 0), (2, 2, (3, 20), (5, 17)), (3, 3, (7, 16), (3, 8)), (0, 1, 0, 0), (2, 3, (9, 9), (1, 4))]
    for i, (wms, wmt, mu, mv) in enumerate(modes):
        mu = mu or (0, 0)
        mv = mv or (0, 0)
        c.clamp(wms, wmt, mu[0], mu[1], mv[0], mv[1])
        c.tex0(TEX_BP, 1, 0, 5, 5, tcc=1, tfx=1)
        c.prim(6, tme=1, fst=1)
        x, y = (i % 3) * 210, (i // 3) * 210
        c.sprite_uv(x, y, x + 200, y + 200, 0.5, 0.5, 200.5, 200.5)


@case('near')
def bilinear(c, rng):
    # At scale 2 and above the GPU keeps linear filtering inside the
    # sprite's texel box by half a texel (0.5 / (40 / 250) = 3.1 pixels),
    # where the software renderer reads the neighbours: those bands differ.
    global scaled_bands
    scaled_bands = [(x, 0, x + 250, 250, 4) for x in (0, 300)]
    texture(c, rng, 0, 1, 32, 32)
    for i, wms in enumerate((0, 1)):
        c.clamp(wms, wms)
        c.tex1(mmag=1, mmin=1)
        c.tex0(TEX_BP, 1, 0, 5, 5, tcc=1, tfx=0)
        c.prim(6, tme=1, fst=1)
        c.rgbaq(128, 128, 128, 128)
        x = i * 300
        c.sprite_uv(x, 0, x + 250, 250, 0.25, 0.25, 40.25, 40.25)


@case('near')
def mipmaps(c, rng):
    sizes = [64, 32, 16, 8]
    bps = [TEX_BP, TEX_BP + 64, TEX_BP + 96, TEX_BP + 112]
    for size, bp in zip(sizes, bps):
        texture(c, rng, 0, 1, size, size, bp)
    c.miptbp([(bp, 1) for bp in bps[1:]])
    for i, (mmin, k) in enumerate([(2, 16), (2, 40), (3, 24), (4, 16), (5, 24), (5, 40), (3, 56), (2, 0)]):
        c.tex1(lcm=1, mxl=3, mmag=0, mmin=mmin, k=k)
        c.tex0(TEX_BP, 1, 0, 6, 6, tcc=1, tfx=1)
        c.prim(6, tme=1, fst=1)
        x, y = (i % 4) * 150, (i // 4) * 150
        # Three quarters of a texel in: no level's texel positions land on
        # a texel edge, where the sub-samples of a scaled pixel may pick
        # either neighbour.
        c.sprite_uv(x, y, x + 128, y + 128, 0.75, 0.75, 64.75, 64.75)


@case('texnear')
def perspective_triangles(c, rng):
    texture(c, rng, 0, 1, 64, 64)
    c.tex0(TEX_BP, 1, 0, 6, 6, tcc=1, tfx=0)
    c.prim(3, iip=1, tme=1)
    for _ in range(20):
        for _ in range(3):
            q = rng.uniform(0.5, 2.0)
            c.st(rng.uniform(0, 2) * q, rng.uniform(0, 2) * q)
            c.rgbaq(rng.randrange(256), rng.randrange(256), rng.randrange(256), 0x80, q)
            c.xyz(rng.randrange(0, FB_W * 16) / 16, rng.randrange(0, FB_H * 16) / 16)


@case('near')
def render_to_texture(c, rng):
    # Draw a 64 x 64 target, then sample it into the frame. (Drawing past a
    # buffer's width makes pixels of one primitive share words: no order
    # between them is kept on either road.)
    c.frame(0, 0, RT_BP // 32, 1)
    c.scissor(0, 63, 0, 63)
    c.prim(3, iip=1)
    tri_list(c, rng, 6, w=64, h=64)
    c.scissor()
    c.frame(0)
    c.tex0(RT_BP, 1, 0, 6, 6, tcc=1, tfx=1)
    c.prim(6, tme=1, fst=1)
    c.sprite_uv(10, 10, 74, 74, 0.5, 0.5, 64.5, 64.5)
    # The frame sampled into itself: a copy of one corner to another.
    c.prim(3, iip=1)
    tri_list(c, rng, 4)
    c.tex0(0, 10, 0, 10, 9, tcc=1, tfx=1)
    c.prim(6, tme=1, fst=1)
    for i in range(6):
        c.sprite_uv(300 + i * 40, 300, 340 + i * 40, 340, 100.5 + i * 30, 100.5, 140.5 + i * 30, 140.5)


def words(data):
    return struct.unpack('<%dI' % (len(data) // 4), data)


def run(args, name):
    return replay_dump(replay, work, args, name)


Z_WORDS = range(Z_PAGE * 2048, (Z_PAGE + 150) * 2048)
z_format = 0
# Frame rectangles (x0, y0, x1, y1, width) whose edge bands a case expects
# to differ at scales above 1.
scaled_bands = []
flat_z = False


def z_near(a, b):
    # Interpolated in f32 by the rasteriser: lavapipe's attribute planes
    # lose a few parts in a million at the magnitude.
    return abs(a - b) <= (1 if flat_z else 2 + max(a, b) / (1 << 16))


def near(a, b, i):
    if i in Z_WORDS:
        if z_format in (2, 10):
            return z_near(a & 0xFFFF, b & 0xFFFF) and z_near(a >> 16, b >> 16)
        if z_format == 1:
            return z_near(a & 0xFFFFFF, b & 0xFFFFFF) and a >> 24 == b >> 24
        return z_near(a, b)
    return all(abs((a >> s & 255) - (b >> s & 255)) <= 1 for s in (0, 8, 16, 24))


FRAME_WORDS = {}
for _y in range(FB_H):
    for _x in range(FB_W):
        FRAME_WORDS[locate(0, FRAME_PAGE * 32, 10, _x, _y)[0] // 4] = (_x, _y)


def in_band(i):
    p = FRAME_WORDS.get(i)
    if p is None:
        return False
    x, y = p
    return any(x0 <= x < x1 and y0 <= y < y1 and min(x - x0, x1 - 1 - x, y - y0, y1 - 1 - y) < band
               for x0, y0, x1, y1, band in scaled_bands)


def frame_pixels(mem):
    out = {}
    for y in range(FB_H):
        for x in range(FB_W):
            byte, _, _ = locate(0, FRAME_PAGE * 32, 10, x, y)
            out[x, y] = int.from_bytes(mem[byte:byte + 4], 'little')
    return out


def compare(name, tolerance, sw, gpu, scale):
    if sw == gpu:
        return None
    a, b = words(sw), words(gpu)
    diff = [i for i in range(len(a)) if a[i] != b[i]]
    if scale >= 2:
        diff = [i for i in diff if not in_band(i)]
        if not diff:
            return None
    if tolerance == 'exact':
        return '%d words differ, first word %d: software %08x, GPU %08x' % (len(diff), diff[0], a[diff[0]], b[diff[0]])
    global flat_z
    flat_z = tolerance == 'zflat'
    if tolerance == 'zflat':
        # The software renderer's barycentric weights of a flat triangle can
        # sum to a hair below one, and its Z is then truncated one lower.
        bad = [i for i in diff if i not in Z_WORDS or not near(a[i], b[i], i)]
        if bad:
            return '%d words differ beyond a Z step, first word %d: software %08x, GPU %08x' % (
                len(bad), bad[0], a[bad[0]], b[bad[0]])
        return None
    if tolerance == 'zinterp':
        # Where two triangles' depths nearly tie, the rounding decides which
        # one shows: a few colour and Z words may differ, the rest are near.
        bad = [i for i in diff if i in Z_WORDS and not near(a[i], b[i], i)]
        colour = [i for i in diff if i not in Z_WORDS]
        if len(bad) > FB_W * FB_H // 1000:
            return '%d Z words differ by more than the rounding, first word %d: software %08x, GPU %08x' % (
                len(bad), bad[0], a[bad[0]], b[bad[0]])
        if len(colour) > FB_W * FB_H // 100:
            return '%d frame words differ' % len(colour)
        return None
    if tolerance == 'texnear':
        # Texels sampled on a texel edge may be the neighbour on the other
        # road.
        if len(diff) > FB_W * FB_H // 50:
            return '%d words differ' % len(diff)
        return None
    if tolerance == 'near':
        bad = [i for i in diff if not near(a[i], b[i], i)]
        if bad:
            return '%d words differ by more than one step, first word %d: software %08x, GPU %08x' % (
                len(bad), bad[0], a[bad[0]], b[bad[0]])
        return None
    # Lines: the lit pixels of either side lie within one pixel of the
    # other's across the line, with the ends one pixel apart along it, and
    # there are as many of them.
    pa, pb = frame_pixels(sw), frame_pixels(gpu)
    lit_a = {p for p, v in pa.items() if v != 0}
    lit_b = {p for p, v in pb.items() if v != 0}
    if abs(len(lit_a) - len(lit_b)) > len(lit_a) // 50 + 2:
        return 'software lights %d pixels, the GPU %d' % (len(lit_a), len(lit_b))
    for mine, other, who in ((lit_a, lit_b, 'software'), (lit_b, lit_a, 'GPU')):
        for (x, y) in mine:
            if not any((x + dx, y + dy) in other for dx in range(-2, 3) for dy in range(-2, 3)
                       if min(abs(dx), abs(dy)) <= 1):
                return 'the %s pixel (%d, %d) is more than one pixel from the other side\'s' % (who, x, y)
    return None


failed = []
for name, tolerance, fn in CASES:
    if only and name not in only:
        continue
    c = Calls()
    c.setup()
    z_format = 0
    scaled_bands = []
    fn(c, random.Random(name))
    c.show()
    path = os.path.join(work, name + '.txt')
    open(path, 'w').write(c.text())
    sw = run([path], name + '.sw')
    for scale in scales:
        gpu = run(['--vulkan=%d' % scale, path], '%s.gpu%d' % (name, scale))
        why = compare(name, tolerance, sw, gpu, scale)
        print('%-32s x%d %s' % (name, scale, 'ok' if why is None else why))
        if why:
            failed.append('%s@%d' % (name, scale))
if failed:
    print('failed: ' + ' '.join(failed))
sys.exit(1 if failed else 0)
