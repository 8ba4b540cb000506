#!/usr/bin/env python3
"""Learned-function records of the demo: Zandolin2Runner runs the prepared
demo with LW_LEARN and dumps the IOP's RAM (LW_DUMP). A reader written here
from the record layout checks every record's head, its XXH3-64 through
xxhsum -H3, and its words: the IOP's against the last RAM image, the EE's
against the demo ELF's loaded segments. The summary's counts match the
file, a function returning again and again gave one record, and a second
run appends to the file without touching what the first wrote.

usage: demo_learn.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <demo ELF>
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

HEAD = struct.Struct("<BBBBIIIQ")  # marker, processor, flags, 0, entry, start, words, hash
SUMMARY = re.compile(r"learn: (psx|ee|iop) entries (\d+) words (\d+) records (\d+) smc (\d+) large (\d+) "
                     r"runs (\d+) open (\d+) dropped (\d+) insns (\d+) of (\d+)")


def read_records(data, fail):
    """The records of a learned-records file, each (head fields, words bytes)."""
    out = []
    at = 0
    while at < len(data):
        if len(data) - at < HEAD.size:
            fail(f"a cut record head at {at}")
            break
        marker, cpu, flags, zero, entry, start, n, h = HEAD.unpack_from(data, at)
        body = data[at + HEAD.size:at + HEAD.size + 4 * n]
        ok = (marker == 0x45 and cpu <= 2 and zero == 0 and flags < 16 and n <= 0x4000 and len(body) == 4 * n
              and (n == 0) == bool(flags & 4))
        if not ok:
            fail(f"a bad record head at {at}: {marker:#x} {cpu} {flags:#x} {zero} {n}")
            break
        out.append(((cpu, flags, entry, start, n, h), body))
        at += HEAD.size + 4 * n
    return out


def xxh3_all(bodies, top):
    """xxhsum -H3 of each body, in order."""
    d = tempfile.mkdtemp(prefix="bodies_", dir=top)
    paths = []
    for i, b in enumerate(bodies):
        p = os.path.join(d, f"{i:06d}")
        with open(p, "wb") as f:
            f.write(b)
        paths.append(p)
    sums = {}
    for i in range(0, len(paths), 500):
        out = subprocess.run(["xxhsum", "-H3"] + paths[i:i + 500], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            m = re.fullmatch(r"XXH3 \((.*)\) = ([0-9a-f]{16})", line)
            if m:
                sums[m.group(1)] = int(m.group(2), 16)
    return [sums.get(p) for p in paths]


def elf_segments(path):
    """The loaded segments of a 32-bit little-endian ELF: (address, bytes)."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    segs = []
    for i in range(phnum):
        p_type, off, vaddr, _, filesz, _, _, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
        if p_type == 1:
            segs.append((vaddr & 0x1FFFFFFF, data[off:off + filesz]))
    return segs


def elf_words(segs, start, n):
    a = start & 0x1FFFFFFF
    for base, b in segs:
        if base <= a and a + 4 * n <= base + len(b):
            return b[a - base:a - base + 4 * n]
    return None


def summaries(out):
    return {m.group(1): [int(x) for x in m.groups()[1:]] for m in SUMMARY.finditer(out)}


def main():
    runner, tool, disc, elf = (os.path.abspath(a) for a in sys.argv[1:5])
    top = prepared.workdir("zl_learn_")
    data, _ = prepared.prepare(tool, top, disc)
    fails = []
    check = prepared.checker(fails)
    learn = os.path.join(top, "demo.learn")
    dump = os.path.join(top, "dump")
    os.makedirs(dump)
    code, out, _ = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "300", "LW_LEARN": learn,
                                                                 "LW_DUMP": dump, "LW_DUMP_EVERY": "50"})
    check(code == 0, f"the runner exited {code}")
    sums = summaries(out)
    check("iop" in sums, "the summary has its iop line")
    first = open(learn, "rb").read() if os.path.exists(learn) else b""
    recs = read_records(first, lambda w: check(False, w))
    check(len(recs) > 0, "the run wrote records")
    hashes = xxh3_all([b for _, b in recs], top)
    check(all(h == k[5] for (k, _), h in zip(recs, hashes)), "every record's hash is xxhsum -H3 of its words")

    # The IOP's words against its RAM at the last dump; the EE's against the ELF.
    images = sorted(f for f in os.listdir(dump) if re.fullmatch(r"iop_\d+\.bin", f))
    check(bool(images), "LW_DUMP wrote IOP RAM images")
    iop = open(os.path.join(dump, images[-1]), "rb").read() if images else b""
    segs = elf_segments(elf)
    compared = {0: 0, 1: 0, 2: 0}
    # The demo's IOP module overwrites one function for a while and puts it
    # back: of the records at such an entry, the last RAM image holds one.
    per_entry = {}
    for (cpu, flags, entry, start, n, _), body in recs:
        if cpu == 2 and not flags and n:
            per_entry.setdefault((entry, start), []).append(body)
    for (cpu, flags, entry, start, n, _), body in recs:
        if flags or n == 0:
            continue
        if cpu == 2 and (start & 0x1FFFFFFF) + 4 * n <= 0x200000:
            a = start & 0x1FFFFF
            held = [b for b in per_entry[(entry, start)] if iop[a:a + len(b)] == b]
            check(iop[a:a + 4 * n] == body or len(held) == 1,
                  f"the iop record at {entry:08x} holds the words of IOP RAM")
            compared[2] += 1
        elif cpu == 1:
            want = elf_words(segs, start, n)
            if want is not None:
                check(want == body, f"the ee record at {entry:08x} holds the words of the ELF")
                compared[1] += 1
    check(compared[2] > 0, "IOP records were compared with RAM")
    for name, cpu in (("psx", 0), ("ee", 1), ("iop", 2)):
        if name not in sums:
            check(not any(k[0] == cpu for k, _ in recs), f"records of {name} without its summary line")
            continue
        entries, words, records, smc, large, runs, open_, dropped, fetches, insns = sums[name]
        mine = [k for k, _ in recs if k[0] == cpu]
        check(records == len(mine), f"{name}: the summary's {records} records, the file's {len(mine)}")
        check(entries == len({k[2] for k in mine}), f"{name}: the summary's entries")
        check(smc == sum(1 for k in mine if k[1] & 3), f"{name}: the summary's changed records")
        check(large == sum(1 for k in mine if k[1] & 4), f"{name}: the summary's large records")
        check(runs > records, f"{name}: {runs} runs closed gave {records} records: repeats write none")
        check(0 < fetches <= insns, f"{name}: {fetches} fetches of {insns} instructions")
    keys = [k for k, _ in recs]
    check(len(keys) == len(set(keys)), "no record is written twice in one run")

    code, out2, _ = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "300", "LW_LEARN": learn})
    check(code == 0, f"the second run exited {code}")
    both = open(learn, "rb").read()
    check(both[:len(first)] == first, "the second run kept the first run's records")
    more = read_records(both[len(first):], lambda w: check(False, w))
    s2 = summaries(out2)
    check(len(more) == sum(v[2] for v in s2.values()), "the second run appended its records")
    prepared.end(fails, out[-3000:])
    print(f"ok: {len(recs)} records ({compared[2]} IOP, {compared[1]} EE compared with memory), then "
          f"{len(more)} appended")


if __name__ == "__main__":
    main()
