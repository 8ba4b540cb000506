#!/usr/bin/env python3
"""An in-memory snapshot of the demo while its IOP module is mid-call:
every frame the module's client thread waits for the demo's answer to its
call (given at the demo's next vertical blank) and a DMA of its has a
callback due more than a frame later. Zandolin2Runner runs the prepared
demo plainly and with LW_SNAPTEST=60,150 (saved at frame 60, loaded at 150),
both with per-frame hashes of the machine (LW_DUMP_HASH); every frame the
snapshot run shows, once or twice, hashes as in the plain run, and the
module's lines after the load repeat those of the plain run.

usage: demo_sif_snap.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402


def hashes(folder):
    """(kind, frame) -> hash, and the frames whose repeat hashed otherwise."""
    seen, changed = {}, []
    with open(os.path.join(folder, "hashes.tsv")) as f:
        for line in f:
            kind, frame, value = line.split()
            key = (kind, int(frame))
            if key in seen and seen[key] != value:
                changed.append(key)
            seen[key] = value
    return seen, changed


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_sifsnap_")
    runs = {}
    for name, extra in (("plain", {}), ("snap", {"LW_SNAPTEST": "60,150"})):
        dump = os.path.join(top, name)
        os.makedirs(dump, exist_ok=True)
        settings = {"LW_FRAMES": "200", "LW_DEBUG": "1", "LW_DUMP": dump, "LW_DUMP_HASH": "1", **extra}
        code, out, _ = prepared.run_headless(runner, top, data, disc, settings)
        check(code == 0, f"the {name} run exited {code}")
        runs[name] = (out, *hashes(dump))
    plain_out, plain, _ = runs["plain"]
    snap_out, snap, changed = runs["snap"]
    check("snap: load took" in snap_out, "the snapshot was loaded")
    check(not changed, f"frames shown twice hashed otherwise: {changed[:4]}")
    differ = sorted(k for k in plain if snap.get(k) != plain[k])
    check(not differ, f"frames hashing otherwise than in the plain run: {differ[:4]}")
    ticks = lambda out: [l for l in out.splitlines() if l.startswith("iop printf: demomod: tick ")]
    plain_ticks, snap_ticks = ticks(plain_out), ticks(snap_out)
    check(len(plain_ticks) >= 3, f"the module's ticks in the plain run: {plain_ticks}")
    # Up to the load the runs agree; after it the module says again what it
    # said after the save, as the plain run did.
    n = len(plain_ticks)
    again = snap_ticks[n:]
    check(snap_ticks[:n] == plain_ticks and again and plain_ticks[n - len(again):] == again,
          f"the ticks after the load: {snap_ticks} against {plain_ticks}")
    prepared.end(fails, snap_out[-4000:])
    print("ok: a snapshot with the module's client waiting and its callbacks pending came back as it was")


if __name__ == "__main__":
    main()
