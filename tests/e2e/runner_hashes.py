#!/usr/bin/env python3
"""Whole runs of the demo disc natively and interpreted give the same frames.

Zandolin2Prepare prepares the demo disc; Zandolin2Runner runs it 600 vertical
blanks with the native code it wrote, and again with a bound file whose one
function lies above the demo's text, so that every guest instruction is
interpreted. Both runs write the hash of EE RAM, IOP RAM, the IOP side and
the cycle count at every shown frame (LW_DUMP_HASH); the two lists must be
the same line for line.

usage: runner_hashes.py <Zandolin2Runner> <Zandolin2Prepare> <native_seed_writer> <demo disc>
"""
import os
import re
import shutil
import subprocess
import sys

import prepared

FRAMES = 600


def run(runner, top, disc, native, name):
    data = os.path.join(top, "data")
    dump = os.path.join(top, name)
    os.makedirs(dump)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_SW": "1", "LW_FRAMES": str(FRAMES), "LW_DUMP": dump, "LW_DUMP_HASH": "1",
           # Each run on blank cards: the demo's save counters would differ.
           "LW_MC": os.path.join(top, name + "_cards")}
    p = subprocess.run([runner, "--data", data, "--disc", disc, "--native", native], cwd=top, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    log = open(os.path.join(data, "Logs", "runner.log"), encoding="utf-8", errors="replace").read()
    shutil.copy(os.path.join(data, "Logs", "runner.log"), os.path.join(top, name + ".log"))
    hashes = open(os.path.join(dump, "hashes.tsv")).read().splitlines()
    return p.returncode, log, hashes


def main():
    runner, prepare, writer, disc = (os.path.abspath(a) for a in sys.argv[1:5])
    top = prepared.workdir("zl_hashes_")
    fails = []
    check = prepared.checker(fails)

    native = prepared.prepare(prepare, top, disc)[1]
    seeds = os.path.join(top, "seeds")
    os.makedirs(seeds)
    subprocess.run([writer, seeds], check=True)

    code, log, native_hashes = run(runner, top, disc, native, "native")
    check(code == 0, f"the native run: exit code {code}\n{log}")
    m = re.search(r"native: (\d+) functions from (.*), standalone \(([0-9a-f]{8})-([0-9a-f]{8})\)\n", log)
    check(m is not None and m.group(2) == native and int(m.group(1)) > 10,
          "the native run's functions line:\n" + log)
    if m:
        # The demo's text starts at 0x00100000: its code is in the range.
        check(int(m.group(3), 16) < 0x00200000, "the native range holds the demo's text: " + m.group(0))

    far = os.path.join(seeds, "far.bin")
    code, log, interp_hashes = run(runner, top, disc, far, "interpreted")
    check(code == 0, f"the interpreted run: exit code {code}\n{log}")
    check("native: 1 functions from " + far + ", standalone (01f00000-01f00004)" in log,
          "the interpreted run's functions line:\n" + log)

    shown = prepared.same_hashes(check, FRAMES, native_hashes, interp_hashes, ("native", "interpreted"), top)
    prepared.end(fails)
    print(f"{m.group(0).strip()}; {len(shown)} frames, {len(native_hashes)} hash lines alike")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
