#!/usr/bin/env python3
"""Writes FSB3 sample banks as the sound library reads them, with a
PS-ADPCM encoder of its own.

Layout (little-endian): a 24-byte header ("FSB3", sample count, size of the
sample headers, two unused words, bank mode), one 64-byte full header per
sample (header size, 30-byte name, frames, data bytes, loop start, loop end,
mode, frequency, volume, pan, priority, channels), then each sample's data.

    fsb_write.py tone OUT            the demo's bank: a 660 Hz tone, 1 s at
                                     24,000 Hz, then a short 440 Hz sound
    fsb_write.py raw OUT CHANNELS FREQ FRAMES DATA
                                     one sample whose data is the file DATA
                                     (PS-ADPCM blocks as they are)
"""
import math
import struct
import sys

FILTERS = [(0, 0), (60, 0), (115, -52), (98, -55), (122, -60)]
MODE_ADPCM = 0x800000


def _nibble_value(n, shift):
    if n >= 8:
        n -= 16
    return (n << 12) >> shift


def encode_block(target, s1, s2):
    """The best of every filter and shift for 28 samples, decoded with the
    console's rounding; returns (block bytes, s1, s2)."""
    best = None
    for f, (f0, f1) in enumerate(FILTERS):
        for shift in range(13):
            a, b, err, nibs = s1, s2, 0, []
            for x in target:
                p = (a * f0 + b * f1 + 32) >> 6
                step = 4096 >> shift
                n = int(round((x - p) / step)) if step else 0
                n = max(-8, min(7, n))
                v = max(-32768, min(32767, ((n << 12) >> shift) + p))
                err += (x - v) * (x - v)
                nibs.append(n & 15)
                a, b = v, a
                if best is not None and err >= best[0]:
                    break
            else:
                if best is None or err < best[0]:
                    best = (err, f, shift, nibs, a, b)
    _, f, shift, nibs, a, b = best
    data = bytes([f << 4 | shift, 0]) + bytes(nibs[2 * i] | nibs[2 * i + 1] << 4 for i in range(14))
    return data, a, b


def encode(pcm):
    """Mono PCM (any length) into whole blocks."""
    out = bytearray()
    s1 = s2 = 0
    for k in range(0, len(pcm), 28):
        chunk = list(pcm[k:k + 28]) + [0] * (28 - len(pcm[k:k + 28]))
        blk, s1, s2 = encode_block(chunk, s1, s2)
        out += blk
    return bytes(out)


def sample_header(name, frames, data_len, loop_start, loop_end, mode, freq, vol, pan, pri, channels):
    h = struct.pack('<H30sIIIIIiHHHH', 64, name.encode()[:30], frames, data_len, loop_start, loop_end, mode, freq,
                    vol, pan, pri, channels)
    assert len(h) == 64
    return h


def bank(samples):
    """samples: dicts with name, frames, data, and optional loop_start,
    loop_end, mode, freq, vol, pan, pri, channels."""
    heads = b''.join(sample_header(s['name'], s['frames'], len(s['data']), s.get('loop_start', 0),
                                   s.get('loop_end', s['frames'] - 1), s.get('mode', MODE_ADPCM),
                                   s.get('freq', 48000), s.get('vol', 255), s.get('pan', 128), s.get('pri', 128),
                                   s.get('channels', 1)) for s in samples)
    head = b'FSB3' + struct.pack('<IIIII', len(samples), len(heads), 0, 0, 0)
    return head + heads + b''.join(s['data'] for s in samples)


def tone(freq, rate, seconds, amp):
    n = int(rate * seconds)
    return [int(round(amp * math.sin(2 * math.pi * freq * i / rate))) for i in range(n)]


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == 'tone':
        a = tone(660, 24000, 1.0, 12000)
        b = tone(440, 24000, 0.25, 6000)
        data = bank([{'name': 'tone660', 'frames': len(a), 'data': encode(a), 'freq': 24000},
                     {'name': 'tone440', 'frames': len(b), 'data': encode(b), 'freq': 24000, 'pan': 0}])
    elif len(sys.argv) == 7 and sys.argv[1] == 'raw':
        channels, freq, frames = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        blocks = open(sys.argv[6], 'rb').read()
        data = bank([{'name': 'raw', 'frames': frames, 'data': blocks, 'freq': freq, 'channels': channels}])
    else:
        sys.exit(__doc__)
    with open(sys.argv[2], 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
