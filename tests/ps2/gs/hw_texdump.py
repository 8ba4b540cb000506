#!/usr/bin/env python3
"""Texture dumps on the GPU renderer: a call list uploads and draws a CT32
texture, uploads other texels over it and draws it again, draws a T8
texture through a CT32 CLUT and a T4 texture through a CT16 CLUT (both
loaded CSM1 from their buffers), and samples pages it has just drawn into.
gs_replay replays it through the GPU renderer with --texdump; the folder
must hold one PNG (and one index.tsv row) for each texture as uploaded and
nothing for the drawn one, which texdump_check.py reads against the
texels and CLUT entries written here.

  hw_texdump.py <gs_replay> <work dir>
"""
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gs_calls import Calls, TEX_PAGE  # noqa: E402

replay, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
rng = random.Random(49)
TEX_BP, CLUT_BP, RT_BP = TEX_PAGE * 32, 360 * 32, 400 * 32
TEXA = 0x80 | 0x80 << 32


def csm1_place(i, entries):
    """Where CLUT entry i sits in a CSM1 CLUT buffer: 8 x 2 for 16 entries,
    16 x 16 with the published column interleave for 256."""
    if entries == 16:
        return i & 7, i >> 3
    return (i & 7) | (i & 0x10) >> 1, (i >> 5) << 1 | (i >> 3) & 1


c = Calls()
c.setup()
c.texa()
c.tex1()
c.clamp()
cases = []


def draw(psm, w, h, tw, th, bp, bw, **clut):
    tex0 = bp | bw << 14 | psm << 20 | tw << 26 | th << 30 | 1 << 34 | 1 << 35
    if clut:
        tex0 |= clut["cbp"] << 37 | clut["cpsm"] << 51 | 1 << 61
    c.reg(0x06, tex0)
    c.prim(6, tme=1, fst=1)
    c.sprite_uv(0, 0, w, h, 0, 0, w, h)
    c.show()
    return tex0


def case(psm, w, h, tex0, texels, cpsm=0, clut=None):
    cases.append("case %d %d %d %d 0 128 128 0 %d %d" % (psm, w, h, cpsm, tex0, TEXA))
    cases.append("texels " + " ".join(map(str, texels)))
    cases.append("clut " + " ".join(map(str, clut or [])))


# A CT32 texture, then other texels in the same place: two textures.
for _ in range(2):
    texels = [rng.getrandbits(32) for _ in range(64 * 64)]
    c.upload(0, TEX_BP, 1, 0, 0, 64, 64, texels)
    case(0, 64, 64, draw(0, 64, 64, 6, 6, TEX_BP, 1), texels)
# Palette textures through CLUTs loaded from their buffers.
for psm, cpsm, entries in ((19, 0, 256), (20, 2, 16)):
    bits = 8 if psm == 19 else 4
    texels = [rng.getrandbits(bits) for _ in range(32 * 32)]
    c.upload_pixels(psm, TEX_BP + 64, 2, 0, 0, 32, 32, texels)
    clut = [rng.getrandbits(32 if cpsm == 0 else 16) for _ in range(entries)]
    side = (16, 16) if entries == 256 else (8, 2)
    buf = [0] * (side[0] * side[1])
    for i, e in enumerate(clut):
        x, y = csm1_place(i, entries)
        buf[y * side[0] + x] = e
    c.upload_pixels(cpsm, CLUT_BP, 1, 0, 0, side[0], side[1], buf)
    case(psm, 32, 32, draw(psm, 32, 32, 5, 5, TEX_BP + 64, 2, cbp=CLUT_BP, cpsm=cpsm), texels, cpsm, clut)
# A texture the GPU drew: its pages are a render target and not dumped.
c.frame(0, fbp=RT_BP // 32, fbw=1)
c.prim(6)
c.rgbaq(10, 200, 30)
c.xyz(0, 0)
c.xyz(64, 64)
c.frame()
draw(0, 64, 64, 6, 6, RT_BP, 1)

calls = os.path.join(work, "texdump.txt")
open(calls, "w").write(c.text())
open(os.path.join(work, "cases.txt"), "w").write("\n".join(cases) + "\n")
dumps = os.path.join(work, "dumps")
r = subprocess.run([replay, "--vulkan=1", "--texdump=" + dumps, calls], capture_output=True, text=True)
if r.returncode == 3 and ("vkCreateInstance failed" in r.stderr or "not found" in r.stderr or
                          ("no Vulkan 1.3 device" in r.stderr and "candidate" not in r.stderr)):
    print("skipped: no Vulkan device")
    sys.exit(77)
report = r.stdout + r.stderr
if r.returncode != 0 or "Validation Error" in report or "VUID-" in report:
    sys.exit("gs_replay --texdump failed (%d):\n%s" % (r.returncode, report[-3000:]))
summary = "texdump: 4 files, 4 textures seen; binds skipped: 1 render target, 0 movie, 0 over 1024, 0 CLUT gone"
if summary not in report:
    sys.exit("no line %r in\n%s" % (summary, report[-3000:]))
sys.exit(subprocess.run([sys.executable, os.path.join(HERE, "texdump_check.py"), dumps,
                         os.path.join(work, "cases.txt")]).returncode)
