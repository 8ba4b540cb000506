#!/usr/bin/env python3
"""End-to-end checks of Zandolin2Runner with native.bin files.

A file that the assembler's own writer wrote binds and the demo disc runs;
damaged copies of a real file (truncated, a wrong magic, version or
architecture, tables out of range, unaligned or overlapping spans, slots
past the code, an entry outside the code, fastmem code built for no RAM
mask, an import the runtime lacks) are each refused with the reader's message, and the runner
leaves through the boot's failure path.

usage: runner_native.py <Zandolin2Runner> <native_seed_writer> <demo disc>
"""
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL: " + what)


def run(runner, top, native, frames):
    data = os.path.join(top, "data")
    os.makedirs(os.path.join(data, "Recomp"), exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_SW": "1", "LW_FRAMES": str(frames)}
    p = subprocess.run([runner, "--data", data, "--disc", DISC, "--native", native], cwd=top, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    logp = os.path.join(data, "Logs", "runner.log")
    log = open(logp, encoding="utf-8", errors="replace").read() if os.path.exists(logp) else ""
    return p.returncode, log


def layout(b):
    """Offsets of the tables of a native code file."""
    h = list(struct.unpack_from("<14I", b, 0))
    at = 56
    names = []
    for _ in range(h[3]):
        n = struct.unpack_from("<H", b, at)[0]
        names.append((at, b[at + 2:at + 2 + n]))
        at += 2 + n
    t = {"header": h, "names": names, "functions": at}
    t["labels"] = t["functions"] + 8 * h[4]
    t["records3"] = t["labels"] + 32 * h[5]
    t["spans"] = t["records3"] + 12 * h[6]
    t["ranges"] = t["spans"] + 20 * h[7]
    t["pool"] = t["ranges"] + 12 * h[8]
    t["faults"] = t["pool"] + 4 * h[9]
    t["code"] = t["faults"] + 12 * h[12]
    return t


def word(b, at, v):
    b = bytearray(b)
    struct.pack_into("<I", b, at, v)
    return bytes(b)


def damaged(real, spans):
    t = layout(real)
    h = t["header"]
    ram = next(at for at, n in t["names"] if n == b"mem.ram")
    # The second span (VU1) of a file of two made to start at the first
    # span's range, so that both claim it.
    shared = word(spans, layout(spans)["spans"] + 20 + 12, 0)
    return [
        ("truncated in the header", real[:30], "short header"),
        ("a wrong magic", b"LWKM" + real[4:], "not a native code file of this version"),
        ("version 16", word(real, 4, 16), "not a native code file of this version"),
        ("architecture 2 (x64_win)", word(real, 8, 2), "built for arch 2, this host runs 1"),
        ("more imports than bytes", word(real, 12, len(real) + 1), "short import table"),
        ("truncated in the names", real[:t["names"][-1][0] + 3], "short import table"),
        ("truncated in the code", real[:-1], "bad table sizes"),
        ("a table count out of range", word(real, 16, h[4] + 1), "bad table sizes"),
        ("a count past the file", word(real, 36, 0x7FFFFFFF), "bad table sizes"),
        ("slots past the code", word(real, 44, h[11] + 16), "bad import slots"),
        ("an entry outside the code", word(real, t["functions"] + 4, h[11]), "function outside the code"),
        ("a span kind past 4", word(real, t["spans"], 9), "bad span kind"),
        ("a span's code outside", word(real, t["spans"] + 8, h[11] + 8), "function outside the code"),
        ("span ranges past the table", word(real, t["spans"] + 12, h[8]), "bad span ranges"),
        ("an unaligned span range", word(real, t["ranges"], 0x12), "bad span range"),
        ("a span range past the pool", word(real, t["ranges"] + 8, h[9]), "bad span range"),
        ("spans that overlap", shared, "bad span range"),
        ("code for fastmem with no RAM mask", word(real[:t["code"]], 48, 1) + bytes(12) + real[t["code"]:],
         "fastmem code for the RAM mask 00000000, this host has fe000000"),
        ("an import the runtime lacks", real[:ram + 2] + b"mem.rbm" + real[ram + 9:], "the runtime has no mem.rbm"),
    ]


def main():
    global DISC
    runner, writer, DISC = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_native_")
    seeds = os.path.join(top, "seeds")
    os.makedirs(seeds)
    subprocess.run([writer, seeds], check=True)

    # A bound file whose one function lies above the demo's text: the demo
    # runs interpreted under the real runner and prints its greeting.
    far = os.path.join(seeds, "far.bin")
    code, log = run(runner, top, far, 60)
    check(code == 0, f"a bound file: exit code {code}\n{log}")
    check(f"native: 1 functions from {far}, standalone (01f00000-01f00004)" in log, "the functions line:\n" + log)
    check("[_print] demo: hello from the Zandolin 2 demo disc" in log, "the demo ran:\n" + log)

    real = open(os.path.join(seeds, "mem.bin"), "rb").read()
    spans = open(os.path.join(seeds, "spans.bin"), "rb").read()
    for what, bytes_, message in damaged(real, spans):
        path = os.path.join(top, "damaged.bin")
        with open(path, "wb") as f:
            f.write(bytes_)
        code, log = run(runner, top, path, 10)
        check(code == 1, f"{what}: exit code {code}")
        check(f"native: {path}: {message}\n" in log, f"{what}: the line 'native: {path}: {message}' in\n{log}")
        check("ps2.boot failed or returned unexpectedly (exit 1)" in log, f"{what}: the boot's failure path")
    shutil.rmtree(top)
    if FAILS:
        print(f"0 passed, {len(FAILS)} failed")
        sys.exit(1)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
