#!/usr/bin/env python3
"""The demo's VU1 program, compiled by the real tool, as the runner runs it.

Zandolin2Prepare finds the demo's VU1 program in its .vutext section and
compiles it into native.bin with no call of the interpreter left in it;
Zandolin2Runner runs 600 vertical blanks with the VU statistics and the
checking mode on, again with compiled VU code off (LW_VUNATIVE=0), and with
the EE interpreted as well (LW_NATIVE=interp). The first run loads one VU
program, counts every VU1 start as compiled, reports no difference and
lists the program's runs at the end; all three runs write the same frame
hashes (LW_DUMP_HASH) line for line.

usage: demo_vu.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import re
import sys

import prepared

FRAMES = 600


def main():
    runner, prepare, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_demo_vu_")
    fails = []
    check = prepared.checker(fails)
    data, _ = prepared.prepare(prepare, top, disc)
    plog = open(os.path.join(data, "Logs", "prepare.log"), encoding="utf-8", errors="replace").read()
    check("vu1: 1 of 1 programs can XGKICK and count their pairs" in plog, "the tool's VU1 line:\n" + plog)
    check("vu1: interpreter calls left: none" in plog, "the demo's VU1 program calls the interpreter:\n" + plog)

    def run(name, settings):
        return prepared.hashed_run(check, runner, top, data, disc, name, FRAMES, settings)

    log, compiled = run("compiled", {"LW_VU1_STATS": "1", "LW_VUCHECK": "1"})
    check("native: 1 VU microprograms\n" in log, "the loader's VU line:\n" + log)
    starts = re.findall(r"vu1 starts to f(\d+): (\d+) compiled, (\d+) interpreted\n", log)
    # One line each 300 shown frames; the demo shows fewer frames than it
    # runs vertical blanks while it saves to its cards.
    check(1 <= len(starts) <= FRAMES // 300 and all(int(c) > 0 and i == "0" for _, c, i in starts),
          f"the start lines: {starts}")
    check("vucheck:" not in log, "the checking mode reported:\n" + log)
    m = re.search(r"vu1 program 0 at 0000, 21 pairs, native: (\d+) runs, 1 checks, 0 misses\n", log)
    check(m is not None and int(m.group(1)) >= sum(int(c) for _, c, _ in starts),
          "the end-of-run listing:\n" + log)
    log, interpreted = run("interpreted", {"LW_VUNATIVE": "0"})
    check("VU microprograms" not in log, "LW_VUNATIVE=0 loaded VU programs:\n" + log)
    check(len(compiled) > FRAMES // 2 and compiled == interpreted,
          f"{len(compiled)} and {len(interpreted)} hash lines, not alike (logs in {top})")
    # The EE interpreter too (the demo's COP2 macro function included).
    log, everything = run("everything", {"LW_NATIVE": "interp", "LW_VUNATIVE": "0"})
    check("NATIVE=interp" in log and "VU microprograms" not in log, "the interpreted run's lines:\n" + log)
    check(compiled == everything, f"{len(compiled)} and {len(everything)} hash lines with the EE interpreted, not alike")
    prepared.end(fails)
    print(f"{len(starts)} start lines, {len(compiled)} hash lines alike")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
