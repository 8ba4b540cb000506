"""Texture packs for the tests: writes a pack folder for the textures a test
bound, and checks the pack buffer the run filled against a model of the
pack's decoding jobs written from their definition: header check at 1, 2,
4 or 8 times the covered rectangle, one scale per texture, decoding to 8-bit
RGBA, files laid over one another in listing order (over the game's own
texture, scaled up, when no file covers it whole), alpha brought to 0-128,
and eight box-filtered levels.

usage: texpack_model.py make <pack folder> <textures file>
       texpack_model.py check <pack folder> <textures file> <result file> <log file>

The textures file has a line per texture: index image-hash clut-hash psm w h
followed by the game's RGBA words; the result file the run's entries (index
pack_state pack_scale) and then the pack buffer's words from word 16.
"""
import os
import random
import re
import struct
import sys
import zlib


# ---------------------------------------------------------------------------
# PNG writing, in every colour type the tests use.
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(w, h, rows, ctype, depth=8, extra=b""):
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 0)) + extra +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def picture(w, h, seed):
    r = random.Random(seed)
    return [[(r.randrange(256), r.randrange(256), r.randrange(256), r.choice((0, 1, 2, 128, 200, 255)))
             for _ in range(w)] for _ in range(h)]


def encode(pic, kind):
    h, w = len(pic), len(pic[0])
    if kind == "rgba":
        return png(w, h, [bytes(c for p in row for c in p) for row in pic], 6)
    if kind == "rgb":
        return png(w, h, [bytes(c for p in row for c in p[:3]) for row in pic], 2)
    if kind == "gray":
        return png(w, h, [bytes(p[0] for p in row) for row in pic], 0)
    if kind == "rgba16":
        # Values that 16 bits hold exactly as v * 257, marked as sRGB so the
        # decoder keeps them as they are.
        return png(w, h, [b"".join(struct.pack(">HHHH", *(c * 257 for c in p)) for p in row) for row in pic], 6, 16,
                   chunk(b"sRGB", b"\0"))
    if kind == "palette":
        colours = sorted({p for row in pic for p in row})
        assert len(colours) <= 256
        at = {c: i for i, c in enumerate(colours)}
        plte = b"".join(bytes(c[:3]) for c in colours)
        trns = bytes(c[3] for c in colours)
        return png(w, h, [bytes(at[p] for p in row) for row in pic], 3, 8, chunk(b"PLTE", plte) + chunk(b"tRNS", trns))
    raise ValueError(kind)


def as_rgba(pic, kind):
    if kind == "rgb":
        return [[p[:3] + (255,) for p in row] for row in pic]
    if kind == "gray":
        return [[(p[0], p[0], p[0], 255) for p in row] for row in pic]
    return pic


def palette_picture(w, h, seed):
    r = random.Random(seed)
    colours = [(r.randrange(256), r.randrange(256), r.randrange(256), r.choice((0, 64, 255))) for _ in range(20)]
    return [[r.choice(colours) for _ in range(w)] for _ in range(h)]


def hexname(v):
    return "0" if v == 0 else "%016x" % v


def read_textures(path):
    out = []
    for line in open(path):
        f = line.split()
        if not f:
            continue
        out.append(dict(index=int(f[0]), image=int(f[1], 16), clut=int(f[2], 16), psm=int(f[3]), w=int(f[4]),
                        h=int(f[5]), rgba=[int(x) for x in f[6:]]))
    return out


# ---------------------------------------------------------------------------
# The folder: what each texture gets, by its place in the textures file.
def make(folder, textures):
    os.makedirs(folder, exist_ok=True)

    def name(t, w=None, h=None, patch=None, psm=None):
        n = "%s-%s-%02x-%dx%d" % (hexname(t["image"]), hexname(t["clut"]), t["psm"] if psm is None else psm,
                                  t["w"] if w is None else w, t["h"] if h is None else h)
        if patch:
            n += "@%d,%d,%dx%d" % patch
        return n + ".png"

    def put(n, data):
        with open(os.path.join(folder, n), "wb") as f:
            f.write(data)

    T = textures
    put(name(T[0]), encode(picture(T[0]["w"], T[0]["h"], 1), "rgba"))                # x1
    put(name(T[1]), encode(picture(T[1]["w"] * 2, T[1]["h"] * 2, 2), "rgb"))         # x2, RGB
    put(name(T[2]), encode(palette_picture(T[2]["w"] * 4, T[2]["h"] * 4, 3), "palette"))  # x4
    put(name(T[3]), encode(picture(T[3]["w"] * 8, T[3]["h"] * 8, 4), "gray"))        # x8
    # Two patches over the game's texture, scaled by 2.
    put(name(T[4], patch=(0, 0, 4, 4)), encode(picture(8, 8, 5), "rgba"))
    put(name(T[4], patch=(2, 2, 8, 4)), encode(picture(16, 8, 6), "rgba"))
    # A base at x2 and a patch at x1: the patch is at another scale.
    put(name(T[5]), encode(picture(T[5]["w"] * 2, T[5]["h"] * 2, 7), "rgba"))
    put(name(T[5], patch=(4, 4, 4, 4)), encode(picture(4, 4, 8), "rgba"))
    # A base whose image data is damaged, and a patch at its scale.
    good = encode(picture(T[6]["w"] * 2, T[6]["h"] * 2, 9), "rgba")
    idat = good.find(b"IDAT")
    damaged = good[:idat + 4] + bytes(b ^ 0x5A for b in good[idat + 4:idat + 40]) + good[idat + 40:]
    put(name(T[6]), damaged)
    put(name(T[6], patch=(8, 0, 8, 8)), encode(picture(16, 16, 10), "rgba"))
    put(name(T[7]), encode(picture(T[7]["w"], T[7]["h"], 11), "rgba")[:30])          # truncated
    put(name(T[8]), encode(picture(T[8]["w"] * 3, T[8]["h"] * 3, 12), "rgba"))       # x3
    put(name(T[9]), encode(picture(T[9]["w"], T[9]["h"], 13), "rgba16"))             # 16-bit
    put(name(T[10]), encode(picture(T[10]["w"], T[10]["h"], 14), "rgba") + bytes(3 << 20))  # too large
    put(name(T[11], w=T[11]["w"] * 2), encode(picture(T[11]["w"] * 2, T[11]["h"], 15), "rgba"))  # other size
    put(name(T[12]), encode(picture(T[12]["w"] * 8, T[12]["h"] * 8, 16), "rgba"))    # small texture at x8
    put(name(T[13]), encode(picture(T[13]["w"], T[13]["h"], 17), "rgba"))            # indexed, by its CLUT
    # Names off the grammar, and one of another format for T0's key.
    t = T[0]
    for bad in ("zz-0-00-16x16.png", "%s-0-00-65x32.png" % hexname(t["image"]),
                "%s-0-00-123456x32.png" % hexname(t["image"]), "%s-0-03-16x16.png" % hexname(t["image"]),
                "%s-0-00-16x16@12,0,8x8.png" % hexname(t["image"]), "%s-0-00-16x16@0,0,3x4.png" % hexname(t["image"]),
                "1-2-00.png", "%s-0-00-16X16.png" % hexname(t["image"])):
        put(bad, encode(picture(4, 4, 99), "rgba"))
    put(name(T[0], psm=2), encode(picture(T[0]["w"], T[0]["h"], 18), "rgba"))


# ---------------------------------------------------------------------------
# The model of a job.
def decode(data):
    """8-bit RGBA rows of a PNG of the kinds written above; None when it does
    not decode."""
    try:
        pos, idat, plte, trns = 8, b"", None, None
        while pos < len(data):
            n, kind = struct.unpack(">I4s", data[pos:pos + 8])
            body = data[pos + 8:pos + 8 + n]
            if len(body) != n or struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0] != zlib.crc32(kind + body):
                return None
            if kind == b"IHDR":
                w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            elif kind == b"PLTE":
                plte = body
            elif kind == b"tRNS":
                trns = body
            elif kind == b"IDAT":
                idat += body
            elif kind == b"IEND":
                break
            pos += 12 + n
        raw = zlib.decompress(idat)
    except (zlib.error, struct.error):
        return None
    chans = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    bpp = chans * depth // 8
    stride = w * bpp
    out, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        assert f == 0, "the writer above uses no filter"
        pix = []
        for x in range(w):
            s = line[x * bpp:(x + 1) * bpp]
            if depth == 16:
                s = bytes((((s[2 * i] << 8 | s[2 * i + 1]) * 255 + 32767) // 65535) for i in range(chans))
            if ctype == 6:
                pix.append(tuple(s))
            elif ctype == 2:
                pix.append(tuple(s) + (255,))
            elif ctype == 0:
                pix.append((s[0], s[0], s[0], 255))
            elif ctype == 4:
                pix.append((s[0], s[0], s[0], s[1]))
            else:
                i = s[0]
                a = trns[i] if trns is not None and i < len(trns) else 255
                pix.append(tuple(plte[3 * i:3 * i + 3]) + (a,))
        out.append(pix)
        prev = line
    return w, h, out


def word(p):
    return p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24


def png_scale(data, w, h):
    if len(data) < 33 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    pw, ph = struct.unpack(">II", data[16:24])
    for s in range(4):
        if (pw, ph) == (w << s, h << s):
            return s
    return None


def levels(W, H, s):
    return [(max(W >> k, 1) << s, max(H >> k, 1) << s) for k in range(8)]


def job(t, files):
    """files: (path, x, y, w, h) in order; returns (words, scale, messages)."""
    msgs, accepted, s = [], [], None
    for path, x, y, w, h in files:
        data = open(path, "rb").read()
        sc = png_scale(data, w, h)
        if sc is None:
            msgs.append(path + " is not a PNG 1, 2, 4 or 8 times its texture's size")
            continue
        if len(data) > 2 * (h << sc) * (1 + 8 * (w << sc)) + (1 << 20):
            msgs.append(path + " cannot be read")
            continue
        if accepted and sc != s:
            msgs.append(path + " is not at the scale of its texture's other files")
            continue
        s = sc
        accepted.append((path, x, y, w, h, data))
    if not accepted:
        return None, 0, msgs
    lv = levels(t["w"], t["h"], s)
    w0, h0 = lv[0]
    img = [0] * (w0 * h0)
    composed = False
    for path, x, y, w, h, data in accepted:
        d = decode(data)
        if d is None or d[0] != w << s or d[1] != h << s:
            msgs.append(path + " does not decode to an 8-bit RGB or RGBA image of its size")
            continue
        if not composed and (d[0], d[1]) != (w0, h0):
            for yy in range(h0):
                for xx in range(w0):
                    img[yy * w0 + xx] = t["rgba"][(yy >> s) * t["w"] + (xx >> s)]
        for yy in range(d[1]):
            for xx in range(d[0]):
                img[((y << s) + yy) * w0 + (x << s) + xx] = word(d[2][yy][xx])
        composed = True
    if not composed:
        return None, 0, msgs
    img = [(p & 0xFFFFFF) | ((p >> 24) * 128 + 127) // 255 << 24 for p in img]
    out, prev = list(img), img
    for k in range(1, 8):
        pw, ph = lv[k - 1]
        w, h = lv[k]
        rx, ry = pw // w, ph // h
        n = rx * ry
        cur = []
        for yy in range(h):
            for xx in range(w):
                v = 0
                for c in range(4):
                    total = sum((prev[(yy * ry + j) * pw + xx * rx + i] >> 8 * c) & 255
                                for j in range(ry) for i in range(rx))
                    v |= (total + n // 2) // n << 8 * c
                cur.append(v)
        out += cur
        prev = cur
    return out, s, msgs


NAME = re.compile(r"([0-9a-fA-F]{1,16})-([0-9a-fA-F]{1,16})-([0-9a-fA-F]{2})-([0-9]{1,5})x([0-9]{1,5})"
                  r"(?:@([0-9]{1,5}),([0-9]{1,5}),([0-9]{1,5})x([0-9]{1,5}))?\.png")
PSMS = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C}


def parse_name(n):
    m = NAME.fullmatch(n)
    if not m:
        return None
    psm, W, H = int(m[3], 16), int(m[4]), int(m[5])
    if psm not in PSMS or W not in POW2 or H not in POW2:
        return None
    patch = None
    if m[6] is not None:
        x, y, w, h = (int(m[i]) for i in range(6, 10))
        if w < 1 or h < 1 or x + w > W or y + h > H:
            return None
        patch = (x, y, w, h)
    return dict(image=int(m[1], 16), clut=int(m[2], 16), psm=psm, W=W, H=H, patch=patch)


POW2 = {1 << k for k in range(11)}


def check(folder, textures, result_path, log_path):
    # The folder as the pack set-up reads it: listing order, names parsed.
    names = {}
    for n in os.listdir(folder):
        if not n.endswith(".png") or not os.path.isfile(os.path.join(folder, n)):
            continue
        names.setdefault(n, None)
    by_key = {}
    for t in textures:
        by_key[(t["image"], t["clut"])] = t
    files_of = {}
    for n in os.listdir(folder):
        p = parse_name(n)
        if p is None or not os.path.isfile(os.path.join(folder, n)):
            continue
        key = (p["image"], p["clut"])
        rec = files_of.setdefault(key, {"psm": p["psm"], "w": p["W"], "h": p["H"], "base": None, "patches": []})
        if (rec["psm"], rec["w"], rec["h"]) != (p["psm"], p["W"], p["H"]):
            continue
        path = os.path.join(folder, n)
        if p["patch"]:
            rec["patches"].append((path,) + p["patch"])
        else:
            rec["base"] = (path, 0, 0, p["W"], p["H"])
    lines = open(result_path).read().split("\n")
    entries = {}
    buf = []
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] == "entry":
            entries[int(f[1])] = (int(f[2]), int(f[3]))
        elif f[0] == "words":
            buf = [int(x) for x in f[1:]]
    log = open(log_path).read()
    failures = 0
    used = 16
    # Jobs are taken in the order they were issued: the textures file's order
    # is the bind order.
    for t in textures:
        key = (t["image"], t["clut"])
        fo = files_of.get(key)
        state, scale = entries[t["index"]]
        if fo is None or (fo["psm"], fo["w"], fo["h"]) != (t["psm"], t["w"], t["h"]):
            if state != 1:
                print("texture", t["index"], "has no files but state", state)
                failures += 1
            continue
        files = ([fo["base"]] if fo["base"] else []) + fo["patches"]
        words, s, msgs = job(t, files)
        for m in msgs:
            if "texture pack: skipped " + m + "\n" not in log:
                print("missing line: texture pack: skipped", m)
                failures += 1
        if words is None:
            if state != 1:
                print("texture", t["index"], "made no image but state", state)
                failures += 1
            continue
        if state != used or scale != s:
            print("texture", t["index"], "at", state, "scale", scale, "want", used, s)
            failures += 1
        got = buf[used - 16:used - 16 + len(words)]
        if got != words:
            bad = next(i for i in range(min(len(got), len(words))) if got[i] != words[i]) if got else 0
            print("texture", t["index"], "words differ from", bad, "of", len(words),
                  "%08x want %08x" % (got[bad] if bad < len(got) else 0, words[bad]))
            failures += 1
        used += len(words)
    if len(buf) != used - 16:
        print("buffer holds", len(buf), "words, the model", used - 16)
        failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], read_textures(sys.argv[3]))
    else:
        check(sys.argv[2], read_textures(sys.argv[3]), sys.argv[4], sys.argv[5])
