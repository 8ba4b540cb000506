#!/usr/bin/env python3
"""Builds IOP modules: the fixtures of the loader's tests, or the modules
named with --module (the demo disc's own).

Each module is compiled for the IOP (MIPS I, o32, no floating point, not
position-independent), linked once at address 0 with its relocations kept
and put into the IRX layout: an ELF header of type 0xFF80, a module
information segment, one loadable segment at address 0 and relocation
sections that are all relative to the load base. The same objects are also
linked at a second address; that image is what relocating the module to
that address must give, byte for byte.
"""
import argparse
import os
import struct
import subprocess
import sys

CC = "mipsel-linux-gnu-gcc"
LD = "mipsel-linux-gnu-ld"
OBJCOPY = "mipsel-linux-gnu-objcopy"
CFLAGS = ["-march=r3000", "-mabi=32", "-msoft-float", "-G0", "-fno-pic", "-mno-abicalls", "-O2",
          "-ffreestanding", "-fno-builtin", "-nostdlib", "-Wall", "-c"]
HERE = os.path.dirname(os.path.abspath(__file__))  # the linker script and the table shapes
PC_RELATIVE = {10}  # R_MIPS_PC16: the same at any base
KEPT = {2, 4, 5, 6}


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(" ".join(cmd) + "\n" + r.stdout + r.stderr)
        sys.exit(1)


def sections(elf):
    (shoff,) = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    out = []
    for i in range(shnum):
        f = struct.unpack_from("<IIIIIIIIII", elf, shoff + i * shentsize)
        out.append(dict(name=f[0], type=f[1], addr=f[3], offset=f[4], size=f[5]))
    strtab = out[shstrndx]
    for s in out:
        raw = elf[strtab["offset"] + s["name"]:]
        s["name"] = raw[:raw.index(b"\0")].decode()
    return out


def symbol(elf, secs, name):
    symtab = next(s for s in secs if s["type"] == 2)
    strtab = secs[secs.index(symtab) + 1] if secs[secs.index(symtab) + 1]["type"] == 3 else None
    strtab = next(s for s in secs if s["name"] == ".strtab")
    for i in range(symtab["size"] // 16):
        st_name, st_value = struct.unpack_from("<II", elf, symtab["offset"] + 16 * i)
        raw = elf[strtab["offset"] + st_name:]
        if raw[:raw.index(b"\0")].decode() == name:
            return st_value
    raise SystemExit("mkirx: no symbol " + name)


def irx_image(elf, name, version):
    secs = sections(elf)
    by = {s["name"]: s for s in secs}
    text, data, bss = by[".text"], by[".data"], by.get(".bss")
    assert text["addr"] == 0
    seg = bytearray(elf[text["offset"]:text["offset"] + text["size"]])
    seg += b"\0" * (data["addr"] - len(seg))
    seg += elf[data["offset"]:data["offset"] + data["size"]]
    text_size = data["addr"]
    data_size = len(seg) - text_size
    memsz = (bss["addr"] + bss["size"]) if bss and bss["size"] else len(seg)
    bss_size = memsz - len(seg)
    rels = []
    seen = set()
    for s in secs:
        if s["type"] != 9:
            continue
        entries = b""
        for k in range(s["size"] // 8):
            off, info = struct.unpack_from("<II", elf, s["offset"] + 8 * k)
            t = info & 0xFF
            if t in PC_RELATIVE or t == 0:
                continue
            if t not in KEPT:
                raise SystemExit("mkirx: relocation type %d in %s" % (t, name))
            seen.add(t)
            entries += struct.pack("<II", off, t)
        rels.append((s["name"], entries))
    entry = symbol(elf, secs, "_start")

    modinfo = struct.pack("<IIIIIIH", 0, entry, 0, text_size, data_size, bss_size, version) + name.encode() + b"\0"
    phoff = 52
    modinfo_off = phoff + 64
    seg_off = (modinfo_off + len(modinfo) + 15) & ~15
    out = bytearray(seg_off)
    out[modinfo_off:modinfo_off + len(modinfo)] = modinfo
    out += seg
    rel_offs = []
    for rname, entries in rels:
        while len(out) % 4:
            out += b"\0"
        rel_offs.append((rname, len(out), len(entries)))
        out += entries
    names = b"\0.text\0.bss\0.iopmod\0.shstrtab\0" + b"".join(r[0].encode() + b"\0" for r in rels)

    def name_at(n):
        return names.index(b"\0" + n.encode() + b"\0") + 1

    shstr_off = len(out)
    out += names
    while len(out) % 4:
        out += b"\0"
    shoff = len(out)
    shdrs = [struct.pack("<10I", *([0] * 10))]
    shdrs.append(struct.pack("<10I", name_at(".text"), 1, 7, 0, seg_off, len(seg), 0, 0, 16, 0))
    shdrs.append(struct.pack("<10I", name_at(".bss"), 8, 3, len(seg), seg_off + len(seg), bss_size, 0, 0, 16, 0))
    shdrs.append(struct.pack("<10I", name_at(".iopmod"), 0x70000080, 0, 0, modinfo_off, len(modinfo), 0, 0, 4, 0))
    for rname, off, size in rel_offs:
        shdrs.append(struct.pack("<10I", name_at(rname), 9, 0, 0, off, size, 0, 1, 4, 8))
    shdrs.append(struct.pack("<10I", name_at(".shstrtab"), 3, 0, 0, shstr_off, len(names), 0, 0, 1, 0))
    out += b"".join(shdrs)
    header = b"\x7fELF" + bytes([1, 1, 1]) + b"\0" * 9
    header += struct.pack("<HHIIIIIHHHHHH", 0xFF80, 8, 1, entry, phoff, shoff, 0, 52, 32, 2, 40,
                          len(shdrs), len(shdrs) - 1)
    out[0:52] = header
    out[phoff:phoff + 32] = struct.pack("<8I", 0x70000080, modinfo_off, 0, 0, len(modinfo), len(modinfo), 4, 4)
    out[phoff + 32:phoff + 64] = struct.pack("<8I", 1, seg_off, 0, 0, len(seg), memsz, 7, 16)
    return bytes(out), seen


def module_spec(text):
    name, _, version = text.partition("=")
    return name, int(version or "0x0101", 16)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--base", default="0x47f00")
    ap.add_argument("--module", action="append", type=module_spec, metavar="NAME[=VERSION]",
                    help="a module built from NAME.c and NAME_tables.S (and NAME_*.c, NAME_*_tables.S) in --src, with its hexadecimal version "
                    "(default: the loader's fixtures zmod and zuser)")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    ld_script = os.path.join(HERE, "irx.ld")
    for mod, version in a.module or (("zmod", 0x0102), ("zuser", 0x0101)):
        objs = []
        # A module's further parts: NAME_<part>.c and NAME_<part>_tables.S.
        parts = sorted(f for f in os.listdir(a.src) if f.startswith(mod + "_") and f != mod + "_tables.S"
                       and (f.endswith(".c") or f.endswith("_tables.S")))
        for src in [mod + ".c", mod + "_tables.S"] + parts:
            obj = os.path.join(a.out, src + ".o")
            run([CC] + CFLAGS + ["-I", HERE, os.path.join(a.src, src), "-o", obj])
            objs.append(obj)
        at0 = os.path.join(a.out, mod + ".at0.elf")
        atb = os.path.join(a.out, mod + ".atbase.elf")
        run([LD, "-EL", "-T", ld_script, "-Ttext=0", "--emit-relocs", "-o", at0] + objs)
        run([LD, "-EL", "-T", ld_script, "-Ttext=" + a.base, "-o", atb] + objs)
        run([OBJCOPY, "-O", "binary", "-j", ".text", "-j", ".data", atb, os.path.join(a.out, mod + ".atbase.bin")])
        with open(at0, "rb") as f:
            image, seen = irx_image(f.read(), mod, version)
        if mod == "zmod" and seen != KEPT:
            raise SystemExit("mkirx: zmod lacks relocation types %s" % sorted(KEPT - seen))
        tmp = os.path.join(a.out, mod + ".irx.tmp")
        with open(tmp, "wb") as f:
            f.write(image)
        os.replace(tmp, os.path.join(a.out, mod + ".irx"))


if __name__ == "__main__":
    main()
