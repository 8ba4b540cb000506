#!/usr/bin/env python3
"""Seeds for the sound library's fuzz targets, from the bank writer:
banks for the bank reader, and request sequences (96-byte packets, then a
bank that the requests load from where the input lies in IOP memory,
0x100000) for the server, with the inputs that once found faults
(fuzz_fmod_regress/).

usage: fuzz_seeds.py FSB_DIR COMMAND_DIR
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fsb_write  # noqa: E402


def packet(op, wait, *payload):
    p = bytearray(96)
    struct.pack_into('<ii', p, 20, op, wait)
    for i, w in enumerate(payload):
        struct.pack_into('<I', p, 32 + 4 * i, w & 0xFFFFFFFF)
    return bytes(p)


def main():
    fsb_dir, cmd_dir = sys.argv[1], sys.argv[2]
    os.makedirs(fsb_dir, exist_ok=True)
    os.makedirs(cmd_dir, exist_ok=True)
    tone = fsb_write.tone(660, 24000, 0.05, 9000)
    low = fsb_write.tone(110, 22050, 0.02, 3000)
    one = fsb_write.bank([{'name': 'tone', 'frames': len(tone), 'data': fsb_write.encode(tone), 'freq': 24000,
                           'loop_start': 10, 'loop_end': 500, 'mode': 0x800002}])
    two = fsb_write.bank([{'name': 'a', 'frames': len(tone), 'data': fsb_write.encode(tone)},
                          {'name': 'b', 'frames': len(low) // 2, 'data': fsb_write.encode(low), 'channels': 2,
                           'mode': 0x801000}])
    basic = bytearray(two)
    struct.pack_into('<I', basic, 20, 2)
    for name, b in (('one.fsb', one), ('two.fsb', two), ('basic.fsb', bytes(basic))):
        open(os.path.join(fsb_dir, name), 'wb').write(b)
    # The bank follows the packets; the channel table lies in a heap block.
    base = 0x100000
    for name, bank in (('song', one), ('stream', two)):
        n = 12
        at = base + 96 * n
        table = 0x400000
        pk = [packet(0, 1, 0, 8, 0, 0), packet(125, 1, 4096),
              packet(9, 1, 0, at, 0x8000, 0, len(bank)),
              packet(61, 1, 7, at, 0, len(bank), 0x1008000),
              packet(28, 1, 9, at, 0x1008000, 0),
              packet(30, 1, 0x5C000000, 0, 0x0100),
              packet(104, 1, 0x5C000000, 1),
              packet(27, 1, table, 0x100000),
              packet(132, 1, 0x5A000000), packet(60, 1, 3, 0, 0, 0, 0x100),
              packet(41, 1, 0x5C000000), packet(1, 1)]
        data = b''.join(pk[:n]) + bank
        open(os.path.join(cmd_dir, name + '.bin'), 'wb').write(data)
    regress = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fuzz_fmod_regress')
    for name in sorted(os.listdir(regress)):
        data = open(os.path.join(regress, name), 'rb').read()
        open(os.path.join(cmd_dir, 'regress_' + name), 'wb').write(data)


if __name__ == '__main__':
    main()
