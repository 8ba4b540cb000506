#!/usr/bin/env python3
"""A model of the mod set hash and the hooked-set hash, written from their
published definitions, for mods folders whose order comes from ids alone
plus dependencies and after lists (no before lists, no mods.tsv).

Prints "<set hash> <hooked-set hash>" in hexadecimal, 16 digits each.

usage: set_hash.py <mods folder>
"""
import os
import struct
import sys

import xxhash


def block(b):
    return struct.pack("<I", len(b)) + b


def manifest(text):
    m = {}
    for line in text.split("\n"):
        line = line.rstrip("\r")
        if line and not line.startswith("#"):
            k, v = line.split("\t", 1)
            m[k] = v
    return m


def sections(elf):
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    hdr = lambda i: struct.unpack_from("<10I", elf, shoff + i * shentsize)
    names = hdr(shstrndx)
    out = {}
    for i in range(shnum):
        h = hdr(i)
        at = names[4] + h[0]
        name = elf[at:elf.index(b"\0", at)].decode()
        out[name] = (h[3], elf[h[4]:h[4] + h[5]])
    return out


def image_text(elf, address):
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    for i in range(phnum):
        p_type, off, vaddr, _, filesz = struct.unpack_from("<5I", elf, phoff + i * phentsize)
        if p_type == 1 and vaddr <= address < vaddr + filesz:
            at = off + address - vaddr
            return elf[at:elf.index(b"\0", at)]
    raise SystemExit(f"set_hash: {address:08x} is not in the image")


def main():
    folder = sys.argv[1]
    mods = {}
    for name in sorted(os.listdir(folder)):
        d = os.path.join(folder, name)
        if not os.path.isfile(os.path.join(d, "mod.tsv")):
            continue
        tsv = open(os.path.join(d, "mod.tsv"), "rb").read()
        elf = open(os.path.join(d, "mod.elf"), "rb").read()
        m = manifest(tsv.decode())
        if "before" in m:
            raise SystemExit("set_hash: before lists are not modelled")
        deps = [x.strip().split(">=")[0] for x in m.get("deps", "").split(",") if x.strip()]
        deps += [x.strip() for x in m.get("after", "").split(",") if x.strip()]
        secs = sections(elf)
        settings = []
        _, rec = secs.get(".mod_settings", (0, b""))
        for i in range(0, len(rec), 24):
            default, name_at = struct.unpack_from("<i", rec, i)[0], struct.unpack_from("<I", rec, i + 16)[0]
            settings.append((image_text(elf, name_at), default))
        _, hooks = secs.get(".mod_hooks", (0, b""))
        targets = [struct.unpack_from("<I", hooks, i + 12)[0] for i in range(0, len(hooks), 36)]
        mods[m["id"]] = dict(tsv=tsv, elf=elf, deps=deps, settings=settings, targets=targets)
    values = {}
    path = os.path.join(folder, "settings.tsv")
    if os.path.exists(path):
        for line in open(path).read().split("\n"):
            if line.strip() and not line.startswith("#"):
                mod, name, value = line.split("\t")
                values[(mod, name.encode())] = int(value)
    # Load order: a mod loads once every mod it waits on has; the smallest
    # id among those ready goes first.
    order, placed = [], set()
    while len(order) < len(mods):
        ready = sorted(i for i in mods if i not in placed and all(d in placed for d in mods[i]["deps"] if d in mods))
        order.append(ready[0])
        placed.add(ready[0])
    base = xxhash.xxh3_64(struct.pack("<I", 1) + b"".join(
        block(i.encode()) + block(mods[i]["elf"]) + block(mods[i]["tsv"]) for i in order)).intdigest()
    changed = b""
    for i in order:
        for name, default in mods[i]["settings"]:
            v = values.get((i, name), default)
            if v != default:
                changed += block(i.encode()) + block(name) + struct.pack("<i", v)
    full = xxhash.xxh3_64(struct.pack("<Q", base) + changed).intdigest() if changed else base
    targets = sorted(set(t for i in mods for t in mods[i]["targets"]))
    hooked = xxhash.xxh3_64(b"".join(struct.pack("<I", t) for t in targets)).intdigest() if targets else 0
    print(f"{full:016x} {hooked:016x}")


if __name__ == "__main__":
    main()
