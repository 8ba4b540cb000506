#!/usr/bin/env python3
"""A DualShock 2 answering SIO2 packets, written from the controller's
published command table: one line per packet in the input file, "send
bytes | answer bytes" in hex, after a first line with the 18 pad data bytes.
Exits 1 with the first packet whose answer differs."""
import sys


class Pad:
    def __init__(self, data):
        self.mode, self.config, self.analog, self.lock = 0x41, False, 0, False
        self.info, self.command, self.command_config = 0, 0, False
        self.mask, self.align = 0, [0xFF] * 6
        self.data = data

    def d(self, k):
        return self.data[k] if 0 <= k < len(self.data) else 0

    def mode_of(self, mask):
        return {0x3F: 0x73, 0x3FFFF: 0x79}.get(mask, 0x41)

    def byte(self, j, b):
        if j == 1:
            self.command, self.command_config = b, self.config
            return 0xF3 if self.config else self.mode
        if j == 2:
            return 0x5A
        c = self.command
        if c == 0x40:
            return {5: 2, 8: 0x5A}.get(j, 0)
        if c == 0x41:
            return 0 if self.mode == 0x41 or j >= 9 else [0xFF, 0xFF, 3, 0, 0, 0x5A][j - 3]
        if c == 0x42:
            return self.d(j - 3)
        if c == 0x43:
            if j == 3:
                self.config = b != 0
            return 0 if self.command_config else self.d(j - 3)
        if c == 0x44:
            if j == 3:
                self.analog, self.mode = b, (0x73 if b else 0x41)
            elif j == 4:
                self.lock = b == 3
            return 0
        if c == 0x45:
            return {3: 3, 4: 2, 5: self.analog, 6: 2, 7: 1}.get(j, 0)
        if c == 0x46:
            if j == 3:
                self.info = 1 if b else 0
                return 0
            i = self.info
            return {5: 1, 6: 1 if i else 2, 7: 1 if i else 0, 8: 20 if i else 10}.get(j, 0)
        if c == 0x47:
            return {5: 2, 7: 1}.get(j, 0)
        if c == 0x4C:
            if j == 3:
                self.info = 1 if b else 0
                return 0
            return (7 if self.info else 4) if j == 6 else 0
        if c == 0x4D:
            if j >= 9:
                return 0xFF
            old, self.align[j - 3] = self.align[j - 3], b
            return old
        if c == 0x4F:
            if j == 3:
                self.mask = (self.mask & ~0xFF) | b
            elif j == 4:
                self.mask = (self.mask & ~0xFF00) | (b << 8)
            elif j == 5:
                self.mask = (b << 16) | (self.mask & 0xFFFF)
                self.mode = self.mode_of(self.mask)
                self.analog = 1 if self.mask in (63, 0x3FFFF) else 0
            return 0x5A if j == 8 else 0
        return 0


def main(path):
    lines = open(path).read().split("\n")
    pad = Pad(bytes.fromhex(lines[0]))
    for n, line in enumerate(lines[1:], 1):
        if not line.strip():
            continue
        send, answer = (bytes.fromhex(x) for x in line.split("|"))
        want = bytes([0xFF] + [pad.byte(j, send[j]) for j in range(1, len(send))])
        if want != answer:
            print(f"packet {n}: {send.hex()} model {want.hex()} ours {answer.hex()}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
