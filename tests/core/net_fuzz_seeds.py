"""Seed datagrams for the netplay fuzz target, written from the wire tables:
the 35-byte hello and frame packets of 42 + 6n bytes."""
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def head(kind, slot):
    return b"LWNP" + bytes([3, kind, slot])


def hello(slot, ready):
    return head(1, slot) + bytes([2, 2, ready, 4]) + struct.pack("<QQQ", 1, 0, 0)


def frame(slot, cur, ack, first, inputs, hframe=0xFFFFFFFF, hval=0, lead=0):
    body = struct.pack("<BIIIIIIQh", len(inputs), cur, ack, first, 1234, 0, hframe, hval, lead)
    for b, rx, ry, lx, ly in inputs:
        body += struct.pack("<HBBBB", b, rx, ry, lx, ly)
    return head(2, slot) + body


seeds = {
    "hello": hello(1, 0),
    "hello_ready": hello(1, 1),
    "frame_empty": frame(1, 100, 50, 103, []),
    "frame_inputs": frame(1, 101, 60, 103, [(i, 0x80, 0x80, 0x80, 0x80) for i in range(5)]),
    "frame_hash": frame(1, 104, 80, 103, [(1, 2, 3, 4, 5)], hframe=100, hval=0x1122334455667788, lead=-40),
    "frame_old": frame(1, 99, 10, 90, [(7, 0x80, 0x80, 0x80, 0x80)] * 20),
    "short": b"LWNP\x03",
}
for name, data in seeds.items():
    assert name.startswith("hello") and len(data) == 35 or not name.startswith("hello")
    assert not name.startswith("frame") or len(data) == 42 + 6 * data[7]
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
