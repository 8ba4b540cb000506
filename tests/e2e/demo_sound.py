#!/usr/bin/env python3
"""The demo disc's sound: Zandolin2Runner runs the prepared demo, whose EE
program talks to the sound library's IOP side with packets of its own. Its
transcript holds the library's answers; the LW_WAV capture holds the 660 Hz
tone of TONE.FSB on voice 0, panned left (pan 64: left and right gains
truncate(cos / sin of 64/255 x 90 degrees x 1.4142 x 255), 332 and 138),
for one second (24,000 frames at 24,000 Hz), then silence at 660 Hz. The
demo plays other tones beside it through the SPU2 (440, 880 and 1,000 Hz),
so the tone is told apart by its frequency: a Goertzel filter finds where
it sounds, its pan is the ratio of its magnitudes on the two channels, and
sox (behind a band-pass filter) and a plain-Python DFT each find the tone
within 1 %. A second run takes an
in-memory snapshot mid-tone and loads it 20 frames later: the whole capture
after the load, the ADX stream's samples with it, repeats what followed the
saved frame.

usage: demo_sound.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import math
import os
import re
import struct
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

TRANSCRIPT = [
    "[_print] demo: fmod init answered 1",
    "[_print] demo: fmod version 03730004",
    "[_print] demo: fmod bank from the disc: sample 5a000000",
    re.compile(r"\[_print\] demo: fmod heap block 400040 for (\d+) bytes, (\d+) bytes free"),
    "[_print] demo: fmod bank from the heap: sample 5a000001",
    "[_print] demo: fmod song load answered 5b000000",
    "[_print] demo: fmod song sample 0: 5a000002, 24000 Hz, 24000 frames",
    "[_print] demo: fmod song sample 1: 5a000003, 24000 Hz, 6000 frames",
    "[_print] demo: fmod song 5b000000 loaded: status 0, 2 samples",
    "[_print] demo: fmod voice 0 playing 1, voice 1 playing 0",
    "[_print] demo: fmod stream 5c000000 plays on voice 1",
    "[_print] demo: fmod stream position 0 ms",
    "[_print] demo: fmod stream 5c000000: 2 sub-sounds, status 0",
]


def in_order(text, wanted):
    lines = text.splitlines()
    at, found = 0, []
    for w in wanted:
        while at < len(lines):
            m = w.fullmatch(lines[at]) if isinstance(w, re.Pattern) else lines[at] == w
            at += 1
            if m:
                found.append(m)
                break
        else:
            return w if isinstance(w, str) else w.pattern, found
    return None, found


def read_wav(path):
    with wave.open(path) as w:
        assert w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getframerate() == 48000
        raw = w.readframes(w.getnframes())
    pcm = struct.unpack("<%dh" % (len(raw) // 2), raw)
    return raw, pcm[0::2], pcm[1::2]


def dft_peak(x, lo, hi, step):
    """The frequency in [lo, hi] with the largest DFT magnitude."""
    best = (0.0, lo)
    n = len(x)
    f = lo
    while f <= hi:
        w = 2 * math.pi * f / 48000
        re_ = sum(x[i] * math.cos(w * i) for i in range(n))
        im = sum(x[i] * math.sin(w * i) for i in range(n))
        best = max(best, (re_ * re_ + im * im, f))
        f += step
    return best[1]


def tone_magnitude(x, f):
    """The magnitude of frequency f in x under a Hann window (Goertzel)."""
    n = len(x)
    w = 2 * math.pi * f / 48000
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for i, v in enumerate(x):
        s0 = v * (0.5 - 0.5 * math.cos(2 * math.pi * i / max(n - 1, 1))) + c * s1 - s2
        s2, s1 = s1, s0
    return math.sqrt(max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0))


BLOCK = 800


def tone_blocks(left, right, f):
    """Per block of 800 frames, the larger channel's magnitude of f."""
    return [max(tone_magnitude(left[i:i + BLOCK], f), tone_magnitude(right[i:i + BLOCK], f))
            for i in range(0, len(left) - BLOCK + 1, BLOCK)]


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_sound_")

    wav1 = os.path.join(top, "plain.wav")
    code, out, _ = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "300", "LW_WAV": wav1})
    check(code == 0, f"the runner exited {code}")
    missing, found = in_order(out, TRANSCRIPT)
    check(missing is None, f"the transcript lacks, in its place: {missing}")
    if missing is None:
        size, free = int(found[3].group(1)), int(found[3].group(2))
        check(size > 0, "the bank was read from the disc")
        check(free == 0x400000 - 64 - ((size + 63) & ~63), f"free heap bytes {free} after the name and the bank")

    raw1, left, right = read_wav(wav1)
    mags = tone_blocks(left, right, 660.0)
    peak = max(mags) if mags else 0.0
    on = [i for i, m in enumerate(mags) if m > 0.1 * peak] if peak > 0 else []
    check(bool(on), "the capture holds the tone")
    if not on:
        sys.exit(1)
    start, end = on[0] * BLOCK, (on[-1] + 1) * BLOCK
    # 24,000 source frames at 24,000 Hz are 48,000 output frames: 60 blocks,
    # give or take the blocks the edges fall in.
    check(abs((end - start) - 48000) <= 2 * BLOCK, f"the tone lasts {end - start} frames, not 48,000")
    check(end + 48000 < len(left), "the capture goes on well past the tone")
    check(all(m < 0.01 * peak for m in mags[on[-1] + 2:]), "no 660 Hz after the tone")

    seg = slice(start + 4800, start + 4800 + 24000)
    f = dft_peak(left[seg.start:seg.start + 4800], 600, 720, 1.0)
    check(abs(f - 660) <= 6.6, f"the DFT finds {f} Hz")
    seg_wav = os.path.join(top, "seg.wav")
    subprocess.run(["sox", wav1, seg_wav, "trim", f"{seg.start}s", f"{seg.stop - seg.start}s"], check=True)
    st = subprocess.run(["sox", seg_wav, "-n", "remix", "1", "sinc", "-a", "120", "-t", "40", "600-720", "stat"], capture_output=True,
                        text=True).stderr
    m = re.search(r"Rough\s+frequency:\s+(\d+)", st)
    check(m is not None and abs(int(m.group(1)) - 660) <= 6.6, f"sox finds {m.group(1) if m else '?'} Hz")
    ratio = tone_magnitude(left[seg], 660.0) / max(tone_magnitude(right[seg], 660.0), 1e-9)
    check(abs(ratio - 332 / 138) <= 0.01 * 332 / 138, f"left/right {ratio:.4f}, not {332 / 138:.4f}")

    # A snapshot saved mid-tone and loaded 20 frames later.
    a = start // 800 + 20
    b = a + 20
    wav2 = os.path.join(top, "snap.wav")
    code, out2, _ = prepared.run_headless(runner, top, data, disc,
                                          {"LW_FRAMES": "300", "LW_WAV": wav2, "LW_SNAPTEST": f"{a},{b}"})
    check(code == 0, f"the snapshot run exited {code}")
    raw2, _, _ = read_wav(wav2)
    d = next((i for i in range(0, min(len(raw1), len(raw2)), 4) if raw1[i:i + 4] != raw2[i:i + 4]), None)
    check(d is not None, "the snapshot load changed the capture")
    if d is not None:
        # The rest of the capture, the ADX stream's samples included: the
        # tone is periodic, its end and the silence after it are not.
        chunk = raw2[d:]
        x = raw1.find(chunk, max(0, d - 4 * 802 * 40))
        while 0 <= x < d and x % 4:
            x = raw1.find(chunk, x + 1)
        if x >= d:
            x = -1
        check(x >= 0, "what followed the load is in the plain capture")
        if x >= 0:
            back = (d - x) // 4
            check(abs(back - 20 * 800.8) <= 2 * 801, f"it repeats from {back} frames back, not about 20 frames")
            check(start * 4 <= x < end * 4, "the repeated part starts mid-tone")
    prepared.end(fails, out[-3000:])
    print("ok: the demo's sound-library client was answered, its tone and pan are in the capture, "
          "and a snapshot load repeats what followed the saved frame")


if __name__ == "__main__":
    main()
