#!/usr/bin/env python3
"""Seeds for the achievement client's fuzz target: the messages the
end-to-end launcher sends (its rule list and peeks, on an address in the
demo's range), one file each and all of them as one stream.

usage: ach_fuzz_seeds.py <out dir>
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import demo_achievements  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = [json.dumps(m) for m in demo_achievements.launcher_messages(0x100000)]
    lines.append(json.dumps({"t": "quiet"}))
    for k, line in enumerate(lines):
        with open(os.path.join(out, f"line{k}"), "w") as f:
            f.write(line + "\n")
    with open(os.path.join(out, "stream"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
