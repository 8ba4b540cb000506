#!/usr/bin/env python3
"""The rollback buffer's check mode over the demo: Zandolin2Runner runs the
prepared demo for 660 vertical blanks (enough to reach frame 600 and its
line through the rewinds) under the rollback test (LW_RBTEST: from frame 5,
every 40 frames, 3 frames back) with LW_RBCHECK=1, once with the GPU
renderer (LW_SW=0, on lavapipe) and once with the software one (LW_SW=1),
which compares every page of every tracked region with its shadow at each
commit and stops the program at a page that changed without the tracking
reporting it. The run
must end with exit code 0 and the check's line counting the commits.

usage: demo_rbcheck.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402


def main():
    runner, _, disc, top, data, fails, check = prepared.begin("zl_rbcheck_")
    # The GPU renderer (on lavapipe; run_headless picks the software one
    # unless told), then the software one, whose local memory is an area of
    # its own that its draws and transfers mark.
    for extra in ({"LW_SW": "0"}, {"LW_SW": "1"}):
        env = {"LW_FRAMES": "660", "LW_RBTEST": "5,40,3", "LW_RBCHECK": "1", **extra}
        code, out, _ = prepared.run_headless(runner, top, data, disc, env)
        check(code == 0, f"{extra}: the runner exited {code}")
        lines = re.findall(r"rb check: (\d+) commits, (\d+) pages compared, none changed without a report", out)
        check(lines, f"{extra}: no check line")
        if lines:
            commits, pages = (int(x) for x in lines[-1])
            check(commits >= 550, f"{extra}: {commits} commits checked")
            # EE RAM alone has 8192 pages; local memory adds 1024.
            least = 8192 + (1024 if extra["LW_SW"] == "1" else 0)
            check(pages >= commits * least, f"{extra}: {pages} pages compared over {commits} commits")
        check("rb: " in out, f"{extra}: no statistics line")
        prepared.end(fails, out[-3000:])
    print(f"ok: {lines[-1][0]} commits, every page as the tracking reported")


if __name__ == "__main__":
    main()
