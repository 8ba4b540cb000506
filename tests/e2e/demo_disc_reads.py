#!/usr/bin/env python3
"""The demo's IOP module reads the disc through the host-served IOP
libraries: Zandolin2Runner runs the prepared demo with the setting that
shows the IOP modules' output (LW_DEBUG), and the module's lines hold the
XXH3-64 of HELLO.TXT read through ioman (checked against isoinfo -x and
xxhsum -H3), of sectors 16-31 read through cdvdman (against dd and xxhsum
-H3), the completion callback's code, the disc type and clock, and notes
converted to pitches and back through libsd (against a Python model of the
published formulas).

usage: demo_disc_reads.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ps2", "iop", "sound"))
import pitch_model  # noqa: E402
import prepared  # noqa: E402

NOTES = [(60, 0), (72, 0), (48, 0), (69, 0), (61, -1), (84, 64)]


def xxh3(data):
    p = subprocess.run(["xxhsum", "-H3", "-"], input=data, capture_output=True, check=True)
    return p.stdout.split()[-1].decode() if b"=" in p.stdout else p.stdout.split()[0].decode()


def expected_lines(disc):
    hello = subprocess.run(["isoinfo", "-i", disc, "-x", "/HELLO.TXT;1"], capture_output=True, check=True).stdout
    sectors = subprocess.run(["dd", "if=" + disc, "bs=2048", "skip=16", "count=16", "status=none"],
                             capture_output=True, check=True).stdout
    lines = [
        "iop printf: demomod: HELLO.TXT %d bytes xxh3 %s" % (len(hello), xxh3(hello)),
        "iop printf: demomod: cdvdman callback code 1",
        "iop printf: demomod: sectors 16-31 %d bytes xxh3 %s" % (len(sectors), xxh3(sectors)),
        "iop printf: demomod: disc type 12 clock 12:00:00 01/01/04",
    ]
    for note, fine in NOTES:
        ok, pitch = pitch_model.note_to_pitch(60, 0, note, fine & 0xFFFF)
        back = pitch_model.pitch_to_note(60, 0, pitch)
        lines.append("iop printf: demomod: note %d fine %d pitch %04x back %04x" % (note, fine, pitch, back))
    return lines


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_disc_reads_")
    code, out, log = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "30", "LW_DEBUG": "1"})
    check(code == 0, f"the runner exited {code}")
    got = [l for l in out.splitlines() if re.match(r"iop printf: demomod: (HELLO|cdvdman|sectors|disc|note)", l)]
    want = expected_lines(disc)
    check(sorted(got) == sorted(want), "the module's lines differ:\n got %s\nwant %s" % (got, want))
    check(got.index(want[2]) > got.index(want[0]) if want[2] in got and want[0] in got else False,
          "the sectors follow HELLO.TXT")
    check("not implemented" not in out, "every library call was served")
    prepared.end(fails, out[-4000:])
    print("ok: the demo module read the disc through ioman and cdvdman and converted notes through libsd")


if __name__ == "__main__":
    main()
