#!/usr/bin/env python3
"""Builds the tests' fixture mods against the built demo program.

Reads the demo's symbols (mipsel-linux-gnu-nm) and the first four words of
each hooked function from its ELF file, takes the program id (the low 32
bits of the XXH3-64 of the file, from xxhsum -H3), writes them as
demo_syms.h, compiles mods a, b and c and lays out:

  <out>/set/<mod>/mod.tsv, mod.elf    the mods folder, settings at defaults
  <out>/set_settings/...              the same mods with a settings.tsv
  <out>/hooks.txt                     the hooked addresses, for the generator

usage: build_mods.py <demo.elf> <mods source folder> <out folder>
"""
import os
import shutil
import struct
import subprocess
import sys

FLAGS = ["-march=r5900", "-mabi=eabi", "-mlong32", "-msingle-float", "-O2", "-nostdlib", "-ffreestanding",
         "-static", "-fno-pic", "-mno-abicalls", "-G0", "-Wall", "-Werror", "-Wl,--build-id=none"]
SYMBOLS = ["mods_score", "mods_bonus", "mods_spare", "mods_trail_add", "mods_setting_seen"]
HOOKED = ["mods_score", "mods_bonus", "mods_spare"]
# Each mod at its own place in the mod region: images may not overlap.
BASES = {"a": 0x0E000000, "b": 0x0E010000, "c": 0x0E020000}


def segments(elf):
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    out = []
    for i in range(phnum):
        p_type, off, vaddr, _, filesz = struct.unpack_from("<IIIII", elf, phoff + i * phentsize)
        if p_type == 1:
            out.append((vaddr, off, filesz))
    return out


def words(elf, address, n):
    for vaddr, off, filesz in segments(elf):
        if vaddr <= address and address + 4 * n <= vaddr + filesz:
            at = off + address - vaddr
            return struct.unpack_from("<%dI" % n, elf, at)
    raise SystemExit(f"build_mods: {address:08x} is not in the demo's file bytes")


def main():
    demo, src, out = (os.path.abspath(a) for a in sys.argv[1:4])
    elf = open(demo, "rb").read()
    nm = subprocess.run(["mipsel-linux-gnu-nm", demo], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    hsum = subprocess.run(["xxhsum", "-H3", demo], check=True, capture_output=True, text=True).stdout
    program = int(hsum.strip().split()[-1], 16) & 0xFFFFFFFF
    tmp = os.path.join(out, "build")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(tmp)
    with open(os.path.join(tmp, "demo_syms.h"), "w") as h:
        h.write("/* Written by build_mods.py from the built demo. */\n")
        h.write(f"#define DEMO_PROGRAM 0x{program:08x}u\n")
        for s in SYMBOLS:
            if s not in syms:
                raise SystemExit(f"build_mods: the demo has no symbol {s}")
            h.write(f"#define DEMO_{s} 0x{syms[s]:08x}u\n")
        for s in HOOKED:
            w = words(elf, syms[s], 4)
            h.write(f"#define DEMO_{s}_CODE {{" + ", ".join(f"0x{x:08x}u" for x in w) + "}\n")
    for variant in ("set", "set_settings"):
        os.makedirs(os.path.join(out, variant))
    for mod in ("a", "b", "c"):
        elf_out = os.path.join(tmp, mod + ".elf")
        subprocess.run(["mipsel-linux-gnu-gcc", *FLAGS, "-Wl,-z,max-page-size=16",
                        f"-Wl,--section-start=.text=0x{BASES[mod]:08x}", "-I", tmp, "-I", src,
                        "-T", os.path.join(src, "mod.ld"),
                        os.path.join(src, mod, "mod.c"), "-o", elf_out], check=True)
        for variant in ("set", "set_settings"):
            d = os.path.join(out, variant, mod)
            os.makedirs(d)
            shutil.copy(elf_out, os.path.join(d, "mod.elf"))
            shutil.copy(os.path.join(src, mod, "mod.tsv"), os.path.join(d, "mod.tsv"))
    with open(os.path.join(out, "set_settings", "settings.tsv"), "w") as f:
        f.write("# The tests' setting values.\nzl.c\tboost\t42\n")
    with open(os.path.join(out, "hooks.txt"), "w") as f:
        for s in sorted(HOOKED, key=lambda s: syms[s]):
            f.write(f"{syms[s]:08x}\n")


if __name__ == "__main__":
    main()
