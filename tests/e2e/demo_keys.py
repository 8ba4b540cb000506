#!/usr/bin/env python3
"""The demo's drawing through the software renderer's specialised routines.

Zandolin2Prepare prepares the demo disc; Zandolin2Runner runs it with the
software renderer, once as it comes and once with every draw kept on the
generic routines (LW_SW_GENERIC=1), 600 vertical blanks each with the
frame hashes (LW_DUMP_HASH) and pictures at four vertical blanks (LW_SHOT).
The hashes must agree line for line and the pictures byte for byte. A short
run with the GS trace (LW_DEBUG=2) names the render-state keys the demo's
draws take: the untextured key of its sprites and flat and Gouraud
triangles, the decal key of its textured quad and two keys that the row of
small drawings across the top adds; the generic run names none.

usage: demo_keys.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import re

import prepared

FRAMES = 600
SHOTS = [30, 200, 400, 590]
WANT_KEYS = {6, 14, 60, 103}


def main():
    runner, _, disc, top, data, fails, check = prepared.begin("zl_demo_keys_")

    def run(name, settings):
        dump = os.path.join(top, name)
        os.makedirs(dump)
        code, out, log = prepared.run_headless(runner, top, data, disc, {
            "LW_SW": "1", "LW_FRAMES": str(FRAMES), "LW_DUMP": dump, "LW_DUMP_HASH": "1",
            "LW_SHOT": ",".join(str(s) for s in SHOTS), **settings})
        check(code == 0, f"the {name} run: exit code {code}\n{out}")
        shots = []
        for s in SHOTS:
            path = os.path.join(top, f"shot_{s}.ppm")
            check(os.path.exists(path), f"the {name} run wrote no {path}")
            shots.append(open(path, "rb").read() if os.path.exists(path) else b"")
            if os.path.exists(path):
                os.rename(path, os.path.join(dump, f"shot_{s}.ppm"))
        return open(os.path.join(dump, "hashes.tsv")).read().splitlines(), shots

    special, special_shots = run("special", {})
    generic, generic_shots = run("generic", {"LW_SW_GENERIC": "1"})
    check(len(special) > FRAMES // 2 and special == generic,
          f"{len(special)} and {len(generic)} hash lines, not alike (in {top})")
    for s, a, b in zip(SHOTS, special_shots, generic_shots):
        check(len(a) > 640 * 448 * 3 and a == b, f"the pictures of vertical blank {s} differ (in {top})")

    def keys(settings):
        code, out, _ = prepared.run_headless(runner, top, data, disc, {
            "LW_SW": "1", "LW_FRAMES": "30", "LW_DEBUG": "2", **settings})
        check(code == 0, f"the traced run: exit code {code}\n{out}")
        return {int(k) for k in re.findall(r"^gs: render key (\d+)$", out, re.M)}

    reached = keys({})
    check(reached == WANT_KEYS, f"the demo's draws took keys {sorted(reached)}, not {sorted(WANT_KEYS)}")
    none = keys({"LW_SW_GENERIC": "1"})
    check(not none, f"with LW_SW_GENERIC=1 the draws took keys {sorted(none)}")
    prepared.end(fails)
    print(f"keys {sorted(reached)}, {len(special)} hash lines and {len(SHOTS)} pictures alike")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
