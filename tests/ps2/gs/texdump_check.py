"""Checks a texture dump folder against the textures a test bound.

Written from the dump format's definition: the PNG name is the XXH3-64 of
the texture's texel stream and of its CLUT entries (computed here by
xxhsum -H3), the PNG holds 8-bit RGBA with the GS alpha doubled, and
index.tsv has one header and one row per PNG. PNGs are read with zlib and
struct and checked by pngcheck.

usage: texdump_check.py <dump folder> <cases file>
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

BPP = {0: 32, 1: 24, 2: 16, 10: 16, 19: 8, 20: 4, 27: 8, 36: 4, 44: 4, 48: 32, 49: 24, 50: 16, 58: 16}


def xxh3(data):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        name = f.name
    try:
        out = subprocess.run(["xxhsum", "-H3", name], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(name)
    # "XXH3 (name) = hex" in the BSD form, "XXH3_hex  name" or "hex  name"
    # in the others.
    words = out.split()
    word = words[-1] if "=" in words else words[0]
    return int(word.split("_")[-1], 16)


def hexname(h):
    return "0" if h == 0 else "%016x" % h


def texel_stream(psm, w, h, texels):
    out = bytearray(struct.pack("<III", psm, w, h))
    bpp = BPP[psm]
    for y in range(h):
        for x in range(w):
            t = texels[y * w + x]
            if bpp == 4:
                if x & 1:
                    out[-1] |= (t << 4) & 0xFF
                else:
                    out.append(t & 15)
            else:
                out += (t & 0xFFFFFFFF).to_bytes(4, "little")[: bpp // 8]
    return bytes(out)


def expand16(d, ta0, ta1, aem):
    r, g, b = (d & 31) << 3, ((d >> 5) & 31) << 3, ((d >> 10) & 31) << 3
    if d & 0x8000:
        a = ta1
    elif (d & 0x7FFF) or not aem:
        a = ta0
    else:
        a = 0
    return r | g << 8 | b << 16 | a << 24


def colour(c, t):
    psm, cpsm, csa, ta0, ta1, aem, clut = c["psm"], c["cpsm"], c["csa"], c["ta0"], c["ta1"], c["aem"], c["clut"]
    if psm in (0, 48):
        return t
    if psm in (1, 49):
        return 0 if aem and (t & 0xFFFFFF) == 0 else (t & 0xFFFFFF) | ta0 << 24
    if psm in (2, 10, 50, 58):
        return expand16(t & 0xFFFF, ta0, ta1, aem)
    e = clut[(t + csa * 16) % 512]
    return expand16(e & 0xFFFF, ta0, ta1, aem) if cpsm else e


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, w = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype == 6, (path, depth, ctype)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 4
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, b"".join(rows)


def read_cases(path):
    cases, cur = [], None
    for line in open(path):
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "case":
            v = [int(x) for x in parts[1:]]
            cur = dict(psm=v[0], w=v[1], h=v[2], cpsm=v[3], csa=v[4], ta0=v[5], ta1=v[6], aem=v[7], tex0=v[8],
                       texa=v[9])
            cases.append(cur)
        elif parts[0] == "texels":
            cur["texels"] = [int(x) for x in parts[1:]]
        elif parts[0] == "clut":
            row = [int(x) for x in parts[1:]]
            clut = [0] * 512
            count = 256 if cur["psm"] in (19, 27) else 16
            # The row is loaded with CSM2 from its start: entry i of the load
            # lands at CSA x 16 + i.
            for i in range(min(count, len(row))):
                clut[(cur["csa"] * 16 + i) % 512] = row[i]
            cur["clut"], cur["count"] = clut, count
    return cases


def main():
    folder, cases_path = sys.argv[1], sys.argv[2]
    cases = read_cases(cases_path)
    failures = 0
    names = {}
    for c in cases:
        ih = xxh3(texel_stream(c["psm"], c["w"], c["h"], c["texels"]))
        ch = 0
        if BPP[c["psm"]] <= 8:
            size = 2 if c["cpsm"] in (2, 10) else 4
            entries = b"".join((c["clut"][(c["csa"] * 16 + k) % 512] & 0xFFFFFFFF).to_bytes(4, "little")[:size]
                               for k in range(c["count"]))
            ch = xxh3(entries)
        name = "%s-%s-%02x-%dx%d.png" % (hexname(ih), hexname(ch), c["psm"], c["w"], c["h"])
        names[name] = c
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            print("missing", name)
            failures += 1
            continue
        if subprocess.run(["pngcheck", "-q", path]).returncode != 0:
            print("pngcheck refuses", name)
            failures += 1
        w, h, px = read_png(path)
        maxa = 0
        for i, t in enumerate(c["texels"]):
            col = colour(c, t)
            a = col >> 24
            maxa = max(maxa, a)
            want = bytes([col & 255, (col >> 8) & 255, (col >> 16) & 255, min(2 * a, 255)])
            if px[4 * i:4 * i + 4] != want:
                print("pixel", i, "of", name, px[4 * i:4 * i + 4].hex(), "want", want.hex())
                failures += 1
                break
        c["max_alpha"] = maxa
    lines = open(os.path.join(folder, "index.tsv")).read().split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    if lines[0] != "image\tclut\tpsm\tw\th\tmax_alpha\ttex0\ttexa\tu0\tv0\tu1\tv1":
        print("bad header", lines[0])
        failures += 1
    rows = {}
    for line in lines[1:]:
        f = line.split("\t")
        name = "%s-%s-%s-%sx%s.png" % tuple(f[:5])
        rows[name] = rows.get(name, 0) + 1
        c = names.get(name)
        if c is None:
            continue
        want = [hexname(0)] * 0
        want = ["%02x" % c["psm"], str(c["w"]), str(c["h"]), str(c["max_alpha"]), "%016x" % c["tex0"],
                "%016x" % c["texa"], "0", "0", str(c["w"]), str(c["h"])]
        if f[2:] != want:
            print("row of", name, f[2:], "want", want)
            failures += 1
    pngs = [n for n in os.listdir(folder) if n.endswith(".png")]
    for n in pngs:
        if rows.get(n, 0) != 1:
            print(n, "has", rows.get(n, 0), "rows")
            failures += 1
    for n in rows:
        if n not in pngs:
            print("row without a file:", n)
            failures += 1
    if set(pngs) != set(names):
        print("files", sorted(set(pngs) ^ set(names)), "not as bound")
        failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
