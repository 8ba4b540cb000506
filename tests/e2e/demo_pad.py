#!/usr/bin/env python3
"""The demo disc reads its pad: Zandolin2Runner runs the prepared demo with
scripted presses (PRESS), and the demo's transcript shows each press and
its release as the button bits the pad module reports (cross is bit 14,
start bit 3), in order, the text file it read from its own disc and the
module id of its own IOP module, whose printf text stays out of the output
without the debug setting.

usage: demo_pad.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_pad_")
    code, out, _ = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "200",
                                                                   "LW_PRESS": "cross@60,start@120"})
    check(code == 0, f"the runner exited {code}")
    pads = [line.split("pad buttons ")[1].strip() for line in out.splitlines() if "demo: pad buttons " in line]
    check(pads == ["0000", "4000", "0000", "0008", "0000"], f"pad transcript {pads}")
    check("demo: HELLO.TXT says: Hello from a text file on the demo disc" in out, "the disc's text file")
    check("demo: IOP module DEMOMOD.IRX loaded as module 3, start result 0\n" in out, "the demo's IOP module")
    check("iop printf:" not in out, "module printf text without the debug setting")
    prepared.end(fails, out[-3000:])
    print("ok: the demo saw cross and start pressed and released")


if __name__ == "__main__":
    main()
