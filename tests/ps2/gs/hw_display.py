#!/usr/bin/env python3
"""The GPU renderer's displayed picture against the software read-out: for
every display PSM (and one outside the list, which shows opaque black), a
buffer filled by an IMAGE transfer and copied by a local-to-local transfer
is shown through circuit 1 at an offset,
in progressive and in field mode; gs_replay writes the displayed words of
both roads, and the GPU's read-back at scale 2 must be the software picture
with each pixel doubled both ways. The 16-bit formats' colours are checked
against the published 5:5:5 expansion (no bit replication) as well.

  hw_display.py <gs_replay> <work dir>
"""
import os, random, struct, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pixel_pack import pack  # noqa: E402

replay, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
rng = random.Random(1108)
BPP = {0: 32, 1: 24, 2: 16, 10: 16, 19: 8, 20: 4, 27: 8, 36: 4, 44: 4, 48: 32, 49: 24, 50: 16, 58: 16, 5: 32}
W, H, DBX, DBY = 40, 24, 5, 3


def run(args, calls, name):
    path = os.path.join(work, name + '.txt')
    open(path, 'w').write('\n'.join(calls) + '\n')
    shown = os.path.join(work, name + '.shown')
    r = subprocess.run([replay, '--shown=' + shown] + args + [path], capture_output=True, text=True)
    out = r.stdout + r.stderr
    if r.returncode == 3 and 'vkCreateInstance failed' in out:
        print('skipped: no Vulkan device')
        sys.exit(77)
    if r.returncode != 0:
        sys.exit('gs_replay %s failed (%d): %s' % (' '.join(args), r.returncode, out[-2000:]))
    if 'Validation Error' in out or 'VUID-' in out:
        sys.exit('validation report:\n' + out[-3000:])
    data = open(shown, 'rb').read()
    return struct.unpack('<%dI' % (len(data) // 4), data)


fails = 0
for psm in sorted(BPP):
    bpp = BPP[psm]
    upload_psm = psm if psm != 5 else 0
    pixels = [rng.getrandbits(bpp) for _ in range((W + DBX) * (H + DBY))]
    words = struct.unpack('<%dI' % (len(pack(bpp, pixels)) // 4), bytes(pack(bpp, pixels)))
    fbw = 2
    for field in (0, 1):
        calls = ['gs: 50 = %x' % ((256 | fbw << 16 | upload_psm << 24) << 32), 'gs: 51 = 0',
                 'gs: 52 = %x' % ((W + DBX) | (H + DBY) << 32), 'gs: 53 = 0',
                 'image ' + ' '.join('%x' % w for w in words),
                 # Shown from a local-to-local copy at block 1024, so that the
                 # copy of every layer shows at scale 2.
                 'gs: 50 = %x' % (256 | fbw << 16 | upload_psm << 24 | (1024 | fbw << 16 | upload_psm << 24) << 32),
                 'gs: 51 = 0', 'gs: 53 = 2',
                 'field %d' % field, 'priv 0 1',
                 'priv 70 %x' % (32 | fbw << 9 | psm << 15 | DBX << 32 | DBY << 43),
                 'priv 80 %x' % ((W - 1) << 32 | ((H * (2 if field else 1)) - 1) << 44),
                 'frame', 'frame']
        name = 'psm%d_field%d' % (psm, field)
        sw = run([], calls, name + '_sw')
        if len(sw) != W * H:
            print('%s: the software picture has %d words' % (name, len(sw)))
            fails += 1
            continue
        if bpp == 16 and psm in (2, 10):
            for y in range(H):
                for x in range(W):
                    v = pixels[(y + DBY) * (W + DBX) + x + DBX]
                    want = 0xFF000000 | (v & 0x1F) << 3 | (v >> 5 & 0x1F) << 11 | (v >> 10 & 0x1F) << 19
                    if sw[y * W + x] != want:
                        print('%s: software pixel %d,%d is %08x, not %08x' % (name, x, y, sw[y * W + x], want))
                        fails += 1
                        break
        if psm == 5 and any(w != 0xFF000000 for w in sw):
            print('%s: an unlisted PSM does not show opaque black' % name)
            fails += 1
        for scale in (1, 2):
            gpu = run(['--vulkan=%d' % scale], calls, '%s_gpu%d' % (name, scale))
            want = [sw[(y // scale) * W + x // scale] for y in range(H * scale) for x in range(W * scale)]
            if list(gpu) != want:
                bad = [i for i in range(min(len(gpu), len(want))) if gpu[i] != want[i]]
                print('%s, scale %d: %d words of %d differ (%d returned)%s' % (
                    name, scale, len(bad), len(want), len(gpu),
                    ', first at %d: %08x not %08x' % (bad[0], gpu[bad[0]], want[bad[0]]) if bad else ''))
                fails += 1
sys.exit(1 if fails else 0)
