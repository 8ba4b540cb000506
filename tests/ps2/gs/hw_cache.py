#!/usr/bin/env python3
"""The pipeline cache file across starts of the GPU renderer (gs_replay's
Vulkan mode on lavapipe): the first start writes Cache/vk_pipeline.cache,
the next leaves it as it is; a truncated, garbage or other device's file
starts the cache empty and is rewritten once. A loader that finds no driver
fails set-up with the instance line. With --seeds DIR it only writes seed
files for the header check's fuzz target: a real cache file and cuts of it.

  hw_cache.py <gs_replay> <call list> <work dir> [--seeds DIR]
"""
import os, shutil, subprocess, sys

replay, calls, work = sys.argv[1:4]
seeds = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == '--seeds' else None
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
cache = os.path.join(work, 'data', 'Cache', 'vk_pipeline.cache')


def start(env_extra=None, expect=0):
    env = dict(os.environ, LW_DATA=os.path.join(work, 'data'), **(env_extra or {}))
    r = subprocess.run([replay, '--vulkan=1', calls], env=env, capture_output=True, text=True)
    out = r.stdout + r.stderr
    if r.returncode == 3 and expect == 0 and 'vkCreateInstance failed' in out:
        print('skipped: no Vulkan device')
        sys.exit(77)
    if r.returncode != expect:
        sys.exit('gs_replay exited %d, not %d:\n%s' % (r.returncode, expect, out[-3000:]))
    if 'Validation Error' in out or 'VUID-' in out:
        sys.exit('validation report:\n' + out[-3000:])
    return out


def stamp():
    st = os.stat(cache)
    return st.st_ino, st.st_mtime_ns, st.st_size


start()
if not os.path.exists(cache):
    sys.exit('the first start wrote no cache file')
real = open(cache, 'rb').read()
if seeds:
    os.makedirs(seeds, exist_ok=True)
    for name, data in (('real', real), ('header', real[:32]), ('cut', real[:len(real) // 2]), ('short', real[:31])):
        open(os.path.join(seeds, name), 'wb').write(data)
    sys.exit(0)
first = stamp()
start()
if stamp() != first:
    sys.exit('the second start rewrote an unchanged cache')
fails = 0
for name, data in (('truncated', real[:24]), ('garbage', b'\x55' * 4096), ('another device', real[:8] +
                   b'\xde\x10\x00\x00' + real[12:])):
    open(cache, 'wb').write(data)
    start()
    after = open(cache, 'rb').read()
    if after == data or after[:32] != real[:32]:
        print('%s: the file was not rewritten with this device\'s data' % name)
        fails += 1
        continue
    again = stamp()
    start()
    if stamp() != again:
        print('%s: rewritten a second time' % name)
        fails += 1
# A data folder that is not a folder: the renderer comes up, the save is skipped.
os.remove(cache)
shutil.rmtree(os.path.join(work, 'data'))
open(os.path.join(work, 'data'), 'w').write('not a folder')
start()
os.remove(os.path.join(work, 'data'))
# No driver behind the loader: set-up fails with the instance line.
out = start({'VK_ICD_FILENAMES': os.path.join(work, 'no_such_driver.json')}, expect=3)
if 'vulkan: vkCreateInstance failed: ERROR_INCOMPATIBLE_DRIVER (' not in out:
    print('no instance failure line:\n' + out)
    fails += 1
sys.exit(1 if fails else 0)
