#!/usr/bin/env python3
"""The demo disc on the software renderer with 0, 2, 3, 4 and 16 band
workers gives the same 600 frames: Zandolin2Runner runs the prepared demo
headless with LW_SW=1 and LW_BANDS, hashing the machine and GS local memory
at every shown frame (LW_DUMP_HASH); every run's list must equal the run
without bands line for line. The demo's draws each frame include the cases
the bands must order (render to a texture and sample it, frame and Z on
shared pages, a CT24 frame sampled as T8H, an upload into sampled pages, a
CLUT loaded from drawn pages, 1,025 draws in a row; from frame 300 on). A
snapshot saved at frame 330 and loaded at frame 420 on four bands, each
frame uploading into a texture it samples, shows the frames of the
uninterrupted run.

usage: demo_bands.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

FRAMES = 600


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_bands_")

    def run(name, frames, extra):
        dump = os.path.join(top, name)
        os.makedirs(dump)
        settings = {"LW_SW": "1", "LW_FRAMES": str(frames), "LW_DUMP": dump, "LW_DUMP_HASH": "1", **extra}
        code, out, _ = prepared.run_headless(runner, top, data, disc, settings)
        check(code == 0, f"the {name} run exited {code}\n{out[-2000:]}")
        lines = open(os.path.join(dump, "hashes.tsv")).read().splitlines()
        return out, lines

    _, alone = run("alone", FRAMES, {"LW_BANDS": "0"})
    gs = [l for l in alone if l.startswith("gsmem\t")]
    check(len(gs) > FRAMES // 2, f"{len(gs)} frames of GS memory hashed in {FRAMES} vertical blanks")
    check(len(set(l.split()[2] for l in gs[300:])) > 100, "the demo's draws change GS memory from frame to frame")
    for bands in (2, 3, 4, 16):
        _, lines = run(f"bands{bands}", FRAMES, {"LW_BANDS": str(bands)})
        check(len(lines) == len(alone), f"{bands} bands: {len(lines)} hash lines, {len(alone)} alone")
        differ = [(a, b) for a, b in zip(alone, lines) if a != b]
        check(not differ, f"{bands} bands: the first differing line {differ[:1]}")

    out, snap = run("snap", 480, {"LW_BANDS": "4", "LW_SNAPTEST": "330,420"})
    check("snap: load took" in out, "the snapshot was loaded")
    plain = {}
    for line in alone:
        kind, frame, value = line.split()
        plain[(kind, int(frame))] = value
    differ = []
    for line in snap:
        kind, frame, value = line.split()
        if plain.get((kind, int(frame))) != value:
            differ.append((kind, frame))
    check(not differ, f"frames of the snapshot run hashing otherwise than alone: {differ[:4]}")
    prepared.end(fails)
    print(f"1 passed, 0 failed: {len(alone)} hash lines alike for 0, 2, 3, 4 and 16 bands and across a snapshot")


if __name__ == "__main__":
    main()
