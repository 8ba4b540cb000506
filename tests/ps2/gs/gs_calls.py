"""Builds GS call lists for gs_replay: register writes by name, primitives,
vertices, uploads and the display of a 640 x 448 CT32 frame. The register
layouts are the GS's published ones."""
import os
import struct
import subprocess
import sys

FB_W, FB_H = 640, 448
FRAME_PAGE, Z_PAGE, TEX_PAGE = 0, 150, 300   # in 8 KiB pages


def f32(v):
    return struct.unpack('<I', struct.pack('<f', v))[0]


class Calls:
    def __init__(self):
        self.lines = []

    def reg(self, r, v):
        self.lines.append('gs: %x = %x' % (r, v & 0xFFFFFFFFFFFFFFFF))

    def display(self):
        self.lines += ['priv 0 1', 'priv 70 %x' % (10 << 9), 'priv 80 %x' % (639 << 32 | 447 << 44)]

    def frame(self, psm=0, fbmsk=0, fbp=FRAME_PAGE, fbw=10):
        self.reg(0x4C, fbp | fbw << 16 | psm << 24 | fbmsk << 32)

    def zbuf(self, psm=0, zmsk=0, zbp=Z_PAGE):
        self.reg(0x4E, zbp | (psm & 15) << 24 | zmsk << 32)

    def scissor(self, x0=0, x1=FB_W - 1, y0=0, y1=FB_H - 1):
        self.reg(0x40, x0 | x1 << 16 | y0 << 32 | y1 << 48)

    def test(self, ate=0, atst=1, aref=0, afail=0, date=0, datm=0, zte=1, ztst=1):
        self.reg(0x47, ate | atst << 1 | aref << 4 | afail << 12 | date << 14 | datm << 15 | zte << 16 | ztst << 17)

    def alpha(self, a=0, b=1, c=0, d=1, fix=0x80):
        self.reg(0x42, a | b << 2 | c << 4 | d << 6 | fix << 32)

    def setup(self, psm=0, zpsm=0, zmsk=1):
        self.display()
        self.reg(0x1A, 1)          # PRMODECONT
        self.reg(0x18, 0)          # XYOFFSET_1
        self.frame(psm)
        self.zbuf(zpsm, zmsk)
        self.scissor()
        self.test()
        self.reg(0x46, 1)          # COLCLAMP

    def prim(self, kind, iip=0, tme=0, fge=0, abe=0, fst=0):
        self.reg(0x00, kind | iip << 3 | tme << 4 | fge << 5 | abe << 6 | fst << 8)

    def rgbaq(self, r, g, b, a=0x80, q=1.0):
        self.reg(0x01, r | g << 8 | b << 16 | a << 24 | f32(q) << 32)

    def st(self, s, t):
        self.reg(0x02, f32(s) | f32(t) << 32)

    def uv(self, u, v):
        self.reg(0x03, int(round(u * 16)) | int(round(v * 16)) << 16)

    def fog(self, f):
        self.reg(0x0A, f << 56)

    def xyz(self, x, y, z=0):
        """A vertex at (x, y) pixels (1/16 steps) with a 32-bit Z."""
        self.reg(0x05, int(round(x * 16)) | int(round(y * 16)) << 16 | (z & 0xFFFFFFFF) << 32)

    def xyzf(self, x, y, z, f):
        self.reg(0x04, int(round(x * 16)) | int(round(y * 16)) << 16 | (z & 0xFFFFFF) << 32 | f << 56)

    def clear(self, rgba=0x00302010, z=0, zpsm=0):
        """The frame and the Z buffer to a colour and a depth, by a sprite."""
        self.test(zte=1, ztst=1)
        self.zbuf(zpsm, 0)
        self.prim(6)
        self.rgbaq(rgba & 255, rgba >> 8 & 255, rgba >> 16 & 255, rgba >> 24)
        self.xyz(0, 0, z)
        self.xyz(FB_W, FB_H, z)

    def upload(self, psm, bp, bw, x, y, w, h, words):
        self.reg(0x50, (bp | bw << 16 | psm << 24) << 32)
        self.reg(0x51, (x | y << 16) << 32)
        self.reg(0x52, w | h << 32)
        self.reg(0x53, 0)
        for i in range(0, len(words), 64):
            self.lines.append('image ' + ' '.join('%x' % v for v in words[i:i + 64]))

    def upload_pixels(self, psm, bp, bw, x, y, w, h, pixels):
        from pixel_pack import pack
        bpp = {0: 32, 1: 24, 2: 16, 10: 16, 19: 8, 20: 4, 27: 8, 36: 4, 44: 4, 48: 32, 49: 24, 50: 16, 58: 16}[psm]
        data = pack(bpp, pixels)
        self.upload(psm, bp, bw, x, y, w, h, list(struct.unpack('<%dI' % (len(data) // 4), data)))

    def tex0(self, tbp, tbw, psm, tw, th, tcc=1, tfx=1, cbp=0, cpsm=0, csm=0, csa=0, cld=1):
        self.reg(0x06, tbp | tbw << 14 | psm << 20 | tw << 26 | th << 30 | tcc << 34 | tfx << 35 | cbp << 37 |
                 cpsm << 51 | csm << 55 | csa << 56 | cld << 61)

    def tex1(self, lcm=0, mxl=0, mmag=0, mmin=0, l=0, k=0):
        self.reg(0x14, lcm | mxl << 2 | mmag << 5 | mmin << 6 | l << 19 | (k & 0xFFF) << 32)

    def clamp(self, wms=0, wmt=0, minu=0, maxu=0, minv=0, maxv=0):
        self.reg(0x08, wms | wmt << 2 | minu << 4 | maxu << 14 | minv << 24 | maxv << 34)

    def texa(self, ta0=0x80, aem=0, ta1=0x80):
        self.reg(0x3B, ta0 | aem << 15 | ta1 << 32)

    def texclut(self, cbw=0, cou=0, cov=0):
        self.reg(0x1C, cbw | cou << 6 | cov << 12)

    def miptbp(self, levels):
        """Levels 1-6 as (tbp, tbw) pairs."""
        levels = list(levels) + [(0, 0)] * (6 - len(levels))
        v1 = v2 = 0
        for i in range(3):
            v1 |= (levels[i][0] | levels[i][1] << 14) << (20 * i)
            v2 |= (levels[3 + i][0] | levels[3 + i][1] << 14) << (20 * i)
        self.reg(0x34, v1)
        self.reg(0x36, v2)

    def sprite_uv(self, x0, y0, x1, y1, u0, v0, u1, v1, z=0):
        self.uv(u0, v0)
        self.xyz(x0, y0, z)
        self.uv(u1, v1)
        self.xyz(x1, y1, z)

    def show(self):
        self.lines.append('frame')

    def text(self):
        return '\n'.join(self.lines) + '\n'


def replay_dump(replay, work, args, name):
    """Runs gs_replay with the arguments and returns the local memory it
    leaves; exits 77 when there is no Vulkan device, and fails on any
    validation report."""
    out = os.path.join(work, name)
    r = subprocess.run([replay, '--dump=' + out] + args, capture_output=True, text=True)
    if r.returncode == 3 and ('vkCreateInstance failed' in r.stderr or 'not found' in r.stderr or
                              ('no Vulkan 1.3 device' in r.stderr and 'candidate' not in r.stderr)):
        print('skipped: no Vulkan device (%s)' % r.stderr.strip().split('\n')[0])
        sys.exit(77)
    if r.returncode != 0:
        sys.exit('gs_replay %s failed (%d): %s' % (' '.join(args), r.returncode, r.stderr[-2000:]))
    report = r.stdout + r.stderr
    if 'Validation Error' in report or 'VUID-' in report:
        sys.exit('validation report from %s:\n%s' % (' '.join(args), report[-4000:]))
    return open(out, 'rb').read()
