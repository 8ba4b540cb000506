#!/usr/bin/env python3
"""A game that rewrites its own code, run natively by the real programs.

Zandolin2Prepare prepares the disc of k_rewrite; Zandolin2Runner runs it
with that native.bin. The program calls probe natively, overwrites probe's
first words and flushes the instruction cache: the code watch takes probe
(and only probe) from native code, and the changed probe runs in the
interpreter (it answers 42). It puts the words back, which makes probe
native again, and starts itself again with ExecPS2, whose text check finds
the recompiled program: the new entry runs natively. Which code ran is read
from the runner's own lines: the watch's line, and the "ee: interpreting"
line that the interpreter prints the first time it enters a function.
Symbol addresses come from readelf.

usage: runner_rewrite.py <Zandolin2Runner> <Zandolin2Prepare> <disc> <k_rewrite.elf>
"""
import os
import re
import subprocess
import sys

import prepared


def symbols(elf):
    out = subprocess.run(["mipsel-linux-gnu-readelf", "-sW", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 8 and f[3] == "FUNC":
            syms[f[7]] = int(f[1], 16)
    return syms


def main():
    runner, prepare, disc, elf = (os.path.abspath(a) for a in sys.argv[1:5])
    top = prepared.workdir("zl_rewrite_")
    fails = []
    check = prepared.checker(fails)

    data, native = prepared.prepare(prepare, top, disc)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_FRAMES": "30"}
    p = subprocess.run([runner, "--data", data, "--disc", disc, "--native", native], cwd=top, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    log = open(os.path.join(data, "Logs", "runner.log"), encoding="utf-8", errors="replace").read()
    check(p.returncode == 0, f"exit code {p.returncode}\n{log}")
    sym = symbols(elf)
    probe, again, main_ = sym["probe"], sym["again"], sym["main"]

    m = re.search(r"native: (\d+) functions from .*, standalone \(([0-9a-f]{8})-([0-9a-f]{8})\)\n", log)
    check(m is not None, "the functions line:\n" + log)
    lines = [l for l in log.splitlines()
             if l.startswith("[_print] rewrite:") or l.startswith("ee: ") or l.startswith("native: 00")]
    want = [
        "[_print] rewrite: probe 16",
        # The function whose words hold probe (probe may be one of its entries).
        re.compile(r"native: [0-9a-f]{8}: its text changed; interpreted until it is restored"),
        f"ee: interpreting {probe:08x} (ra ",
        "[_print] rewrite: rewritten probe 42",
        "[_print] rewrite: restored probe 16",
        "[_print] rewrite: started again, probe 16",
    ]
    at = 0
    for w in want:
        while at < len(lines) and not (w.fullmatch(lines[at]) if isinstance(w, re.Pattern) else lines[at].startswith(w)):
            at += 1
        check(at < len(lines), f"the line {w if isinstance(w, str) else w.pattern!r} in its place among\n" +
              "\n".join(lines))
        at += 1
    # Native code ran wherever the text was the recompiled program: the
    # interpreter entered probe (rewritten) and nothing else of the program.
    check(all(not l.startswith("ee: FlushCache") and not l.startswith("ee: exec") for l in lines),
          "native code as a whole was switched:\n" + "\n".join(lines))
    entered = [l for l in lines if l.startswith("ee: interpreting ")]
    check(len(entered) == 1, "interpreted entries:\n" + "\n".join(entered))
    for name, addr in (("main", main_), ("again", again)):
        check(all(f"ee: interpreting {addr:08x}" not in l for l in entered), f"{name} was interpreted")
    prepared.end(fails)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
