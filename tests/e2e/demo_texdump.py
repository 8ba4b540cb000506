#!/usr/bin/env python3
"""Texture dump and pack settings on the real runner with the demo disc.

With LW_SW=1 either setting ends the boot with exit code 1 and its line,
and no folder is made. On the GPU renderer (lavapipe, validation layers)
the demo's checkerboard texture is dumped: its name is the XXH3 of its
texel stream (xxhsum), its pixels those the demo computes, and index.tsv
holds one row for it, after which come the four textures of the demo's row
of small drawings. A pack folder is listed and its budget checked: a
budget that is not 1 to 4095 and a folder that cannot be read end the boot
with their lines. The dumped file as a pack leaves the picture as it was;
the same name at twice the size with red and blue swapped swaps them in
the textured quad and nowhere else. Exit 77 when no Vulkan device exists
(after the software runs).

usage: demo_texdump.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ps2", "gs"))
from prepared import begin, end, run_headless  # noqa: E402
from texdump_check import hexname, read_png, texel_stream, xxh3  # noqa: E402

VK = {"VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
      "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation"}
HEADER = "image\tclut\tpsm\tw\th\tmax_alpha\ttex0\ttexa\tu0\tv0\tu1\tv1\n"
# The demo's texture (demo.c): 32 x 32 CT32 at block 8192, width 64, decal,
# drawn as a quad over x 380-571, y 260-403 of the 640 x 448 picture.
TEX0 = 8192 | 1 << 14 | 5 << 26 | 5 << 30 | 1 << 34 | 1 << 35
QUAD = (380, 260, 572, 404)
SHOT = 30


def checkerboard():
    return [0xFF20C0F0 if ((x >> 3) ^ (y >> 3)) & 1 else 0xFF400000 | (y * 8) << 8 | (x * 8)
            for y in range(32) for x in range(32)]


def write_png(path, w, h, rgba):
    """An 8-bit RGBA PNG of the given bytes, rows unfiltered."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def shot_rgb(path):
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, check=True)
    return r.stdout


def main():
    runner, _, disc, top, data, fails, check = begin("zl_texdump_")
    dumps, pack = os.path.join(top, "dumps"), os.path.join(top, "pack")
    for setting, line in (("LW_TEXTURE_DUMP", "texture dump: the GPU GS only (not with SW=1)"),
                          ("LW_TEXTURE_PACK", "texture pack: the GPU GS only (not with SW=1)")):
        code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "1", "LW_SHOT": "5", setting: dumps})
        check(code == 1, f"{setting} with LW_SW=1: exit {code}\n{out[-2000:]}")
        check(line in out.split("\n"), f"{setting} with LW_SW=1: no line {line!r}\n{out[-2000:]}")
        check(not os.path.exists(dumps), f"{setting} with LW_SW=1 made the folder")
    code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": str(SHOT),
                                                          "LW_TEXTURE_DUMP": dumps, **VK})
    if "vkCreateInstance failed" in out or "falling back" in out:
        end(fails)
        print("skipped: no Vulkan device")
        sys.exit(77)
    check(code == 0, f"dumps on the GPU renderer: exit {code}\n{out[-3000:]}")
    check("Validation Error" not in out and "VUID-" not in out, f"validation report\n{out[-3000:]}")
    plain = shot_rgb(os.path.join(top, f"shot_{SHOT}.ppm"))
    texels = checkerboard()
    name = "%s-0-00-32x32.png" % hexname(xxh3(texel_stream(0, 32, 32, texels)))
    path = os.path.join(dumps, name)
    listed = sorted(os.listdir(dumps)) if os.path.isdir(dumps) else []
    # Besides the checkerboard, the four textures of the demo's row of small
    # drawings: the T8 one through each of its two CLUTs, the T4 one and the
    # mipmap's first level (its render target is not dumped).
    scene = sorted(f.split("-", 2)[2] for f in listed if f not in ("index.tsv", name))
    check(name in listed and "index.tsv" in listed and scene == ["00-16x16.png", "13-8x8.png", "13-8x8.png",
                                                                 "14-8x8.png"],
          f"dump folder {listed}, want {name}, index.tsv and the scene row's four")
    index = open(os.path.join(dumps, "index.tsv")).read() if "index.tsv" in listed else ""
    row = "\t".join([name.split("-")[0], "0", "00", "32", "32", "255", "%016x" % TEX0, "%016x" % 0,
                     "0", "0", "32", "32"]) + "\n"
    check(index.startswith(HEADER + row) and index.count("\n") == 6,
          f"index.tsv {index!r}, want the header, {row!r} and the scene row's four")
    if name in listed:
        check(subprocess.run(["pngcheck", "-q", path]).returncode == 0, f"pngcheck refuses {name}")
        w, h, px = read_png(path)
        want = b"".join(bytes([t & 255, t >> 8 & 255, t >> 16 & 255, 255]) for t in texels)
        check((w, h, px) == (32, 32, want), f"{name}: pixels are not the demo's texture")
    # The scene row samples its render target once a frame.
    check("texdump: 5 files, 5 textures seen; binds skipped: 27 render target, 0 movie, 0 over 1024, 0 CLUT gone; "
          "worst vblank " in out, f"no dump summary\n{out[-2000:]}")
    os.makedirs(pack)
    for mb, line in (("0", "texture pack: LW_TEXTURE_PACK_MB must be 1..4095 (MB), not 0"),
                     ("12MB", "texture pack: LW_TEXTURE_PACK_MB must be 1..4095 (MB), not 12MB")):
        code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": "5", "LW_TEXTURE_PACK": pack,
                                                              "LW_TEXTURE_PACK_MB": mb, **VK})
        check(code == 1, f"LW_TEXTURE_PACK_MB={mb}: exit {code}\n{out[-2000:]}")
        check(line in out.split("\n"), f"LW_TEXTURE_PACK_MB={mb}: no line {line!r}\n{out[-2000:]}")
    missing = os.path.join(top, "no_pack")
    code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": "5", "LW_TEXTURE_PACK": missing,
                                                          **VK})
    check(code == 1 and f"texture pack: cannot read {missing} No such file or directory" in out,
          f"a missing pack folder: exit {code}\n{out[-2000:]}")
    code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": "5", "LW_TEXTURE_PACK": pack,
                                                          "LW_TEXTURE_PACK_MB": "16", **VK})
    check(code == 0, f"an empty pack on the GPU renderer: exit {code}\n{out[-3000:]}")
    check(f"texpack: 0 files for 0 textures in {pack} (0 skipped), 16 MB" in out, f"no pack line\n{out[-2000:]}")
    check("texpack: 0 textures replaced, 0.0 of 16 MB; " in out, f"no pack summary\n{out[-2000:]}")
    # The dump as a pack, then twice its size with red and blue swapped.
    swapped = b"".join(bytes([t >> 16 & 255, t >> 8 & 255, t & 255, 255]) for t in texels)
    big = b"".join(swapped[4 * ((y // 2) * 32 + x // 2):4 * ((y // 2) * 32 + x // 2) + 4]
                   for y in range(64) for x in range(64))
    for label, files in (("same", None), ("swapped", big)):
        shutil.rmtree(pack)
        os.makedirs(pack)
        if files is None:
            if name in listed:
                shutil.copy(path, os.path.join(pack, name))
        else:
            write_png(os.path.join(pack, name), 64, 64, files)
        code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": str(SHOT),
                                                              "LW_TEXTURE_PACK": pack, "LW_TEXTURE_PACK_MB": "16",
                                                              **VK})
        check(code == 0, f"pack {label}: exit {code}\n{out[-3000:]}")
        check("Validation Error" not in out and "VUID-" not in out, f"pack {label}: validation report\n{out[-3000:]}")
        check(f"texpack: 1 files for 1 textures in {pack} (0 skipped), 16 MB" in out,
              f"pack {label}: no pack line\n{out[-2000:]}")
        check("texpack: 1 textures replaced, " in out, f"pack {label}: not replaced\n{out[-2000:]}")
        got = shot_rgb(os.path.join(top, f"shot_{SHOT}.ppm"))
        want = bytearray(plain)
        if files is not None:
            x0, y0, x1, y1 = QUAD
            for y in range(y0, y1):
                for x in range(x0, x1):
                    i = 3 * (y * 640 + x)
                    want[i], want[i + 2] = plain[i + 2], plain[i]
        bad = [i // 3 for i in range(0, len(want), 3) if got[i:i + 3] != want[i:i + 3]] if len(got) == len(want) else [0]
        check(not bad, f"pack {label}: {len(bad)} pixels off the model, first at "
                       f"{(bad[0] % 640, bad[0] // 640) if bad else None}")
    end(fails)


main()
