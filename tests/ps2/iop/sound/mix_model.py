#!/usr/bin/env python3
"""A model of the sound library's voice mixer, written from its published
rules (not from the C++ code): 32.32 positions at 48 kHz, loops, the
four-tap Gaussian interpolation over the sound processor's table, the
single-precision constant-power pan, the 3D gain and the 16-bit clamp.

Usage: mix_model.py TABLE SCENARIO OUT
TABLE is the 512-entry interpolation table (one value a line after '#'
comments). SCENARIO is a text file:
    frames N            output frames to mix
    sfx V               master volume
    voice freq F vol V pan P loop M muted B paused B gain3d G pos P
    sample frames N channels C mode M loop_start S loop_end E pcm v v v ...
(each 'voice' line is followed by its 'sample' line). OUT gets the mixed
frames as little-endian signed 32-bit words, left then right, and one line
per voice on stdout: its position and whether it still plays.
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def trunc_i32(x):
    return int(x)  # toward zero, as a float to int conversion


def gauss(t, a, b, c, d, frac):
    def sh(x):
        return x >> 15  # Python's >> is arithmetic (floor)
    return sh(c * t[256 + frac]) + sh(d * t[frac]) + sh(a * t[255 - frac]) + sh(b * t[511 - frac])


def mix(t, n, sfx, voices):
    out = [0] * (2 * n)
    for v in voices:
        s = v['sample']
        if not v['playing'] or v['paused']:
            continue
        ch = max(s['channels'], 1)
        pcm = s['pcm']
        m = v['loop'] if v['loop'] else s['mode']
        looping = (m & 6) != 0
        q = len(pcm) // ch
        if looping:
            q = min(s['loop_end'] + 1, q)
        l = s['loop_start'] if s['loop_start'] < q else 0
        step = (max(v['freq'], 0) << 32) // 48000
        vol = (0 if v['muted'] else v['vol']) * sfx // 255
        if s['mode'] & 0x1000:
            vol = trunc_i32(f32(f32(vol) * f32(v['gain3d'])))
        theta = f32(f32(f32(v['pan'] / 255.0) * f32(3.1415927)) * f32(0.5))
        k = f32(1.4142)
        gl = trunc_i32(f32(f32(f32(math.cos(theta)) * k) * f32(vol)))
        gr = trunc_i32(f32(f32(f32(math.sin(theta)) * k) * f32(vol)))
        if ch == 2 and v['pan'] == 255:
            gl = gr = vol

        def tap(idx, c):
            if idx < 0:
                return 0
            if idx >= q:
                if not looping:
                    return 0
                idx = min(idx + l - q, q - 1)
            return pcm[idx * ch + c]

        pos = v['pos']
        for i in range(n):
            f = pos >> 32
            if f >= q:
                if not looping:
                    v['playing'] = False
                    break
                pos += (l - q) << 32
                f = pos >> 32
            frac = (pos >> 24) & 0xFF
            left = gauss(t, tap(f - 1, 0), tap(f, 0), tap(f + 1, 0), tap(f + 2, 0), frac) * gl >> 8
            right = gauss(t, tap(f - 1, ch - 1), tap(f, ch - 1), tap(f + 1, ch - 1), tap(f + 2, ch - 1), frac) * gr >> 8
            out[2 * i] += left
            out[2 * i + 1] += right
            pos += step
        v['pos'] = pos
    return [max(-32768, min(32767, x)) for x in out]


def main():
    table = [int(x) for x in open(sys.argv[1]) if x.strip() and not x.startswith('#')]
    assert len(table) == 512
    n, sfx, voices = 0, 255, []
    for line in open(sys.argv[2]):
        w = line.split()
        if not w:
            continue
        if w[0] == 'frames':
            n = int(w[1])
        elif w[0] == 'sfx':
            sfx = int(w[1])
        elif w[0] == 'voice':
            kv = dict(zip(w[1::2], w[2::2]))
            voices.append({'freq': int(kv['freq']), 'vol': int(kv['vol']), 'pan': int(kv['pan']),
                           'loop': int(kv['loop']), 'muted': kv['muted'] == '1', 'paused': kv['paused'] == '1',
                           'gain3d': float(kv['gain3d']), 'pos': int(kv['pos']),
                           'playing': kv.get('playing', '1') == '1'})
        elif w[0] == 'sample':
            i = w.index('pcm')
            kv = dict(zip(w[1:i:2], w[2:i:2]))
            voices[-1]['sample'] = {'frames': int(kv['frames']), 'channels': int(kv['channels']),
                                    'mode': int(kv['mode']), 'loop_start': int(kv['loop_start']),
                                    'loop_end': int(kv['loop_end']), 'pcm': [int(x) for x in w[i + 1:]]}
    out = mix(table, n, sfx, voices)
    with open(sys.argv[3], 'wb') as f:
        f.write(struct.pack('<%di' % len(out), *out))
    for v in voices:
        print(v['pos'], 1 if v['playing'] else 0)


if __name__ == '__main__':
    main()
