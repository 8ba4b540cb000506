#!/usr/bin/env python3
"""Seeds for the IOP-side SIF fuzz target, from the packets of its tests:
a call to the IOP server, an RPC end for an IOP client, user and system
commands; the SIO2 read-data, mask and memory-card packets; every sound
driver command; continuations that pass the check and that it refuses.

usage: fuzz_iop_sif_seeds.py <out dir>"""
import os
import struct
import sys


def words(*w):
    return struct.pack("<%dI" % len(w), *w)


def packet(cid, payload):
    return words(16 + 4 * len(payload), 0, cid, 0, *payload)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {}
    seeds["call"] = b"\0" + packet(0x8000000A, [0, 0x10000, 0, 0x30000, 7, 12, 0x12100, 12, 0, 0x200000])
    seeds["call_big"] = b"\0" + packet(0x8000000A, [0, 0x10000, 0, 0x30000, 7, 65281, 0x12100, 0x10000, 0, 0x200000])
    seeds["end"] = b"\0" + packet(0x80000008, [0, 0, 0, 0x5000, 0x8000000A, 0, 0, 0])
    seeds["user"] = b"\0" + packet(3, [0xAA]) + packet(0x80000010, [])
    rec = bytearray(144)
    struct.pack_into("<I", rec, 40, 0 | 5 << 8 | 5 << 18)
    struct.pack_into("<IIII", rec, 108, 5, 5, 0x44000, 0x44100)
    seeds["sio2_read"] = b"\x01" + bytes(rec) + bytes([1, 0x42, 0, 0, 0])
    struct.pack_into("<I", rec, 40, 0 | 9 << 8 | 9 << 18)
    struct.pack_into("<II", rec, 108, 9, 9)
    seeds["sio2_mask"] = b"\x01" + bytes(rec) + bytes([1, 0x4F, 0, 0xFF, 0xFF, 3, 0, 0, 0])
    seeds["sio2_card"] = b"\x01" + bytes(rec) + bytes([0x81, 0x42, 0, 0, 0, 0, 0, 0, 0])
    for c in (0x8000, 0x8010, 0x8030, 0x8050, 0x8060, 0x8070, 0x80D0, 0x80E0, 0x80F0, 0x8100, 0x8131, 0x8141,
              0xE620, 0x9000):
        seeds["sdr_%04x" % c] = b"\x02" + words(c, 0, 0x0200, 0x1234, 0x1F400, 0x10000, 32)
    frame = lambda kind, host, slot=0: struct.pack("<IIIIBBh", 0, 0, 0, 0, kind, host, slot)
    seeds["flat_ok"] = b"\x03" + words(2, 1, 0, 1, 0, 0, 0) + frame(0, 1) + frame(4, 0)
    seeds["flat_cut"] = b"\x03" + words(9, 1, 0, 1, 0, 0, 0) + frame(0, 1)
    seeds["flat_slot"] = b"\x03" + words(3, 1, 0, 3, 0, 0, 0) + frame(0, 0) + frame(1, 1) + frame(4, 0, 2)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
