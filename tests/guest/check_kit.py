#!/usr/bin/env python3
"""Checks the layout of R5900 programs built with the guest-program kit, as
the interpreter harness relies on it: entry _start at 0x00100000, the end
signal word 0x03FF000D at _zl_end, 16-byte aligned .bss bounds and stack top,
an R5900 executable, and runtime helpers that never call themselves (gcc
turns a 64-bit multiply on the R5900 into a __muldi3 call). Usage: check_kit.py <elf>..."""
import subprocess
import sys

TOOLS = "mipsel-linux-gnu-"


def run(*args):
    return subprocess.run([TOOLS + args[0], *args[1:]], check=True, capture_output=True, text=True).stdout


def check(path):
    problems = []
    symbols = {}
    for line in run("nm", path).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    header = run("readelf", "-h", path)
    entry = next(int(l.split()[-1], 16) for l in header.splitlines() if "Entry point" in l)
    if entry != 0x00100000 or symbols.get("_start") != entry:
        problems.append(f"entry {entry:#x} is not _start at 0x100000")
    if "5900" not in header:
        problems.append("not an R5900 executable")
    for name in ("__bss_start", "__bss_end", "_stack_top"):
        if name not in symbols or symbols[name] % 16:
            problems.append(f"{name} missing or not 16-byte aligned")
    end = symbols.get("_zl_end")
    if end is None:
        problems.append("no _zl_end")
    else:
        dump = run("objdump", "-d", "-m", "mips:5900", f"--start-address={end:#x}", f"--stop-address={end + 4:#x}", path)
        words = [l.split("\t")[1].strip() for l in dump.splitlines() if l.strip().startswith(f"{end:x}:")]
        if words != ["03ff000d"]:
            problems.append(f"_zl_end holds {words}, not 03ff000d")
    for helper in ("__muldi3", "__divdi3", "__udivdi3", "__moddi3", "__umoddi3"):
        if helper not in symbols:
            continue
        body = run("objdump", "-d", "-m", "mips:5900", f"--disassemble={helper}", path)
        if f"<{helper}>" in "".join(l for l in body.splitlines() if "jal" in l):
            problems.append(f"{helper} calls itself")
    for p in problems:
        print(f"{path}: {p}", file=sys.stderr)
    return not problems


ok = all([check(p) for p in sys.argv[1:]])
sys.exit(0 if ok and len(sys.argv) > 1 else 1)
