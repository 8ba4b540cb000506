#!/usr/bin/env python3
"""Probe mode on two programs whose picture freezes after four seconds.

Both are prepared by the real tool and run in compat mode with an input
probe due 1800 vertical blanks after the report first sees no progress. The
deaf program logs "compat probe: ... deaf" twice, and its line lists a
"stuck" stretch from the first probe to the second; the one that reacts to
Start logs its probes without ", deaf" (Start changed more than 64 bytes)
and lists no stuck stretch. Each run's frame hashes (LW_DUMP_HASH) equal a
run without probes (LW_COMPAT_PROBE=0), GS memory included (the software
renderer): a probe leaves the machine as it found it. The progress file (LW_COMPAT_PROGRESS), read with struct while the
run goes on, shows probe frames with bit 63 set and ends at the last
vertical blank that is a multiple of 60.

usage: compat_probe.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <react disc> <deaf disc> <break disc>
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

import prepared

FRAMES = 4200
PROBE = re.compile(r"^compat probe: vblank (\d+), bytes changed \[([-0-9, ]*)\](, deaf)?$", re.M)


def run(runner, top, data, disc, name, probe, progress):
    dump = os.path.join(top, name)
    os.makedirs(dump)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_SW": "1", "LW_MC": tempfile.mkdtemp(prefix="cards_", dir=top), "LW_COMPAT": "1",
           "LW_COMPAT_PROBE": probe, "LW_FRAMES": str(FRAMES), "LW_DUMP": dump, "LW_DUMP_HASH": "1",
           "LW_DUMP_EVERY": "30", "LW_COMPAT_PROGRESS": progress}
    seen = set()
    with open(os.path.join(dump, "err"), "wb") as err:
        p = subprocess.Popen([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 240
        while p.poll() is None and time.time() < deadline:
            try:
                with open(progress, "rb") as f:
                    b = f.read(8)
                if len(b) == 8:
                    seen.add(struct.unpack("<Q", b)[0])
            except OSError:
                pass
        if p.poll() is None:
            p.kill()
        code = p.wait()
    out = open(os.path.join(dump, "err"), encoding="utf-8", errors="replace").read()
    hashes = open(os.path.join(dump, "hashes.tsv")).read().splitlines()
    return code, out, hashes, seen


def main():
    runner, prepare, _, react, deaf, _ = (os.path.abspath(a) for a in sys.argv[1:7])
    top = prepared.workdir("zl_compat_probe_")
    fails = []
    check = prepared.checker(fails)
    for name, disc in (("deaf", deaf), ("react", react)):
        os.makedirs(os.path.join(top, name))
        data, _ = prepared.prepare(prepare, os.path.join(top, name), disc)
        progress = os.path.join(top, name + ".progress")
        code, out, hashes, seen = run(runner, top, data, disc, name + "_probes", "1800", progress)
        check(code == 0, f"{name}: exit code {code}\n{out[-3000:]}")
        probes = PROBE.findall(out)
        lines = [l[len("compat: "):] for l in out.splitlines() if l.startswith("compat: {")]
        line = json.loads(lines[0]) if len(lines) == 1 else {}
        stuck = [s for s in line.get("stretches", []) if s["kind"] == "stuck"]
        check([int(v) for v, _, _ in probes] == [2100, 3900], f"{name}: probes at {[v for v, _, _ in probes]}")
        counts = [[int(n) for n in c.split(", ")] for _, c, _ in probes]
        if name == "deaf":
            check(all(d for _, _, d in probes) and all(max(c) < 65 for c in counts),
                  f"deaf: {probes}")
            check(stuck == [{"kind": "stuck", "from": 2100, "to": 3900}], f"deaf: stretches {line.get('stretches')}")
        else:
            check(not any(d for _, _, d in probes) and all(c[0] >= 65 for c in counts), f"react: {probes}")
            check(not stuck, f"react: stretches {line.get('stretches')}")
        bit63 = sorted(v & ~(1 << 63) for v in seen if v >> 63)
        check(bit63 and bit63[-1] <= 2 * 630 and all(v % 60 == 0 for v in bit63),
              f"{name}: probe frames in the progress file {bit63[:5]}...")
        with open(progress, "rb") as f:
            last = struct.unpack("<Q", f.read(8))[0]
        check(last == FRAMES // 60 * 60, f"{name}: the progress file ends at {last}")

        _, out0, plain, _ = run(runner, top, data, disc, name + "_plain", "0", progress + ".plain")
        check(not PROBE.findall(out0), f"{name}: probes with LW_COMPAT_PROBE=0")
        check(len(plain) > FRAMES // 30 * 4 and any(l.startswith("gsmem\t") for l in plain) and hashes == plain,
              f"{name}: {len(hashes)} and {len(plain)} hash lines, not alike (in {top})")
        print(f"{name}: probes {counts}, {len(bit63)} probe readings of the progress file")
    prepared.end(fails)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
