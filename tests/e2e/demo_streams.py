#!/usr/bin/env python3
"""The demo's sound: its IOP module plays a tone of 880 Hz through libsd (a
looping block transfer on SPU2 core 0 whose handler refills each half as it
ends), and its EE side streams a sine of 1 kHz through the ADX player
(server 0x90000200, DTX blocks by SIF DMA, an SJ, a player panned fully
left, chunks recycled as their bytes come back). Zandolin2Runner runs the
prepared demo with its sound written to a WAV file (LW_WAV). sox reads the
file's format; sox's spectrum and a plain-Python DFT find 880 Hz on both
sides and 1 kHz on the left, each within 1 %, the stream absent on the
right; every 10 ms of the last two seconds carries the tone and every
100 ms the stream (a half not refilled, or an underrun, would fall silent).

usage: demo_sound.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import collections
import math
import os
import re
import struct
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

TONE = 880.0
STREAM = 1000.0
RATE = 48000


def sox_peaks(wav, channel):
    """sox's spectrum of one side (its windows summed): the strongest bin
    near each of the two frequencies."""
    err = subprocess.run(["sox", wav, "-n", "remix", str(channel), "trim", "3", "1", "stat", "-freq"],
                         capture_output=True, text=True).stderr
    acc = collections.defaultdict(float)
    for line in err.splitlines():
        p = line.split()
        if len(p) == 2:
            try:
                acc[float(p[0])] += float(p[1])
            except ValueError:
                pass
    out = []
    for lo, hi in ((800.0, 950.0), (950.0, 1100.0)):
        near = [(v, f) for f, v in acc.items() if lo <= f <= hi]
        out.append(max(near)[1] if near else 0.0)
    return out


def bin_mag(samples, f):
    """The DFT magnitude at f, per sample."""
    w = 2 * math.pi * f / RATE
    re_ = sum(v * math.cos(w * i) for i, v in enumerate(samples))
    im = sum(v * math.sin(w * i) for i, v in enumerate(samples))
    return math.hypot(re_, im) / len(samples)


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
    top = prepared.workdir("zl_sound_")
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
    check("[_print] demo: ADX chunks recycled once each" in out, "the stream's chunks came back and went again")
    tone_l, stream_l = sox_peaks(wav, 1)
    tone_r, _ = sox_peaks(wav, 2)
    # sox's bins are 11.7 Hz apart: within 1 % of each frequency.
    check(abs(tone_l - TONE) <= TONE * 0.01 and abs(tone_r - TONE) <= TONE * 0.01,
          f"sox's spectrum puts the tone at {tone_l} and {tone_r} Hz")
    check(abs(stream_l - STREAM) <= STREAM * 0.01, f"sox's spectrum puts the stream at {stream_l} Hz")
    with wave.open(wav) as w:
        n = w.getnframes()
        frames = struct.unpack("<%dh" % (2 * n), w.readframes(n))
    last = frames[-2 * 2 * RATE:]
    sides = (last[0::2], last[1::2])
    for s, name in zip(sides, ("left", "right")):
        coarse = dft_peak(s, 800, 960, 10)
        peak = dft_peak(s, coarse - 10, coarse + 10, 0.5)
        check(abs(peak - TONE) <= TONE * 0.01, f"the {name} side's DFT peak near the tone: {peak} Hz")
        quiet = [i for i in range(0, len(s) - 480, 480)
                 if math.sqrt(sum(v * v for v in s[i:i + 480]) / 480) < 1000]
        check(not quiet, f"the {name} side falls silent at {len(quiet)} of its 10 ms spans")
    left, right = sides
    coarse = dft_peak(left, 960, 1100, 10)
    peak = dft_peak(left, coarse - 10, coarse + 10, 0.5)
    check(abs(peak - STREAM) <= STREAM * 0.01, f"the left side's DFT peak near the stream: {peak} Hz")
    l_mag, r_mag = bin_mag(left[:RATE], STREAM), bin_mag(right[:RATE], STREAM)
    check(l_mag > 500 and r_mag < l_mag * 0.02, f"the stream at its pan: left {l_mag:.0f}, right {r_mag:.0f}")
    gaps = [i for i in range(0, len(left) - 4800, 4800) if bin_mag(left[i:i + 4800], STREAM) < l_mag * 0.5]
    check(not gaps, f"the stream drops out in {len(gaps)} of its 100 ms spans")
    prepared.end(fails, out[-3000:])
    print("ok: 880 Hz from the module's block transfer, refilled half by half, and the 1 kHz ADX stream on the left")


if __name__ == "__main__":
    main()
