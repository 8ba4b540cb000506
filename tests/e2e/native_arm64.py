#!/usr/bin/env python3
"""The demo executable's AArch64 native.bin, end to end.

zl_generate native_arch=arm64 writes a native code file of the demo disc's
executable: architecture word 3, and every word of its code decodes in
binutils' AArch64 objdump, and so does every word of the file that
native_vu=true writes with the executable's VU1 programs. Coverage mode
prints the "native arm64" report for the same executable. Given the file with --native, the runner (an
x86-64 host) refuses it with the reader's message, maps nothing and leaves
through the boot's failure path.

usage: native_arm64.py <zl_generate> <Zandolin2Runner> <demo.elf> <demo disc>
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL: " + what)


def code_part(b):
    """The code of a native code file, without its import slots."""
    h = struct.unpack_from("<14I", b, 0)
    at = 56
    for _ in range(h[3]):
        at += 2 + struct.unpack_from("<H", b, at)[0]
    at += 8 * h[4] + 32 * h[5] + 12 * h[6] + 20 * h[7] + 12 * h[8] + 4 * h[9] + 12 * h[12]
    return h, b[at:at + h[11]]


def main():
    gen, runner, elf, disc = sys.argv[1:5]
    top = tempfile.mkdtemp(prefix="zl_arm64_")
    try:
        native = os.path.join(top, "native.bin")
        p = subprocess.run([gen, "exe=" + elf, "native_arch=arm64", "native_out=" + native, "coverage=true"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        check(p.returncode == 0, f"zl_generate: exit code {p.returncode}\n{p.stderr}")
        check(f"-> {native}" in p.stdout, "the statistics line:\n" + p.stdout)
        check("native arm64" in p.stdout, "the native arm64 coverage report:\n" + p.stdout)
        # With native_vu the file holds the executable's VU1 programs too,
        # as AArch64 functions.
        vu = subprocess.run([gen, "exe=" + elf, "native_arch=arm64", "native_out=" + native + ".vu", "native_vu=true"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        check(vu.returncode == 0, f"native_vu on arm64: exit code {vu.returncode}\n{vu.stderr}")
        for path in (native, native + ".vu"):
            if not os.path.exists(path):
                check(False, f"no file {path}")
                continue
            b = open(path, "rb").read()
            h, code = code_part(b)
            check(h[2] == 3, f"{path}: architecture word {h[2]}")
            if path.endswith(".vu"):
                check(h[7] > 0, f"{path}: no VU programs")
            check(len(code) > 1000 and len(code) % 16 == 0, f"{path}: code size {len(code)}")
            raw = os.path.join(top, "code.bin")
            open(raw, "wb").write(code)
            d = subprocess.run(["aarch64-linux-gnu-objdump", "-D", "-b", "binary", "-m", "aarch64", raw],
                               stdout=subprocess.PIPE, text=True, timeout=300)
            words = [l for l in d.stdout.splitlines() if ":\t" in l and l.strip()[0] in "0123456789abcdef"]
            check(len(words) == len(code) // 4, f"{path}: objdump printed {len(words)} of {len(code) // 4} words")
            bad = [l for l in words if "\t.inst" in l or "\tudf" in l or "undefined" in l]
            check(not bad, f"{path}: words objdump does not take:\n" + "\n".join(bad[:10]))
        if os.path.exists(native + ".vu") and os.path.exists(native):
            vu_size = os.path.getsize(native + ".vu")
            check(vu_size > os.path.getsize(native), f"the VU programs add no code ({vu_size} bytes)")

        if os.path.exists(native):
            prepared.refused(check, runner, disc, native, top, 3)
    finally:
        shutil.rmtree(top, ignore_errors=True)


main()
if FAILS:
    sys.exit(1)
print("ok")
