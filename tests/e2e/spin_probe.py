#!/usr/bin/env python3
"""The spin probe on a polling vertical-blank wait.

The deaf freezing program waits for every vertical blank by polling a
counter that its interrupt handler steps. Prepared by the real tool and run
with the statistics on (LW_STATS=1), most of its cycles are skipped by the
spin probe ("spin N%"); its frame hashes (LW_DUMP_HASH) equal a run with the
probe off (LW_SPIN=0), which also skips nothing.

usage: spin_probe.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <react disc> <deaf disc> <break disc>
"""
import os
import re
import sys

import prepared

FRAMES = 900


def main():
    runner, prepare, _, _, deaf, _ = (os.path.abspath(a) for a in sys.argv[1:7])
    top = prepared.workdir("zl_spin_probe_")
    fails = []
    check = prepared.checker(fails)
    data, _ = prepared.prepare(prepare, top, deaf)

    def run(name, settings):
        dump = os.path.join(top, name)
        os.makedirs(dump)
        code, out, _ = prepared.run_headless(runner, top, data, deaf, {
            "LW_SW": "1", "LW_FRAMES": str(FRAMES), "LW_STATS": "1", "LW_DUMP": dump, "LW_DUMP_HASH": "1", "LW_DUMP_EVERY": "10",
            **settings})
        check(code == 0, f"the {name} run: exit code {code}\n{out[-2000:]}")
        spins = [int(s) for s in re.findall(r"^stats: frame \d+ .* spin (\d+)%", out, re.M)]
        return spins, open(os.path.join(dump, "hashes.tsv")).read().splitlines()

    on, on_hashes = run("on", {})
    off, off_hashes = run("off", {"LW_SPIN": "0"})
    check(on and on[-1] >= 50, f"with the probe: spin {on}")
    check(off and max(off) == 0, f"with LW_SPIN=0: spin {off}")
    check(len(on_hashes) >= FRAMES // 10 * 4 - 8 and on_hashes == off_hashes,
          f"{len(on_hashes)} and {len(off_hashes)} hash lines, not alike (in {top})")
    prepared.end(fails)
    print(f"spin {on} with the probe, {off} without; {len(on_hashes)} hash lines alike")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
