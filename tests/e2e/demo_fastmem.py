#!/usr/bin/env python3
"""The demo with fastmem code, end to end.

zl_generate writes the demo executable's native.bin with the options the
preparation tool passes plus fastmem=true: it has fault sites (header word
12) and the RAM mask fe000000 (word 13). The runner loads it ("native:
fastmem: N fault sites"), and 600 vertical blanks give the frame hashes of
the run with the EE interpreted: the demo's loads off RAM (I/O registers,
the scratchpad, the uncached mirror) fault and go their slow paths. With
LW_FASTMEM=0 the runner refuses the file with the reader's message.

usage: demo_fastmem.py <zl_generate> <Zandolin2Runner> <demo.elf> <demo disc>
"""
import os
import struct
import subprocess
import sys

import prepared

FRAMES = 600


def main():
    gen, runner, elf, disc = (os.path.abspath(a) for a in sys.argv[1:5])
    top = prepared.workdir("zl_fastmem_")
    fails = []
    check = prepared.checker(fails)
    data = os.path.join(top, "data")
    os.makedirs(os.path.join(data, "Recomp"))
    native = os.path.join(data, "Recomp", "native.bin")
    p = subprocess.run([gen, "backend=r5900", "exe=" + elf, "native_arch=x64_sysv", "fastmem=true",
                        "native_out=" + native, "native_vu=true", "cycles_per_insn=1", "quiet=true"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    check(p.returncode == 0 and os.path.exists(native), f"zl_generate: exit code {p.returncode}\n{p.stderr}")
    if fails:
        prepared.end(fails)
    h = struct.unpack_from("<14I", open(native, "rb").read(), 0)
    check(h[2] == 1 and h[12] > 0 and h[13] == 0xFE000000, f"header words 2, 12, 13: {h[2]}, {h[12]}, {h[13]:08x}")

    def run(name, settings):
        return prepared.hashed_run(check, runner, top, data, disc, name, FRAMES, settings)

    log, fast = run("fastmem", {})
    check(f"native: fastmem: {h[12]} fault sites\n" in log, "the loader's fastmem line:\n" + log)
    check(" functions from " in log, "the functions line:\n" + log)
    log, interp = run("interpreted", {"LW_NATIVE": "interp"})
    prepared.same_hashes(check, FRAMES, fast, interp, ("fastmem", "interpreted"), top)

    code, out, log = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "10", "LW_FASTMEM": "0"})
    check(code == 1, f"LW_FASTMEM=0: exit code {code}\n{log}")
    check(f"native: {native}: fastmem code on a host without fastmem\n" in log, "the refusal line in\n" + log)
    check(" functions from " not in log, "nothing is mapped:\n" + log)
    prepared.end(fails)
    print(f"{h[12]} fault sites, {len(fast)} hash lines alike")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
