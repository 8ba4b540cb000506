#!/usr/bin/env python3
"""Save-state files of the demo. Zandolin2Runner runs the prepared demo
plainly and with LW_STATE=600,900,<file> (saved at frame 600, loaded at
900), both with per-frame hashes (LW_DUMP_HASH): the 600 frames after the
load hash as the plain run's frames from 601 on. The file is read by a
reader written here from the format's tables (header, six sections in
order, records in registration order, lengths adding up). A second run
started with the same file refuses it, since its "local" section belongs
to the process that wrote it, and runs on as the plain run does.

The software renderer draws these runs (LW_SW=1, GS local memory in the
hashes). On the GPU renderer (lavapipe) a shorter run saves at frame 60
and loads at 80: its machine hashes (from frame 55, with the first
layer of GS memory read back) and its pictures
of frames 90 and 100 (LW_SHOT) are the plain GPU run's, at scale 1 and 2
(where the file's one layer of GS memory loads into all four).

usage: demo_state.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

SECTIONS = ["plain", "areas", "codec", "local", "hooks", "types"]


def records(payload, pos=0, count=None):
    """(name, hash, payload length) of each record from pos; the position
    after them."""
    out = []
    while pos < len(payload) and (count is None or len(out) < count):
        if pos + 2 > len(payload):
            raise ValueError("a record's name length runs past its section")
        (n,) = struct.unpack_from("<H", payload, pos)
        name = payload[pos + 2:pos + 2 + n].decode()
        pos += 2 + n
        if pos + 16 > len(payload):
            raise ValueError(f"record {name} runs past its section")
        h, length = struct.unpack_from("<QQ", payload, pos)
        pos += 16
        if pos + length > len(payload):
            raise ValueError(f"record {name}'s payload runs past its section")
        out.append((name, h, length))
        pos += length
    return out, pos


def read_state(path):
    """The header's fields and each section's records, checked against the
    format: raises ValueError where the file breaks it."""
    data = open(path, "rb").read()
    if len(data) < 60:
        raise ValueError("shorter than the header")
    magic, fmt, model, scale, _, frame, disc, build, process, count = struct.unpack_from("<4sIBBHQ16s12sQI", data, 0)
    if magic != b"LWKS" or fmt != 4 or count != 6:
        raise ValueError(f"header: {magic} format {fmt}, {count} sections")
    pos = 60
    sections = {}
    for want in SECTIONS:
        if pos + 32 > len(data):
            raise ValueError(f"the head of {want} is cut")
        name = data[pos:pos + 16].rstrip(b"\0").decode()
        version, length = struct.unpack_from("<H", data, pos + 16)[0], struct.unpack_from("<Q", data, pos + 24)[0]
        if name != want or version != 1:
            raise ValueError(f"section {name} (version {version}) where {want} belongs")
        pos += 32
        if pos + length > len(data):
            raise ValueError(f"section {want} runs past the file")
        sections[want] = data[pos:pos + length]
        pos += length
    if pos != len(data):
        raise ValueError(f"{len(data) - pos} bytes after the last section")
    parsed = {}
    for name in ("plain", "areas", "codec", "types"):
        recs, end = records(sections[name])
        if end != len(sections[name]):
            raise ValueError(f"the records of {name} do not fill it")
        parsed[name] = recs
    local = sections["local"]
    (n,) = struct.unpack_from("<I", local, 0)
    parsed["local"], heap_at = records(local, 4, n)
    return {"model": model, "scale": scale, "frame": frame, "disc": disc.rstrip(b"\0").decode(),
            "build": build.decode(), "process": process, "sections": parsed, "heap_bytes": len(local) - heap_at,
            "hooks": len(sections["hooks"])}


def in_order(names, order):
    """Whether names appear in order as a subsequence of order."""
    it = iter(order)
    return all(any(n == o for o in it) for n in names)


def hashes(folder):
    rows = []
    with open(os.path.join(folder, "hashes.tsv")) as f:
        for line in f:
            kind, frame, value = line.split()
            rows.append((kind, int(frame), value))
    return rows


def run(runner, top, data, disc, name, frames, extra, timeout=300):
    dump = os.path.join(top, name)
    os.makedirs(dump, exist_ok=True)
    settings = {"LW_SW": "1", "LW_FRAMES": str(frames), "LW_DUMP": dump, "LW_DUMP_HASH": "1", **extra}
    code, out, _ = prepared.run_headless(runner, top, data, disc, settings, timeout=timeout)
    return code, out, hashes(dump)


GPU = {"LW_SW": "0", "VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"}
SHOTS = (90, 100)


def gpu_case(runner, top, data, disc, check):
    """The file on the GPU renderer: frames and pictures after the load are
    the plain run's. Returns False when no Vulkan device exists."""
    for scale in ("1", "2"):
        runs = {}
        for name, extra in (("plain", {}), ("state", {"LW_STATE": f"60,80,{os.path.join(top, 'gpu.state')}"})):
            for n in SHOTS:
                if os.path.exists(os.path.join(top, f"shot_{n}.ppm")):
                    os.remove(os.path.join(top, f"shot_{n}.ppm"))
            code, out, rows = run(runner, top, data, disc, f"gpu_{name}_{scale}", 130,
                                  {**GPU, "LW_SCALE": scale, "LW_DUMP_FROM": "55", "LW_SHOT": ",".join(map(str, SHOTS)), **extra}, timeout=300)
            if "gs: GPU renderer" not in out:
                return False
            check(code == 0, f"GPU {name} run at scale {scale} exited {code}\n{out[-2000:]}")
            shots = {n: open(os.path.join(top, f"shot_{n}.ppm"), "rb").read() for n in SHOTS
                     if os.path.exists(os.path.join(top, f"shot_{n}.ppm"))}
            runs[name] = (rows, shots, out)
        rows, shots, out = runs["state"]
        check("state: loaded " in out, f"GPU at scale {scale}: the load was not logged\n{out[-2000:]}")
        back = next((i for i in range(1, len(rows)) if rows[i][1] < rows[i - 1][1]), None)
        after = [r for r in rows[back:] if 61 <= r[1] <= 110] if back is not None else []
        want = [r for r in runs["plain"][0] if 61 <= r[1] <= 110]
        check(any(r[0] == "gsmem" for r in after), f"GPU at scale {scale}: no GS memory in the hashes")
        check(after and after == want, f"GPU at scale {scale}: the frames after the load are not the plain run's: "
              f"first difference {next((a, b) for a, b in zip(after, want) if a != b) if after != want else None}")
        for n in SHOTS:
            check(n in shots and shots.get(n) == runs["plain"][1].get(n),
                  f"GPU at scale {scale}: the picture of frame {n} differs from the plain run's")
    return True


def main():
    runner, tool, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_state_")
    data, _ = prepared.prepare(tool, top, disc)
    fails = []
    check = prepared.checker(fails)
    state = os.path.join(top, "demo,one.state")  # a comma in the path is part of it

    code, _, plain = run(runner, top, data, disc, "plain", 1500, {})
    check(code == 0, f"the plain run exited {code}")
    code, out, loaded = run(runner, top, data, disc, "state", 1500, {"LW_STATE": f"600,900,{state}"})
    check(code == 0, f"the state run exited {code}")
    check(f"state: saved {state} at frame 600, " in out, "the save at frame 600 was logged")
    check(f"state: loaded {state}, " in out, "the load at frame 900 was logged")
    # The load sets the frame counter back: the rows after it start again
    # after frame 600.
    back = next((i for i in range(1, len(loaded)) if loaded[i][1] < loaded[i - 1][1]), None)
    check(back is not None, "the frames went back at the load")
    if back is not None:
        after = [r for r in loaded[back:] if 601 <= r[1] <= 1200]
        want = [r for r in plain if 601 <= r[1] <= 1200]
        check(len(want) >= 600, f"{len(want)} rows of frames 601-1200 in the plain run")
        check(after == want, "the 600 frames after the load hash as the plain run's from frame 601: first "
              f"difference {next((a, b) for a, b in zip(after, want) if a != b) if after != want else None}, "
              f"{len(after)} rows against {len(want)}")

    try:
        f = read_state(state)
        s = f["sections"]
        check(f["model"] == 0 and f["scale"] == 1 and f["frame"] == 600, f"header: {f}")
        check(f["disc"] and f["process"] & 1, f"header disc and process: {f['disc']}, {f['process']}")
        # "types" names every entry with a type description, in registration
        # order; byte ranges registered without one are in "plain" only.
        order = [r[0] for r in s["types"]]
        typed = set(order)
        for name in ("plain", "codec", "local"):
            names = [r[0] for r in s[name] if r[0] in typed]
            check(in_order(names, order), f"the {name} records in registration order")
        check(all(r[0] in typed for r in s["codec"] + s["local"]), "every encoded or local record has a type")
        check(len(typed) > 20 and len(s["codec"]) > 3, f"{len(typed)} types, {len(s['codec'])} encoded")
        check(len(s["areas"]) >= 3, f"areas: {[r[0] for r in s['areas']]}")
        check(all(r[1] == 0 for r in s["areas"]) and all(r[1] == 0 for r in s["local"]), "areas and local carry 0")
        check(f["heap_bytes"] > 0x8000, f"the heap and stacks: {f['heap_bytes']} bytes")
        check(f["hooks"] == 0, f"the hooks' payload: {f['hooks']} bytes")
    except (ValueError, OSError, struct.error) as e:
        check(False, f"the file does not read: {e}")

    if not gpu_case(runner, top, data, disc, check):
        print("no Vulkan device: the GPU renderer's case is left out")

    # A runner killed once it has saved: its file goes to a new process.
    killed = os.path.join(top, "killed.state")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_SW": "1", "LW_MC": tempfile.mkdtemp(prefix="cards_", dir=top),
           "LW_FRAMES": "100000", "LW_STATE": f"600,0,{killed}"}
    p = subprocess.Popen([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not os.path.exists(killed) and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.05)
    p.kill()
    p.wait()
    check(os.path.exists(killed), "the killed runner saved its file")
    code, out, again = run(runner, top, data, disc, "again", 1500, {"LW_STATE": f"0,300,{killed}"})
    check(code == 0, f"the second process's run exited {code}")
    check(f"state: {killed} not loaded: its local section (regions not encoded, heap, stacks) is from another "
          "process (LW_STATE_CENSUS=1 at save lists the regions)" in out, "the second process refused the file")
    check(again == plain, "the run goes on as the plain one")
    # The setting's numbers: text counts as 0, and both 0 do nothing.
    missing = os.path.join(top, "missing,x.state")
    for value, line in ((f"0,0,{missing}", None), (f"abc,def,{missing}", None),
                        (f"x,50,{missing}", f"state: cannot read {missing}: ")):
        code, out, _ = run(runner, top, data, disc, "setting", 100, {"LW_STATE": value})
        check(code == 0, f"LW_STATE={value}: exited {code}")
        said = [l for l in out.splitlines() if l.startswith("state:")]
        if line is None:
            check(not said, f"LW_STATE={value} did something: {said}")
        else:
            check(len(said) == 1 and said[0].startswith(line), f"LW_STATE={value}: {said}")
    prepared.end(fails, out[-3000:])
    print("ok: the demo's save state loads back to the same frames and is refused by another process")


if __name__ == "__main__":
    main()
