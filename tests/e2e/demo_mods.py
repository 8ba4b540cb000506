#!/usr/bin/env python3
"""The demo disc with the fixture mods, interpreted, natively and with a
mods blob: the same transcript and the same 600 frames of hashes each time.

Mods A and B hook the demo's score function before and after, mod C
replaces its bonus function (calling the original) and hands the demo its
setting from a before hook on the spare function. The boot driver runs the
disc with no native code, with a native.bin built for the mods' hooked set
(hooked calls go through the trampolines), and with that native.bin and a
mods blob built from the mods by the project's own lowering. A save-state
file of the machine with the mods, saved at frame 300 and loaded at 450 in
one run, gives the uninterrupted run's frames after the load. Then the
settings folder gives the setting its value, a native.bin built for no
hooked set ends the boot, and a blob of a changed mod is refused whole while
the mods run on interpreted.

usage: demo_mods.py <mods_boot> <mods_tool> <demo disc> <fixture mods folder>
"""
import os
import re
import shutil
import subprocess
import sys

import prepared

FRAMES = 600
TRAIL = "abFBAcG"


def run(boot, top, disc, native, mods, blob, name, more=None):
    dump = os.path.join(top, name)
    os.makedirs(dump)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_SW": "1", "LW_FRAMES": str(FRAMES), "LW_DUMP": dump, "LW_DUMP_HASH": "1",
           "LW_MC": os.path.join(top, name + "_cards"), **(more or {})}
    p = subprocess.run([boot, disc, native or "-", mods, blob or "-"], cwd=top, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    log = p.stderr.decode("utf-8", "replace")
    open(os.path.join(top, name + ".log"), "w").write(log)
    hashes = open(os.path.join(dump, "hashes.tsv")).read().splitlines()
    transcript = [l for l in log.splitlines() if l.startswith("[_print] ")]
    return p.returncode, log, hashes, transcript


def main():
    boot, tool, disc, fixture = (os.path.abspath(a) for a in sys.argv[1:5])
    top = prepared.workdir("zl_mods_")
    fails = []
    check = prepared.checker(fails)

    mods = os.path.join(fixture, "set")
    native = os.path.join(top, "native.bin")
    blob = os.path.join(top, "mods.bin")
    subprocess.run([tool, "native", disc, os.path.join(fixture, "hooks.txt"), native], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([tool, "blob", mods, blob], check=True, stdout=subprocess.DEVNULL)

    runs = {}
    for name, n, b in (("interpreted", None, None), ("native", native, None), ("blob", native, blob)):
        code, log, hashes, transcript = run(boot, top, disc, n, mods, b, name)
        runs[name] = (hashes, transcript)
        check(code == 0, f"the {name} run: exit code {code} (log in {top})")
        check(re.search(r"^ps2: mod set [0-9a-f]{16} \(3 mods\)$", log, re.M) is not None, f"{name}: the set line")
        lines = [l for l in transcript if "demo: mods " in l]
        check(len(lines) == 5 and all(l.endswith(f" {TRAIL} 5") for l in lines),
              f"{name}: the hooks' trail in order, the bonus replaced: {lines}")
        check(lines[:1] == ["[_print] demo: mods 991 437 287 abFBAcG 5"], f"{name}: the first results {lines[:1]}")
        stats = re.findall(r"mod: (\d+) interpreted calls into the region, (\d+) native calls", log)
        interp, nat = (int(x) for x in stats[-1]) if stats else (-1, -1)
        if name == "blob":
            check("mods: 9 functions from " + blob in log, f"{name}: the blob's line")
            check(interp == 0 and nat == 30, f"{name}: {interp} interpreted and {nat} native calls into the region")
        else:
            check(interp == 30 and nat == 0, f"{name}: {interp} interpreted and {nat} native calls into the region")
        if name != "interpreted":
            check(re.search(r"^native: \d+ functions from .*native\.bin, standalone", log, re.M) is not None,
                  f"{name}: native.bin bound for the mods' hooked set")
    base_hashes, base_transcript = runs["interpreted"]
    check(len([l for l in base_hashes if l.startswith("ram\t")]) > FRAMES // 2, "frames dumped")
    for name in ("native", "blob"):
        hashes, transcript = runs[name]
        check(transcript == base_transcript, f"{name}: the transcript differs from the interpreted run's")
        check(hashes == base_hashes, f"{name}: the hash lines differ from the interpreted run's")

    # A save-state file of the machine with the mods in it, loaded in the
    # same run: the frames after the load hash as the uninterrupted run's.
    state = os.path.join(top, "mods.state")
    code, log, hashes, _ = run(boot, top, disc, None, mods, None, "state", {"LW_STATE": f"300,450,{state}"})
    rows = [tuple(l.split("\t")) for l in hashes]
    back = next((i for i in range(1, len(rows)) if int(rows[i][1]) < int(rows[i - 1][1])), None)
    after = [r for r in rows[back:]] if back is not None else []
    want = [tuple(l.split("\t")) for l in base_hashes]
    want = [r for r in want if 301 <= int(r[1]) <= int(after[-1][1])] if after else []
    check(code == 0 and f"state: saved {state} at frame 300, " in log and f"state: loaded {state}, " in log,
          f"state: exit code {code}, the save and load lines")
    check(len(after) > 100 and after == want, f"state: {len(after)} rows after the load against {len(want)}, "
          f"first difference {next((a, b) for a, b in zip(after, want) if a != b) if after != want else None}")

    code, log, _, transcript = run(boot, top, disc, native, os.path.join(fixture, "set_settings"), blob, "settings")
    lines = [l for l in transcript if "demo: mods " in l]
    check(code == 0 and lines and all(l.endswith(f" {TRAIL} 42") for l in lines), f"settings: {lines}")

    # A native.bin built for no hooked set: direct calls would pass the
    # hooks by, so the boot ends.
    plain = os.path.join(top, "plain.bin")
    empty = os.path.join(top, "no_hooks.txt")
    open(empty, "w").close()
    subprocess.run([tool, "native", disc, empty, plain], check=True, stdout=subprocess.DEVNULL)
    code, log, _, _ = run(boot, top, disc, plain, mods, None, "plain")
    check(code == 1 and re.search(r"^native: " + re.escape(plain) + r": built for no hooked set, the mods hook "
                                  r"hooked set [0-9a-f]{16}: ", log, re.M) is not None,
          f"plain: exit code {code}, the refusal line")

    # A blob of a changed mod: one word of C's code differs.
    changed = os.path.join(top, "changed_mods")
    shutil.copytree(mods, changed)
    elf = bytearray(open(os.path.join(changed, "c", "mod.elf"), "rb").read())
    at = elf.index(bytes.fromhex("64004224"))  # addiu v0, v0, 100
    elf[at] = 0x65
    open(os.path.join(changed, "c", "mod.elf"), "wb").write(elf)
    bad = os.path.join(top, "changed.bin")
    subprocess.run([tool, "blob", changed, bad], check=True, stdout=subprocess.DEVNULL)
    code, log, hashes, transcript = run(boot, top, disc, native, mods, bad, "changed")
    check(code == 0, f"changed: exit code {code}")
    check(re.search(r"^mods: " + re.escape(bad) + r": its function at 0e020000 is not the mods' code; the mods are "
                    r"interpreted$", log, re.M) is not None, "changed: the refusal line")
    check(transcript == base_transcript and hashes == base_hashes, "changed: the run is the interpreted one")
    prepared.end(fails)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
