#!/usr/bin/env python3
"""Saves are never lost: a guest that saves to both memory cards without a
pause is killed (SIGKILL) at random moments, again and again, on one data
folder. After each kill the raw image is still 8,650,752 bytes, the folder
file is whole, and the next run finds exactly the saves that readers of the
files find (the newest whole one; the older one when the kill cut a save).
Then a snapshot test around saves (LW_SNAPTEST) sends the loaded state's
writes to a side file, the real file keeping the newer save, and a run
under rollback (LW_RBTEST) leaves card files equal to a plain run's.

usage: cards_kill.py <Zandolin2Runner> <Zandolin2Prepare> <saver disc>
"""
import filecmp
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_files  # noqa: E402
import prepared  # noqa: E402

FOUND = re.compile(r"saver: found raw (\d+) folder (\d+)")


def start(runner, top, data, disc, out_path, settings=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", **(settings or {})}
    out = open(out_path, "w")
    return subprocess.Popen([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT), out


def wait_found(path, proc, limit=60):
    end = time.time() + limit
    while time.time() < end:
        m = FOUND.search(open(path).read())
        if m:
            return int(m.group(1)), int(m.group(2))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    return None


def cards_state(data):
    cards = os.path.join(data, "Cards")
    image = os.path.join(cards, "memcard0.ps2")
    size = os.path.getsize(image) if os.path.exists(image) else 0
    raw = card_files.raw_save(card_files.load_image(image)) if size == card_files.IMAGE else 0
    folder = card_files.folder_save(os.path.join(cards, "memcard0", "ZANDOLIN", "SAVE.DAT"))
    return size, raw, folder


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_kill_")
    rng = random.Random(int(os.environ.get("ZL_KILL_SEED", "0")) or None)
    log = os.path.join(top, "run.txt")
    expect = (0, 0)
    last = (0, 0)
    for round_ in range(8):
        proc, out = start(runner, top, data, disc, log)
        found = wait_found(log, proc)
        check(found is not None, f"round {round_}: the saver started")
        if found is None:
            proc.kill()
            break
        check(found == expect, f"round {round_}: the saver found {found}, the files held {expect}")
        check(found[0] >= last[0] and found[1] >= last[1], f"round {round_}: saves went back: {last} -> {found}")
        last = found
        time.sleep(rng.uniform(0.3, 2.5))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        out.close()
        size, raw, folder = cards_state(data)
        # Before the first vertical blank of the first run no image exists yet.
        check(size == card_files.IMAGE or (size == 0 and expect == (0, 0)),
              f"round {round_}: the image is {size} bytes")
        check(folder is not None, f"round {round_}: the folder file is not whole")
        expect = (raw, folder or 0)
    check(last[0] > 0 and last[1] > 0, f"the saver saved: {last}")
    tmp = [n for n in os.listdir(os.path.join(data, "Cards")) if n.endswith(".loomwork-tmp")]
    check(not tmp, f"temporary files left {tmp}")

    # A snapshot saved at frame 40 and loaded at 120: the saver saved in
    # between, so the state's card is not the image.
    proc, out = start(runner, top, data, disc, log, {"LW_SNAPTEST": "40,120", "LW_FRAMES": "200"})
    proc.wait(timeout=200)
    out.close()
    text = open(log).read()
    m = re.search(r"mc2: the save state's card 0 is not its image; its writes go to (\S+)", text)
    check(m is not None and re.search(r"memcard0\.ps2\.state-\d+$", m.group(1) or ""),
          "the log names the side file")
    if m:
        side = m.group(1)
        real = card_files.raw_save(card_files.load_image(os.path.join(data, "Cards", "memcard0.ps2")))
        shadow = card_files.raw_save(card_files.load_image(side)) if os.path.exists(side) else 0
        check(os.path.exists(side), "the side file was made")
        check(real > 0 and shadow > 0, f"saves in both: real {real}, side {shadow}")

    # Rollback during saves: the same card files as a plain run of as many frames.
    # (The rollback statistics line comes at frame 600.)
    for name, settings in (("plain", {}), ("rb", {"LW_RBTEST": "30,20,4"})):
        d = os.path.join(top, "data_" + name)
        shutil.copytree(data, d, ignore=shutil.ignore_patterns("Cards"))
        proc, out = start(runner, top, d, disc, log, {"LW_FRAMES": "610", **settings})
        proc.wait(timeout=200)
        out.close()
    m = re.search(r"rb: (\d+) commits", open(log).read())
    check(m is not None and int(m.group(1)) > 500, "the rollback run rewound")
    a, b = os.path.join(top, "data_plain", "Cards"), os.path.join(top, "data_rb", "Cards")
    check(filecmp.cmp(os.path.join(a, "memcard0.ps2"), os.path.join(b, "memcard0.ps2"), shallow=False),
          "rollback: the images differ from a plain run's")
    diff = subprocess.run(["diff", "-r", os.path.join(a, "memcard0"), os.path.join(b, "memcard0")],
                          capture_output=True, text=True)
    check(diff.returncode == 0, f"rollback: the folders differ: {diff.stdout[:300]}")
    prepared.end(fails, open(log).read()[-3000:])
    print(f"ok: 8 kills lost no save (last {last}); snapshots went to a side file; rollback left the cards equal")


if __name__ == "__main__":
    main()
