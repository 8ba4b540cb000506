#!/usr/bin/env python3
"""The demo disc's picture, as the real runner shows it, against a model.

Zandolin2Prepare prepares the demo disc; Zandolin2Runner runs it headless
and writes the picture of vertical blank 30 (LW_SHOT), once with the
software renderer and once with the GPU renderer on lavapipe (left out
where no Vulkan device exists). ffmpeg reads the pictures. The model draws what the demo program sends, from the hardware's
published rules rather than from the renderer's code: pixels are sampled at
their integer positions, triangles cover a pixel on an edge only when the
edge is a top or a left one, sprites cover min <= x < max, the textured quad
maps three pixels to a texel. Sprites, flat triangles and the texture's
interiors must match exactly, Gouraud colours within 1; texel borders,
where rounding may pick either texel, are left out. The triangle that VU1
transforms moves one pixel a frame, so the model draws it for each frame
near the shot and keeps the one that matches best; it must then match as
exactly as the others.

usage: demo_picture.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
from fractions import Fraction as F
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

W, H = 640, 448
SHOT = 30


def covers(tri, x, y):
    """Whether the triangle covers the sample point (x, y) under the
    top-left rule (y grows downwards)."""
    for i in range(3):
        p, q, r = tri[i], tri[(i + 1) % 3], tri[(i + 2) % 3]

        def side(px, py):
            return (q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])

        inside = side(*r)
        e = side(x, y)
        if inside < 0:
            e = -e
        if e < 0:
            return False
        if e == 0:
            dx, dy = q[0] - p[0], q[1] - p[1]
            if dy == 0:  # horizontal: a top edge when the interior lies below
                if not r[1] > p[1]:
                    return False
            else:  # a left edge when the interior lies to its right
                # x of the edge at the row of the opposite vertex
                ex = p[0] + dx * F(r[1] - p[1]) / dy
                if not r[0] > ex:
                    return False
    return True


def barycentric(tri, x, y):
    (x0, y0), (x1, y1), (x2, y2) = tri
    d = F((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0))
    w1 = ((x - x0) * (y2 - y0) - (x2 - x0) * (y - y0)) / d
    w2 = ((x1 - x0) * (y - y0) - (x - x0) * (y1 - y0)) / d
    return 1 - w1 - w2, w1, w2


def texel(tx, ty):
    if ((tx >> 3) ^ (ty >> 3)) & 1:
        return (0xF0, 0xC0, 0x20)
    return (tx * 8, ty * 8, 0x40)


def vu1_triangle(frame):
    """The triangle VU1 sends for a frame: the vertices scaled and moved as
    the demo's micro program does (exact in binary32), then FTOI4's
    truncation to sixteenths of a pixel; Gouraud corner colours."""
    scale = F(3, 4) + F(frame % 64, 128)
    x0 = 60 + frame % 260
    verts = [(0, -40), (35, 20), (-35, 20)]
    tri = [(F(math.floor((vx * scale + x0) * 16), 16), F(math.floor((vy * scale + 390) * 16), 16))
           for vx, vy in verts]
    return tri, [(0xFF, 0x40, 0x40), (0x40, 0xFF, 0x40), (0x40, 0x40, 0xFF)]


def fill(pic, t, colour_at):
    """Sets every pixel the triangle covers to colour_at(x, y)."""
    xs = [v[0] for v in t]
    ys = [v[1] for v in t]
    for y in range(math.floor(min(ys)), math.ceil(max(ys)) + 1):
        for x in range(math.floor(min(xs)), math.ceil(max(xs)) + 1):
            if covers(t, x, y):
                pic[y][x] = colour_at(x, y)


_base = None


def model(vu1_frame):
    """Per pixel: (expected colour, tolerance), or None where no check is made."""
    global _base
    if _base is None:
        _base = still_model()
    pic = [row[:] for row in _base]
    t, corners = vu1_triangle(vu1_frame)

    def shaded(x, y):
        w = barycentric(t, x, y)
        return (tuple(int(sum(w[i] * corners[i][c] for i in range(3))) for c in range(3)), 1)

    fill(pic, t, shaded)
    return pic


def still_model():
    """What the demo draws through the GIF's DMA channel, the same each frame."""
    pic = [[((0, 0, 0), 0)] * W for _ in range(H)]

    def tri(t, colour_at):
        fill(pic, t, colour_at)

    tri([(60, 60), (260, 80), (120, 220)], lambda x, y: ((230, 50, 40), 0))
    g = [(340, 60), (600, 120), (400, 240)]
    corners = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]

    def gouraud(x, y):
        w = barycentric(g, x, y)
        return (tuple(int(sum(w[i] * corners[i][c] for i in range(3))) for c in range(3)), 1)

    tri(g, gouraud)
    for i, c in enumerate([(250, 220, 40), (40, 220, 230), (220, 60, 220)]):
        for y in range(280, 340):
            for x in range(60 + 100 * i, 140 + 100 * i):
                pic[y][x] = (c, 0)

    def textured(x, y):
        if (x - 380) % 3 == 0 or (y - 260) % 3 == 0:
            return None
        return (texel(((x - 380) // 3) % 32, ((y - 260) // 3) % 32), 0)

    a, b, c, d = (380, 260), (572, 260), (380, 404), (572, 404)
    tri([a, b, c], textured)
    tri([b, c, d], textured)
    scene(pic)
    # The pattern that an IMAGE transfer puts at (16, 416), and its copy at
    # (96, 416), after the drawing.
    for y in range(32):
        for x in range(32):
            p = xfer_pixel(x, y)
            for x0 in (16, 96):
                pic[416 + y][x0 + x] = ((p & 0xFF, p >> 8 & 0xFF, p >> 16 & 0xFF), 0)
    return pic


def rgb(c):
    """A 0xBBGGRR colour as (red, green, blue)."""
    return (c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF)


def scene(pic):
    """The row of small drawings across the top (the demo's scene block).
    Its textured sprites map a texel to 4 pixels (8-texel textures) or 2
    (16-texel ones) and start half a pixel's step past a texel edge, so
    every sample lies inside a texel; the line's end pixels are left out."""
    def t8(x, y):
        return (x * 7 + y * 13 + 5) & 0xFF

    def clut8(p, rnd):
        return ((p * 3 + rnd * 80) & 0xFF) | (255 - p) << 8 | (p * 5 & 0xFF) << 16

    def swap34(i):
        return (i & ~24) | (i & 8) << 1 | (i & 16) >> 1

    def tex_tile(x0, texels, colour_of):
        step = 32 // texels
        for j in range(32):
            for k in range(32):
                pic[12 + j][x0 + k] = (rgb(colour_of(k // step, j // step)), 0)

    # T8 through 256 CSM1 entries (bits 3 and 4 of the index swapped), then
    # after new entries are uploaded and loaded again.
    for x0, rnd in ((8, 0), (48, 1)):
        tex_tile(x0, 8, lambda tx, ty, rnd=rnd: clut8(swap34(t8(tx, ty)), rnd))
    tex_tile(88, 8, lambda tx, ty: ((tx + 2 * ty) & 15) * 16 | (240 - ((tx + 2 * ty) & 15) * 8) << 8 | 0x60 << 16)
    tex_tile(128, 16, lambda tx, ty: 0x30D040)  # level 1 of the mipmap
    # (Cs - Cd) x As >> 7 + Cd, As = 0x40, clamped.
    for y in range(12, 36):
        for x in range(168, 192):
            pic[y][x] = (rgb(0x20A0F0), 0)
    for y in range(20, 44):
        for x in range(180, 204):
            cd = pic[y][x][0]
            pic[y][x] = (tuple(max(0, min(255, ((s - d) * 0x40 >> 7) + d)) for s, d in zip(rgb(0xF04010), cd)), 0)
    near = [(216, 10), (256, 14), (222, 48)]
    far = [(232, 6), (260, 46), (212, 38)]
    for y in range(4, 54):
        for x in range(210, 264):
            pic[y][x] = (rgb(0xE0C020), 0) if covers(near, x, y) else (rgb(0x4020C0), 0) if covers(far, x, y) \
                else ((0, 0, 0), 0)
    f = 0x60
    fogged = tuple((f * c + (255 - f) * g) >> 8 for c, g in zip(rgb(0x3264C8), rgb(0xF02814)))
    for y in range(12, 44):
        for x in range(268, 300):
            pic[y][x] = (fogged, 0)
    pic[28][310] = ((255, 255, 255), 0)
    for x in range(320, 361):
        pic[28][x] = (rgb(0x40FF80), 0) if 320 < x < 359 else None
    tex_tile(372, 16, lambda tx, ty: 0xA03070 if tx < 8 and ty < 8 else 0x60E0A0)


def xfer_pixel(x, y):
    """The demo's transfer pattern, a CT32 word (red in the low byte)."""
    return 0xFF000000 | (x * 4) << 16 | (y * 8) << 8 | ((x ^ y) * 5 & 0xFF)


def main():
    runner, prepare, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_picture_")
    data = os.path.join(top, "data")
    p = subprocess.run([prepare, "--data", data, "--disc", disc], cwd=top, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    if p.returncode != 0:
        print(f"FAIL: Zandolin2Prepare exited {p.returncode}\n{p.stderr.decode(errors='replace')}")
        sys.exit(1)
    renderers = (("software", {"LW_SW": "1"}),
                 ("GPU", {"LW_SW": "0", "VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"}))
    failed = False
    for name, settings in renderers:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
               "LW_HEADLESS": "1", "LW_SHOT": str(SHOT), **settings}
        p = subprocess.run([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        err = p.stderr.decode(errors="replace")
        if name == "GPU" and "gs: GPU renderer" not in err:
            print("no Vulkan device: the GPU renderer's picture is left out")
            continue
        shot = os.path.join(top, f"shot_{SHOT}.ppm")
        if p.returncode != 0 or not os.path.exists(shot):
            print(f"FAIL: the runner ({name}) exited {p.returncode} without {shot}\n{err}")
            sys.exit(1)
        r = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                           capture_output=True, check=True)
        os.rename(shot, os.path.join(top, f"shot_{name}.ppm"))
        failed = not compare(name, r.stdout, top) or failed
    if failed:
        sys.exit(1)


def compare(name, raw, top):
    """The picture against the model; prints the outcome."""
    if len(raw) != W * H * 3:
        print(f"FAIL: the {name} picture has {len(raw)} bytes, not {W} x {H} x 3")
        return False

    def differences(want, rows):
        bad, checked = [], 0
        for y in rows:
            for x in range(W):
                m = want[y][x]
                if m is None:
                    continue
                checked += 1
                got = tuple(raw[3 * (y * W + x): 3 * (y * W + x) + 3])
                colour, tol = m
                if any(abs(got[c] - colour[c]) > tol for c in range(3)):
                    bad.append(f"({x},{y}) {got} where {colour} (within {tol})")
        return bad, checked

    # The frame is chosen on the rows VU1's triangle can reach, then the
    # whole picture is compared with that frame's model.
    band = range(340, 420)
    frame = min(range(SHOT - 4, SHOT + 3), key=lambda f: len(differences(model(f), band)[0]))
    bad, checked = differences(model(frame), range(H))
    if bad:
        print(f"FAIL: {name}: {len(bad)} of {checked} pixels differ, VU1's triangle of frame {frame} at best "
              f"(picture in {top}):\n  " + "\n  ".join(bad[:20]))
        return False
    print(f"ok: {name}: {checked} pixels as the model draws them, VU1's triangle of frame {frame}")
    return True

if __name__ == "__main__":
    main()
