#!/usr/bin/env python3
"""Seeds for the KEYS parser's fuzz target: the settings the tests use.

usage: keys_fuzz_seeds.py <folder>
"""
import os
import sys

SEEDS = ["60@F6,61@F6,100@F5,300@F7", "100@F9,50@F6", "10@NoSuchKey", "100@F9", "0@Return,-3@A,+7@F5",
         "10@F5,", "@F5", "5@Left Shift,6@Keypad Enter"]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, s in enumerate(SEEDS):
        with open(os.path.join(out, f"seed_{i}"), "w") as f:
            f.write(s)


if __name__ == "__main__":
    main()
