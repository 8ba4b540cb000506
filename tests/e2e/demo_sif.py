#!/usr/bin/env python3
"""The demo disc's IOP module on the SIF: Zandolin2Runner runs the prepared
demo with the IOP modules' output shown (LW_DEBUG), its sound captured
(LW_WAV) and, in a second run, a button held (LW_PRESS). The output holds,
in order: the module's RPC server registered on its own thread, the EE's
command handled by the module, the EE's call served on that thread (with a
word of EE memory it read), pad 1 read through SIO2, the DMA callback, the
demo's line with the server's answer, the module's command and the DMA's
words, the module's handler of sound-driver command 0x9000 on the driver's
thread and the demo's line after the tone's set-up; and the module's own
bind and call of a server that the demo serves, with its answer. The capture's tone is
440 Hz within 1 %, measured by sox's spectrum and by a plain DFT here.
Under LW_PRESS the buttons that SIO2 gives the module are those the pad
module gives the demo.

usage: demo_sif.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import cmath
import math
import os
import re
import struct
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402
from demo_module import in_order  # noqa: E402

P = "iop printf: demomod: "
WANTED = [
    re.compile(re.escape(P) + r"rpc server 0de70001 serves on thread (\d+)"),
    P + "command 12 from the EE, word abcd0012",
    re.compile(re.escape(P) + r"rpc fno 1 from the EE, 16 bytes; EE memory holds c0de0440"),
    re.compile(re.escape(P) + r"SIO2 pad 1 answers ff 41 5a, buttons [0-9a-f]{4}"),
    P + "DMA to the EE done (callback)",
    re.compile(r"\[_print\] demo: IOP server answered 600d0001 after \d+ binds; its command said d0c0ffee, "
               r"its DMA wrote da7a0001 c0de0441"),
    re.compile(re.escape(P) + r"sound driver command 9000 on thread \d+, word 440"),
    "[_print] demo: sound driver took 32 bytes of the sine and answered 5d0 to command 9000; a 440 Hz tone plays",
]


def left_channel(path, start_s, seconds):
    w = wave.open(path)
    rate, ch = w.getframerate(), w.getnchannels()
    w.setpos(int(start_s * rate))
    n = int(seconds * rate)
    frames = w.readframes(n)
    s = struct.unpack("<%dh" % (len(frames) // 2), frames)
    return rate, s[0::ch]


def dft_peak(samples, rate, lo, hi, step):
    """The frequency of the largest DFT magnitude between lo and hi."""
    best, best_f = -1.0, 0.0
    f = lo
    while f <= hi:
        w = -2j * math.pi * f / rate
        acc = sum(v * cmath.exp(w * k) for k, v in enumerate(samples))
        if abs(acc) > best:
            best, best_f = abs(acc), f
        f += step
    return best_f


def sox_peak(path, lo, hi):
    """sox's spectrum of the left channel, its bins summed over the windows;
    the peak between lo and hi Hz (the demo plays other tones beside this
    one) refined by a parabola through its neighbours' log magnitudes."""
    p = subprocess.run(["sox", path, "-n", "remix", "1", "trim", "0.5", "1", "stat", "-freq"],
                       capture_output=True, text=True)
    bins = {}
    for line in p.stderr.splitlines():
        parts = line.split()
        if len(parts) != 2:
            continue
        try:
            f, a = float(parts[0]), float(parts[1])
        except ValueError:
            continue
        bins[f] = bins.get(f, 0.0) + a
    freqs = sorted(bins)
    i = max((k for k in range(1, len(freqs) - 1) if lo <= freqs[k] <= hi), key=lambda k: bins[freqs[k]])
    a, b, c = (math.log(bins[freqs[k]]) for k in (i - 1, i, i + 1))
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    return freqs[i] + offset * (freqs[i + 1] - freqs[i])


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_sif_")
    wav = os.path.join(top, "tone.wav")
    code, out, log = prepared.run_headless(runner, top, data, disc,
                                           {"LW_FRAMES": "120", "LW_DEBUG": "1", "LW_WAV": wav})
    check(code == 0, f"the runner exited {code}")
    missing = in_order(out, WANTED)
    check(missing is None, f"the runner's output lacks, in its place: {missing}")
    # The module's own call of the demo's server, whenever its thread gets to it.
    check(P + "the EE's server 0ee00001 answered fc345678" in out, "the module's call of the demo's server")
    check("[_print] demo: the module called the demo's own server 1 time(s)" in out, "the demo served it once")
    server = re.search(r"rpc server 0de70001 serves on thread (\d+)", out)
    served = re.search(r"iop: rpc 0de70001 fno 1 queued for thread (\d+)", out)
    check(server and served and server.group(1) == served.group(1), "the call went to the server's thread")
    driver = re.search(r"sound driver command 9000 on thread (\d+)", out)
    queued = re.search(r"iop: rpc 80000701 fno 36864 queued for thread (\d+)", out)
    check(driver and queued and driver.group(1) == queued.group(1), "command 9000 ran on the driver's thread")
    if os.path.exists(wav):
        rate, left = left_channel(wav, 0.5, 0.5)
        peak = dft_peak(left, rate, 400.0, 480.0, 0.5)
        check(abs(peak - 440.0) <= 4.4, f"the DFT's peak is at {peak} Hz")
        peak = sox_peak(wav, 400.0, 480.0)
        check(abs(peak - 440.0) <= 4.4, f"sox's spectrum peaks at {peak:.1f} Hz")
    else:
        check(False, "no WAV capture")
    # Start held on pad 1 from the first frame: the module's SIO2 read and
    # the demo's pad frame say the same buttons.
    code, out, log = prepared.run_headless(runner, top, data, disc,
                                           {"LW_FRAMES": "120", "LW_DEBUG": "1", "LW_PRESS": "start@0+400"})
    check(code == 0, f"the runner exited {code} under LW_PRESS")
    # Each change the demo prints is followed by the module's SIO2 read.
    pairs = re.findall(r"demo: pad buttons ([0-9a-f]{4})\n(?:.*\n)*?" + re.escape(P) +
                       r"SIO2 pad 1 answers ff 41 5a, buttons ([0-9a-f]{4})", out)
    check(len(pairs) >= 1 and int(pairs[0][0], 16) == 0x0008, f"the pad changes and SIO2 reads: {pairs}")
    for pad, sio2 in pairs:
        check(int(sio2, 16) == 0xFFFF & ~int(pad, 16), f"SIO2 says {sio2} (pressed as 0), the pad module {pad}")
    prepared.end(fails, out[-6000:])
    print("ok: the demo module served the EE on its own thread, used the SIF and SIO2, and the driver played 440 Hz")


if __name__ == "__main__":
    main()
