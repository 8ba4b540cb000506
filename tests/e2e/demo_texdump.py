#!/usr/bin/env python3
"""Texture dump and pack settings on the real runner with the demo disc.

With LW_SW=1 either setting ends the boot with exit code 1 and its line,
and no folder is made. On the GPU renderer (lavapipe, validation layers) a
dump folder gets its index.tsv header and the run its summary line at exit;
a pack folder is listed and its budget checked: a budget that is not 1 to
4095 and a folder that cannot be read end the boot with their lines. Exit
77 when no Vulkan device exists (after the software runs).

usage: demo_texdump.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prepared import checker, prepare, run_headless  # noqa: E402

VK = {"VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
      "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation"}
HEADER = "image\tclut\tpsm\tw\th\tmax_alpha\ttex0\ttexa\tu0\tv0\tu1\tv1\n"


def main():
    runner, tool, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = tempfile.mkdtemp(prefix="zl_texdump_")
    data, _ = prepare(tool, top, disc)
    fails = []
    check = checker(fails)
    dumps, pack = os.path.join(top, "dumps"), os.path.join(top, "pack")
    for setting, line in (("LW_TEXTURE_DUMP", "texture dump: the GPU GS only (not with SW=1)"),
                          ("LW_TEXTURE_PACK", "texture pack: the GPU GS only (not with SW=1)")):
        code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "1", "LW_SHOT": "5", setting: dumps})
        check(code == 1, f"{setting} with LW_SW=1: exit {code}\n{out[-2000:]}")
        check(line in out.split("\n"), f"{setting} with LW_SW=1: no line {line!r}\n{out[-2000:]}")
        check(not os.path.exists(dumps), f"{setting} with LW_SW=1 made the folder")
    code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": "30", "LW_TEXTURE_DUMP": dumps,
                                                          **VK})
    if "vkCreateInstance failed" in out or "falling back" in out:
        print("skipped: no Vulkan device")
        sys.exit(1 if fails else 77)
    check(code == 0, f"dumps on the GPU renderer: exit {code}\n{out[-3000:]}")
    check("Validation Error" not in out and "VUID-" not in out, f"validation report\n{out[-3000:]}")
    check(os.path.exists(os.path.join(dumps, "index.tsv")) and
          open(os.path.join(dumps, "index.tsv")).read() == HEADER, "index.tsv is not the header alone")
    check("texdump: 0 files, 0 textures seen; binds skipped: 0 render target, 0 movie, 0 over 1024, 0 CLUT gone; "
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
    code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_SHOT": "30", "LW_TEXTURE_PACK": pack,
                                                          "LW_TEXTURE_PACK_MB": "16", **VK})
    check(code == 0, f"a pack on the GPU renderer: exit {code}\n{out[-3000:]}")
    check("Validation Error" not in out and "VUID-" not in out, f"validation report\n{out[-3000:]}")
    check(f"texpack: 0 files for 0 textures in {pack} (0 skipped), 16 MB" in out, f"no pack line\n{out[-2000:]}")
    check("texpack: 0 textures replaced, 0.0 of 16 MB; " in out, f"no pack summary\n{out[-2000:]}")
    sys.exit(1 if fails else 0)


main()
