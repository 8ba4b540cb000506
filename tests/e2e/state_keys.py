#!/usr/bin/env python3
"""The save-state keys pressed by the scripted keys on the demo.

LW_KEYS=50@F7,60@F6,61@F6,100@F5,300@F7 reads slot 1's missing file (the
run goes on), selects slot 3, writes the machine to slot 3's file at frame
100 and reads it back at frame 300: the log names slot 3 and the save and
the load of one file, and the frame hashes (LW_DUMP_HASH) after the load
repeat those after the save. 100@F9,50@F6 takes a screenshot at frame 100 and
steps the slot right after it, not at frame 50; 10@NoSuchKey stops the
start.

usage: state_keys.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <react disc> <deaf disc> <break disc>
"""
import collections
import os
import re

import prepared


def main():
    runner, _, demo, top, data, fails, check = prepared.begin("zl_state_keys_")

    dump = os.path.join(top, "keys")
    os.makedirs(dump)
    code, out, _ = prepared.run_headless(runner, top, data, demo, {
        "LW_KEYS": "50@F7,60@F6,61@F6,100@F5,300@F7", "LW_FRAMES": "700", "LW_DUMP": dump, "LW_DUMP_HASH": "1",
        "LW_DUMP_EVERY": "5"})
    check(code == 0, f"the keys run: exit code {code}\n{out[-3000:]}")
    state = [l for l in out.splitlines() if l.startswith("state: ")]
    slot = os.path.join(data, "states", "")
    want = [re.escape(f"state: cannot read {slot}") + r".*-1\.state: .+",
            r"state: slot 2", r"state: slot 3",
            re.escape("state: saving needs the FLAT build (S6); F7 loads its files"),
            re.escape(f"state: saved {slot}") + r"(.*-3\.state) at frame 10[01], \d+ KiB in [0-9.]+ ms",
            re.escape(f"state: loaded {slot}") + r"(.*-3\.state), \d+ KiB in [0-9.]+ ms"]
    matched = len(state) == len(want) and all(re.fullmatch(w, l) for w, l in zip(want, state))
    check(matched and re.fullmatch(want[4], state[4]).group(1) == re.fullmatch(want[5], state[5]).group(1),
          f"the state lines {state}")
    seen = collections.defaultdict(list)
    for line in open(os.path.join(dump, "hashes.tsv")).read().splitlines():
        name, frame, h = line.split("\t")
        seen[(name, int(frame))].append(h)
    again = {k: v for k, v in seen.items() if len(v) > 1}
    frames = sorted({f for _, f in again})
    check(len(again) >= 4 * 35 and frames and frames[0] <= 105 and frames[-1] >= 295,
          f"{len(again)} hashes seen twice, frames {frames[:3]}...{frames[-3:]}")
    differ = [k for k, v in again.items() if len(set(v)) != 1]
    check(not differ, f"{len(differ)} hashes differ after the load, first {sorted(differ)[:4]} (in {top})")

    # Both keys at frame 100: nothing before it, both after.
    shots = os.path.join(top, "shots")
    for frames, want in ((95, 0), (200, 2)):
        code, out, _ = prepared.run_headless(runner, top, data, demo, {
            "LW_KEYS": "100@F9,50@F6", "LW_FRAMES": str(frames), "LW_SCREENSHOT_DIR": shots})
        lines = sorted(l for l in out.splitlines() if l.startswith(("state: ", "screenshot: ")))
        check(code == 0 and len(lines) == want and
              (not want or (lines[0].startswith("screenshot: saved ") and lines[1] == "state: slot 2")),
              f"100@F9,50@F6 to vertical blank {frames}: exit code {code}, lines {lines}")

    code, out, _ = prepared.run_headless(runner, top, data, demo, {"LW_KEYS": "10@NoSuchKey", "LW_FRAMES": "20"})
    check(code != 0 and "KEYS: bad entry 10@NoSuchKey" in out, f"10@NoSuchKey: exit code {code}\n{out[-1000:]}")
    prepared.end(fails)
    print(f"{len(again)} hashes alike after the load")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
