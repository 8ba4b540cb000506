#!/usr/bin/env python3
"""The compatibility line at the end of a run, read by Python's json.

The demo prepared by the real tool runs in compat mode to its frame limit:
one "compat: " line, its keys in order and of their types, result "frames",
build the commit id the runner logged (40 hexadecimal digits), the demo's
interpreted entries as hexadecimal addresses. A program that stops itself
with BREAK reports "fatal" with its message; a press watch that times out
reports "watch" with the watch's message. Settings that do not parse stop
the start; a progress file that cannot be opened is logged and the run goes
on.

usage: compat_report.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <react disc> <deaf disc> <break disc>
"""
import json
import os
import re
import sys

import prepared

KEYS = [("system", str), ("result", str), ("frames", int), ("cycles", int), ("idle_cycles", int),
        ("cycles_per_insn", int), ("interp_insns", int), ("interp_entries", list), ("interp_entries_other", int),
        ("unimplemented", list), ("fatal", str), ("shown", int), ("lit", int), ("ram_still_since", int),
        ("fallback", bool), ("build", str), ("stretches", list), ("stretches_other", int)]


def compat_lines(out):
    return [l[len("compat: "):] for l in out.splitlines() if l.startswith("compat: {")]


def main():
    runner, prepare, demo, _, _, brk = (os.path.abspath(a) for a in sys.argv[1:7])
    top = prepared.workdir("zl_compat_report_")
    fails = []
    check = prepared.checker(fails)
    data, _ = prepared.prepare(prepare, top, demo)

    code, out, log = prepared.run_headless(runner, top, data, demo, {"LW_COMPAT": "1", "LW_FRAMES": "3600"})
    check(code == 0, f"the demo's run: exit code {code}\n{out[-3000:]}")
    lines = compat_lines(out)
    check(len(lines) == 1, f"{len(lines)} compat lines, not one")
    line = json.loads(lines[0]) if lines else {}
    check([k for k in line] == [k for k, _ in KEYS], f"the keys {list(line)}")
    for k, t in KEYS:
        v = line.get(k)
        check(type(v) is t, f"{k} is {type(v).__name__}, not {t.__name__}")
    check(line.get("system") == "ps2" and line.get("result") == "frames" and line.get("frames") == 3600,
          f"system {line.get('system')}, result {line.get('result')}, frames {line.get('frames')}")
    commit = re.search(r"commit=([0-9a-f]+)", log)
    check(re.fullmatch(r"[0-9a-f]{40}", line.get("build", "")) is not None and commit and
          line["build"] == commit.group(1) and set(line["build"]) != {"0"},
          f"build {line.get('build')}, the log's commit {commit.group(1) if commit else None}")
    for e in line.get("interp_entries", []):
        check(list(e) == ["pc", "n"] and re.fullmatch(r"[0-9a-f]{8}", e["pc"]) and e["n"] > 0, f"entry {e}")
    for u in line.get("unimplemented", []):
        check(list(u) == ["name", "n", "pc", "ra", "client"] and u["n"] > 0, f"note {u}")
    check(line.get("shown", 0) > 3000 and line.get("lit", 0) > 0, f"shown {line.get('shown')}, lit {line.get('lit')}")
    check(line.get("cycles", 0) >= 3600 * 4920115 - 4920115, f"cycles {line.get('cycles')}")
    print(f"demo: {len(line.get('interp_entries', []))} interpreted entries, "
          f"{len(line.get('unimplemented', []))} notes, {line.get('interp_insns')} interpreted instructions")
    check(line.get("interp_entries") and line.get("interp_insns", 0) > 0,
          f"the demo's interpreted work: {line.get('interp_entries')}, {line.get('interp_insns')} instructions")

    # A guest stopped by BREAK.
    data_b = os.path.join(top, "break")
    os.makedirs(data_b)
    data_b, _ = prepared.prepare(prepare, data_b, brk)
    code, out, _ = prepared.run_headless(runner, top, data_b, brk, {"LW_COMPAT": "1", "LW_FRAMES": "600"})
    lines = compat_lines(out)
    check(code == 1 and len(lines) == 1, f"the BREAK run: exit code {code}, {len(lines)} compat lines\n{out[-2000:]}")
    line = json.loads(lines[0]) if lines else {}
    check(line.get("result") == "fatal" and line.get("fatal", "").startswith("break 0 at ") and
          line.get("frames", 0) < 600,
          f"the BREAK run reports {line.get('result')} {line.get('fatal')!r} at {line.get('frames')}")

    # A press watch that times out.
    code, out, _ = prepared.run_headless(runner, top, data, demo, {
        "LW_COMPAT": "1", "LW_FRAMES": "600", "LW_PRESS": "@10?u32[100]==12345~20"})
    lines = compat_lines(out)
    check(code == 1 and len(lines) == 1, f"the watch run: exit code {code}, {len(lines)} compat lines")
    line = json.loads(lines[0]) if lines else {}
    check(line.get("result") == "watch" and line.get("fatal", "").startswith("PRESS: @10?u32[100]==12345~20 timed out"),
          f"the watch run reports {line.get('result')} {line.get('fatal')!r}")

    # Without compat mode: no line.
    code, out, _ = prepared.run_headless(runner, top, data, demo, {"LW_FRAMES": "60"})
    check(code == 0 and not compat_lines(out), f"compat mode off: exit code {code}, {len(compat_lines(out))} lines")

    # Settings.
    code, out, _ = prepared.run_headless(runner, top, data, demo, {"LW_COMPAT": "1", "LW_COMPAT_PROBE": "12x"})
    check(code != 0 and "compat: LW_COMPAT_PROBE is not a vblank count: 12x" in out,
          f"a bad LW_COMPAT_PROBE: exit code {code}\n{out[-1000:]}")
    bad = os.path.join(top, "no-such-folder", "progress")
    code, out, _ = prepared.run_headless(runner, top, data, demo, {
        "LW_COMPAT": "1", "LW_FRAMES": "60", "LW_COMPAT_PROGRESS": bad})
    check(code == 0 and f"compat: cannot open LW_COMPAT_PROGRESS {bad} No such file or directory" in out and
          len(compat_lines(out)) == 1, f"an unopenable progress file: exit code {code}\n{out[-1000:]}")

    prepared.end(fails)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
