#!/usr/bin/env python3
"""The demo's IOP module plays a tone of 880 Hz through libsd: a looping
block transfer on SPU2 core 0 whose handler refills each half as it ends.
Zandolin2Runner runs the prepared demo with its sound written to a WAV
file (LW_WAV); sox reads the file's format and its rough frequency, a
plain-Python DFT finds the peak on each side, both within 1 % of 880 Hz,
and every 10 ms of the last two seconds carries the tone (a half that was
not refilled would fall silent).

usage: demo_tone.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

TONE = 880.0
RATE = 48000


def dft_peak(samples, lo, hi, step):
    """The frequency between lo and hi (in steps) with the largest DFT magnitude."""
    def mag(f):
        re_ = im = 0.0
        w = 2 * math.pi * f / RATE
        for i in range(0, len(samples), 2):
            re_ += samples[i] * math.cos(w * i)
            im += samples[i] * math.sin(w * i)
        return math.hypot(re_, im)
    best, at = -1.0, lo
    f = lo
    while f <= hi:
        m = mag(f)
        if m > best:
            best, at = m, f
        f += step
    return at


def main():
    runner, tool, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = tempfile.mkdtemp(prefix="zl_tone_")
    wav = os.path.join(top, "sound.wav")
    data, _ = prepared.prepare(tool, top, disc)
    code, out, log = prepared.run_headless(runner, top, data, disc,
                                           {"LW_FRAMES": "300", "LW_DEBUG": "1", "LW_WAV": wav})
    fails = []
    check = prepared.checker(fails)
    check(code == 0, f"the runner exited {code}")
    check("iop printf: demomod: tone of 880 Hz playing" in out, "the module started its tone")
    check("iop printf: demomod: tone handler refilled its first half" in out, "the handler ran")
    info = subprocess.run(["sox", "--i", wav], capture_output=True, text=True).stdout
    check(re.search(r"Channels\s*:\s*2", info) and re.search(r"Sample Rate\s*:\s*48000", info),
          "sox reads a 48 kHz stereo file:\n" + info)
    stat = subprocess.run(["sox", wav, "-n", "remix", "1", "trim", "3", "2", "stat"], capture_output=True,
                          text=True).stderr
    m = re.search(r"Rough\s+frequency:\s+(\d+)", stat)
    rough = float(m.group(1)) if m else 0.0
    check(abs(rough - TONE) <= TONE * 0.01, f"sox's rough frequency {rough} Hz")
    with wave.open(wav) as w:
        n = w.getnframes()
        frames = struct.unpack("<%dh" % (2 * n), w.readframes(n))
    last = frames[-2 * 2 * RATE:]
    for side, name in ((0, "left"), (1, "right")):
        s = last[side::2]
        coarse = dft_peak(s, 200, 2000, 20)
        peak = dft_peak(s, coarse - 20, coarse + 20, 0.5)
        check(abs(peak - TONE) <= TONE * 0.01, f"the {name} side's DFT peak {peak} Hz")
        quiet = [i for i in range(0, len(s) - 480, 480)
                 if math.sqrt(sum(v * v for v in s[i:i + 480]) / 480) < 1000]
        check(not quiet, f"the {name} side falls silent at {len(quiet)} of its 10 ms spans")
    if fails:
        print(out[-3000:])
        sys.exit(1)
    print("ok: the module's block transfer plays 880 Hz, refilled half by half")


if __name__ == "__main__":
    main()
