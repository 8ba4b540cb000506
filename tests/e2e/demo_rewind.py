#!/usr/bin/env python3
"""Rewinds replay the same sound: Zandolin2Runner runs the prepared demo
twice with its sound written to WAV files (LW_WAV), once plainly and once
under the rollback test (LW_RBTEST: from frame 120, every 40 frames, 3
frames back). The second file must be the first with the rewound spans
played again: wherever the two part, the second repeats, sample for
sample, the span it has just played (the ADX stream's rings and the SPU2
come back with the frames), and then goes on as the first did.

usage: demo_rewind.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import struct
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

FRAME = 2 * 800  # stereo values of one vertical blank, about


def samples(path):
    with wave.open(path) as w:
        n = w.getnframes()
        return struct.unpack("<%dh" % (2 * n), w.readframes(n))


def replays(plain, rb):
    """The (position, length) of each replay in rb, and where the two part
    without a replay to explain it (None when nowhere)."""
    i = j = 0
    found = []
    while i < len(plain) and j < len(rb):
        if plain[i] == rb[j]:
            i += 1
            j += 1
            continue
        # A rewind of 3 frames replays 2400 or 2401 or 2402 stereo frames.
        for length in range(3 * FRAME - 20, 3 * FRAME + 20, 2):
            if j >= length and rb[j:j + length] == rb[j - length:j]:
                found.append((j, length))
                j += length
                break
        else:
            return found, (i, j)
    return found, None


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_rewind_")
    runs = {}
    for name, extra in (("plain", {}), ("rewound", {"LW_RBTEST": "120,40,3"})):
        wav = os.path.join(top, name + ".wav")
        settings = {"LW_FRAMES": "300", "LW_WAV": wav}
        settings.update(extra)
        code, out, _ = prepared.run_headless(runner, top, data, disc, settings)
        check(code == 0, f"the {name} run exited {code}")
        runs[name] = samples(wav)
    found, parted = replays(runs["plain"], runs["rewound"])
    check(parted is None, f"the runs part at {parted} with no replay to explain it")
    check(len(found) >= 3, f"{len(found)} replays found, at {found}")
    stream = [p for p, n in found if any(runs["rewound"][p:p + n:2])]
    check(len(stream) == len(found), "every replay carries the sound")
    prepared.end(fails)
    print(f"ok: {len(found)} rewinds replayed the same samples")


if __name__ == "__main__":
    main()
