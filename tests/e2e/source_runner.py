#!/usr/bin/env python3
"""The demo's packages compiled into a runner give the interpreted frames.

zl_generate writes the demo disc's EE functions and its VU1 program as C++
packages; the host compiler builds them here (with the flags the test is
given: -O2, as a runner build has, and UBSan in the sanitizer build) and
links them, with the runner's own objects and libraries as the recorded
link line of runner_source_kit names them, into Zandolin2Runner_source. That runner runs 600 vertical blanks with the
VU1 statistics and the checking mode on: the packages register in place of
native.bin, every VU1 start runs the compiled-in program and the checking
mode reports nothing. Its frame hashes (LW_DUMP_HASH) equal, line for line,
those of the plain runner with the EE and the VU interpreted
(LW_NATIVE=interp LW_VUNATIVE=0).

usage: source_runner.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <zl_generate>
                        <link record> <host c++> <repository> [compile flags ...]
"""
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import time

import prepared

FRAMES = 600
# The machine is shared: a few compiles at a time.
JOBS = 4


def link_line(record, objects, out):
    """The recorded link of runner_source_kit with objects after its own
    main object and out as the program; the folder it runs in."""
    lines = open(record).read().splitlines()
    cwd, args = lines[0], lines[1:]
    o = args.index("-o")
    args[o + 1] = out
    mains = [i for i, a in enumerate(args) if a.endswith("main.cpp.o")]
    if len(mains) != 1:
        raise SystemExit(f"{record}: no single main object in the recorded link")
    return cwd, args[:mains[0] + 1] + objects + args[mains[0] + 1:]


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_source_runner_")
    generate, record, cxx, repo = sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]
    flags = sys.argv[8:]
    if not os.path.exists(record):
        print(f"FAIL: {record} is missing: build the target runner_source_kit")
        sys.exit(1)
    times = {}

    t = time.monotonic()
    packages = os.path.join(top, "packages")
    p = subprocess.run([generate, "disc=" + disc, "out=" + packages, "quiet=true"], cwd=top,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if p.returncode != 0:
        print("FAIL: zl_generate:\n" + p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace"))
        sys.exit(1)
    sources = [os.path.join(packages, "all.cpp")] + sorted(glob.glob(os.path.join(packages, "p*", "code.cpp")))
    vu1 = os.path.join(packages, "vu1", "code.cpp")
    check(os.path.exists(vu1), "zl_generate wrote no vu1 package")
    sources += [vu1] if os.path.exists(vu1) else []
    sources.append(os.path.join(repo, "runner", "src", "source_packages.cpp"))
    times["generate"] = time.monotonic() - t

    t = time.monotonic()
    objects = os.path.join(top, "objects")
    os.makedirs(objects)

    def compile_one(i):
        obj = os.path.join(objects, f"{i:03d}.o")
        c = subprocess.run([cxx, "-std=c++20", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror", *flags,
                            "-I" + repo, "-c", sources[i], "-o", obj], capture_output=True, timeout=900)
        return obj, c.returncode, sources[i] + ":\n" + c.stderr.decode(errors="replace")

    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        built = list(pool.map(compile_one, range(len(sources))))
    for _, code, text in built:
        check(code == 0, "a package does not compile: " + text[:4000])
    prepared.end(fails)
    times["compile"] = time.monotonic() - t

    t = time.monotonic()
    source_runner = os.path.join(top, "Zandolin2Runner_source")
    cwd, args = link_line(record, [o for o, _, _ in built], source_runner)
    p = subprocess.run(args, cwd=cwd, capture_output=True, timeout=300)
    if p.returncode != 0:
        print("FAIL: the link:\n" + p.stderr.decode(errors="replace")[:4000])
        sys.exit(1)
    times["link"] = time.monotonic() - t

    def run(name, program, settings):
        dump = os.path.join(top, name)
        os.makedirs(dump)
        started = time.monotonic()
        code, out, log = prepared.run_headless(program, top, data, disc, {
            "LW_FRAMES": str(FRAMES), "LW_DUMP": dump, "LW_DUMP_HASH": "1", **settings}, timeout=600)
        times[name] = time.monotonic() - started
        check(code == 0, f"the {name} run: exit code {code}\n{out[-4000:]}")
        shutil.copy(os.path.join(data, "Logs", "runner.log"), os.path.join(top, name + ".log"))
        return log, open(os.path.join(dump, "hashes.tsv")).read().splitlines()

    native = os.path.join(data, "Recomp", "native.bin")
    log, source_hashes = run("source", source_runner, {"LW_VU1_STATS": "1", "LW_VUCHECK": "1"})
    m = re.search(r"native: (\d+) source-built functions registered in place of (.*) \(([0-9a-f]{8})-([0-9a-f]{8})\)\n",
                  log)
    check(m is not None and m.group(2) == native and int(m.group(1)) > 10,
          "the source run's registration line:\n" + log[-4000:])
    if m:
        # The demo's text starts at 0x00100000: its code is in the range.
        check(int(m.group(3), 16) < 0x00200000, "the registered range holds the demo's text: " + m.group(0))
    starts = re.findall(r"vu1 starts to f(\d+): (\d+) compiled, (\d+) interpreted\n", log)
    check(len(starts) >= 1 and all(int(c) > 0 and i == "0" for _, c, i in starts),
          f"the VU1 start lines: {starts}")
    check("vucheck:" not in log, "the checking mode reported:\n" + log[-4000:])

    log, interp_hashes = run("interpreted", runner, {"LW_NATIVE": "interp", "LW_VUNATIVE": "0"})
    check("NATIVE=interp" in log and "VU microprograms" not in log, "the interpreted run's lines:\n" + log[-4000:])
    shown = prepared.same_hashes(check, FRAMES, source_hashes, interp_hashes, ("source-built", "interpreted"), top)
    prepared.end(fails)
    spent = ", ".join(f"{k} {v:.0f} s" for k, v in times.items())
    print(f"{m.group(0).strip()}; {len(sources)} files; {len(shown)} frames, {len(source_hashes)} hash lines alike; {spent}")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
