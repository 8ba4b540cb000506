#!/usr/bin/env python3
"""Seeds for the IPU's fuzz target: the slices of small intra movies made by
ffmpeg, each as IPU_CTRL flags and an IDEC word followed by the slice's bits,
and a few inputs for the other commands. Usage: make_fuzz_seeds.py OUT_DIR"""
import os
import struct
import subprocess
import sys
import tempfile


def movie(codec_args):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "seed.m2v")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "testsrc2=s=48x32", "-frames:v", "1", "-g", "1", "-q:v", "4"] + codec_args +
                       ["-f", "mpeg2video", path], check=True)
        with open(path, "rb") as f:
            return f.read()


def slices(es):
    """The bytes after each slice start code, up to the end of the stream."""
    at = 0
    while True:
        at = es.find(b"\x00\x00\x01", at)
        if at < 0 or at + 4 > len(es):
            return
        code = es[at + 3]
        if 1 <= code <= 0xAF:
            yield es[at + 4:]
        at += 3


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    n = 0

    def seed(ctrl, cmd, body):
        nonlocal n
        with open(os.path.join(out, "seed%03d" % n), "wb") as f:
            f.write(struct.pack("<II", ctrl, cmd) + body)
        n += 1

    for args, ctrl in ((["-c:v", "mpeg2video"], 0),
                       (["-c:v", "mpeg2video", "-intra_vlc", "1", "-non_linear_quant", "1", "-qmax", "28"], 1 << 21 | 1 << 22),
                       (["-c:v", "mpeg2video", "-alternate_scan", "1"], 1 << 20),
                       (["-c:v", "mpeg1video"], 1 << 23)):
        for body in list(slices(movie(args)))[:2]:
            qsc = body[0] >> 3
            seed(ctrl, 0x10000000 | qsc << 16 | 6, body)  # IDEC past the slice header
    seed(0, 0x70000001, bytes(range(256)) + bytes(128))    # CSC of one macroblock
    seed(0, 0x80000001, bytes(range(256)) * 4)             # PACK to indices
    seed(0, 0x30000000, bytes([0x01, 0x0F, 0x80, 0x00]))   # VDEC of an escape
    seed(0, 0x20000000, bytes([0x00, 0x80, 0x00, 0x00, 0x01, 0xB3]))  # BDEC, no coded block


main()
