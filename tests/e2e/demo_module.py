#!/usr/bin/env python3
"""The demo disc loads its own IOP module: Zandolin2Runner runs the prepared
demo with the setting that shows the IOP modules' output (LW_DEBUG), and
the runner's output and log hold, in order, the module-load request, the
module's start printing through the IOP's stdio (its arguments, a line it
built with the IOP C library's string and formatting functions, here
checked against Python's own printf-style formatting), the greeting of
the thread it started, and the demo's line with the module id and start
result that the module-load server answered.

usage: demo_module.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402


def expected_lines():
    """What the module prints, formatted here as C's printf formats it."""
    tail = " %d + %d = %d in hex %#06x" % (40, 2, 42, 42)
    built = "sysclib says" + tail
    return [
        "sif: load module \"cdrom0:\\\\DEMOMOD.IRX;1\"",
        "iop printf: demomod: started as %s with %d arguments, the first \"%s\"" % (
            "cdrom0:\\DEMOMOD.IRX;1", 2, "from the EE"),
        "iop printf: demomod: %s (%d + %d characters)" % (built, len(built) - len(tail), len(tail)),
        re.compile(r'iop printf: demomod: thread \d+ says "hello from an IOP thread"'),
        "[_print] demo: IOP module DEMOMOD.IRX loaded as module 3, start result 0",
    ]


def in_order(text, wanted):
    """The wanted lines (texts or patterns) as whole lines of text, in order;
    the first one missing, or None."""
    lines = text.splitlines()
    at = 0
    for w in wanted:
        match = (lambda s, w=w: w.fullmatch(s)) if isinstance(w, re.Pattern) else (lambda s, w=w: s == w)
        while at < len(lines) and not match(lines[at]):
            at += 1
        if at == len(lines):
            return w if isinstance(w, str) else w.pattern
        at += 1
    return None


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_module_")
    code, out, log = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "30", "LW_DEBUG": "1"})
    check(code == 0, f"the runner exited {code}")
    wanted = expected_lines()
    missing = in_order(out, wanted)
    check(missing is None, f"the runner's output lacks, in its place: {missing}")
    missing = in_order(log, wanted)
    check(missing is None, f"runner.log lacks, in its place: {missing}")
    check(out.count("iop printf: demomod: started") == 1, "the module started once")
    prepared.end(fails, out[-4000:])
    print("ok: the demo loaded its IOP module, which printed through stdio and sysclib")


if __name__ == "__main__":
    main()
