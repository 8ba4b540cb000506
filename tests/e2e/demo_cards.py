#!/usr/bin/env python3
"""The demo disc's memory cards: two runs on one data folder print the save
counters 1 then 2 for the raw card (through the controller manager's card
commands with the card's code on) and the folder card; readers of the
image (checking the code) and of the folder file find the same 2; the
controller manager's pad buttons follow the scripted presses as the pad
module's do.

usage: demo_cards.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_files  # noqa: E402
import prepared  # noqa: E402


def lines(out, key):
    return [line.split(key)[1].strip() for line in out.splitlines() if key in line]


def main():
    runner, tool, disc, top, data, fails, check = prepared.begin("zl_cards_")
    outs = []
    for run in (1, 2):
        code, out, _ = prepared.run_headless(runner, top, data, disc, {"LW_FRAMES": "150",
                                                                       "LW_PRESS": "cross@60,start@100"},
                                             own_cards=True)
        outs.append(out)
        check(code == 0, f"run {run}: the runner exited {code}")
        check(f"demo: raw card (state 1) save {run}, written 1" in out, f"run {run}: the raw card's counter")
        check(f"demo: folder card save {run}, written 16" in out, f"run {run}: the folder card's counter")
        check("demo: controller manager sockets pad 0 card 1" in out, "the manager's sockets")
        pads = lines(out, "demo: pad buttons ")
        manager = lines(out, "demo: manager pad buttons ")
        check(manager == pads and pads == ["0000", "4000", "0000", "0008", "0000"],
              f"run {run}: manager {manager}, pad module {pads}")
    cards = os.path.join(data, "Cards")
    image = os.path.join(cards, "memcard0.ps2")
    check(os.path.getsize(image) == card_files.IMAGE, "the image's size")
    check(card_files.raw_save(card_files.load_image(image)) == 2, "the image reader's counter")
    check(card_files.folder_save(os.path.join(cards, "memcard0", "ZANDOLIN", "SAVE.DAT")) == 2,
          "the folder reader's counter")
    check(not os.path.exists(os.path.join(cards, "memcard1.ps2")), "no card in port 1")
    prepared.end(fails, outs[-1][-3000:])
    print("ok: both cards counted 1 then 2 and read back as 2")


if __name__ == "__main__":
    main()
