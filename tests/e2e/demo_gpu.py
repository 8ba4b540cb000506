#!/usr/bin/env python3
"""The demo disc on the GPU renderer against the software renderer.

The demo puts a pattern into its shown frame with an IMAGE transfer, copies
it beside itself with a local-to-local transfer and once reads the copy back
with a local-to-host transfer, printing its CRC-32. Run headless on lavapipe
(under the validation layers: any report fails) and with LW_SW=1: both
transcripts' demo lines agree, the CRC is Python's zlib.crc32 of the
pattern, both LW_SHOT pictures hold the pattern in the two rectangles, and
the GPU's picture is the software renderer's within the drawing margins
(one step of Gouraud colour, a few pixels on primitive edges).

Then, when a window can be made (xvfb-run with a 1920 x 1080 screen and a
small window manager), the runner goes full screen with LW_FULLSCREEN=1 and a grab (ffmpeg x11grab)
shows the 4:3 picture 1440 x 1080 at x = 240 between black bars, by the
linear blit and with LW_UPSCALER=fsr1, where flat areas of the drawn
picture show the software renderer's colours.

usage: demo_gpu.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prepared import begin, end, run_headless  # noqa: E402

W, H, SHOT = 640, 448, 30
RECTS = ((16, 416), (96, 416))
VK = {"VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
      "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation",
      "VK_LAYER_ENABLES": "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}


def pattern(x, y):
    return 0xFF000000 | (x * 4) << 16 | (y * 8) << 8 | ((x ^ y) * 5 & 0xFF)


def ppm_rgb(path):
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, check=True)
    return r.stdout


def main():
    runner, _, disc, top, data, fails, check = begin("zl_gpu_")
    want_crc = zlib.crc32(b"".join(pattern(x, y).to_bytes(4, "little") for y in range(32) for x in range(32)))
    crc_line = "demo: read back 32 x 32 pixels from local memory, crc32 %08x" % want_crc
    runs = {}
    # A loader that finds no driver: the instance line, the fallback line,
    # and the software renderer's run.
    no_driver = {"LW_SW": "0", "VK_ICD_FILENAMES": os.path.join(top, "no_such_driver.json")}
    for name, settings in (("software", {"LW_SW": "1"}), ("gpu", {"LW_SW": "0", **VK}), ("fallback", no_driver)):
        shots = os.path.join(top, name)
        os.makedirs(shots)
        code, out, log = run_headless(runner, top, data, disc, {"LW_SHOT": str(SHOT), **settings})
        shot = os.path.join(top, f"shot_{SHOT}.ppm")
        if os.path.exists(shot):
            os.rename(shot, os.path.join(shots, "shot.ppm"))
        if name == "gpu" and "vkCreateInstance failed" in out:
            print("skipped: no Vulkan device")
            sys.exit(77)
        check(code == 0, f"{name}: the runner exited {code}\n{out[-3000:]}")
        check("Validation Error" not in out and "VUID-" not in out, f"{name}: validation report\n{out[-3000:]}")
        check(crc_line in out, f"{name}: no line {crc_line!r}")
        if name == "gpu":
            check("gs: GPU renderer, scale 1" in out, "gpu: the GPU renderer did not come up")
            check(re.search(r"vulkan: .+ \(vendor [0-9a-f]{4,}, driver .+\)", out) is not None,
                  "gpu: no device line")
        if name == "fallback":
            check(re.search(r"vulkan: vkCreateInstance failed: ERROR_INCOMPATIBLE_DRIVER \(.+\)", out) is not None,
                  f"fallback: no instance failure line\n{out[-2000:]}")
            check("gs: Vulkan renderer unavailable; falling back to multi-threaded Software GS renderer" in out,
                  "fallback: no fallback line")
            continue
        runs[name] = (out, shots)
    # The periodic statistics (every 300 frames, from the second report on)
    # carry the GPU renderer's line.
    # 610 frames on lavapipe: a loaded host needs more than the usual two minutes.
    code, out, _ = run_headless(runner, top, data, disc, {"LW_SW": "0", "LW_STATS": "1", "LW_FRAMES": "610", **VK},
                                timeout=400)
    check(code == 0 and re.search(r"stats: gpu/frame  passes \d+\.\d  prims \d+\.\d  overlap splits \d+\.\d  "
                                  r"kept \d+\.\d", out) is not None, f"no gpu/frame statistics line\n{out[-2000:]}")
    demo_lines = {n: [l[l.index("demo:"):] for l in o.split("\n") if "demo:" in l] for n, (o, _) in runs.items()}
    check(demo_lines["software"] == demo_lines["gpu"] and demo_lines["gpu"],
          "the demo's transcripts differ:\n" + "\n".join(sorted(set(demo_lines["software"]) ^ set(demo_lines["gpu"]))))
    pictures = {}
    for name, (_, shots) in runs.items():
        path = os.path.join(shots, "shot.ppm")
        if not os.path.exists(path):
            check(False, f"{name}: no picture of vertical blank {SHOT}")
            continue
        raw = ppm_rgb(path)
        check(len(raw) == W * H * 3, f"{name}: the picture has {len(raw)} bytes")
        bad = 0
        for x0, y0 in RECTS:
            for y in range(32):
                for x in range(32):
                    p = pattern(x, y)
                    i = ((y0 + y) * W + x0 + x) * 3
                    if tuple(raw[i:i + 3]) != (p & 0xFF, p >> 8 & 0xFF, p >> 16 & 0xFF):
                        bad += 1
        check(bad == 0, f"{name}: {bad} pixels of the transfer rectangles differ from the pattern")
        pictures[name] = raw
    if len(pictures) == 2:
        # One step of colour apart, or, on primitive and texel edges (where
        # the GPU's f32 interpolation can land on the other side), the
        # colour of a software pixel a texel or so away.
        a, b = pictures["software"], pictures["gpu"]

        def px(raw, x, y):
            i = (y * W + x) * 3
            return raw[i:i + 3]

        def near(p, q):
            return max(abs(p[k] - q[k]) for k in range(3)) <= 1

        edges = far = 0
        for y in range(H):
            for x in range(W):
                g = px(b, x, y)
                if near(px(a, x, y), g):
                    continue
                edges += 1
                if not any(near(px(a, x + dx, y + dy), g) for dy in range(-3, 4) for dx in range(-3, 4)
                           if 0 <= x + dx < W and 0 <= y + dy < H):
                    far += 1
        print(f"the GPU's picture: {edges} pixels differ on edges, {far} elsewhere")
        # A magnified texture whose first row or column lies on a texel edge
        # may show the texel across the wrap there.
        check(far <= W * H // 500, f"gpu: {far} pixels differ from the software renderer's picture")
    if os.environ.get("DISPLAY") and "software" in pictures:
        windowed(runner, top, data, disc, check, pictures["software"])
    end(fails)
    print("ok")


def grab(display, out):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                    "1920x1080", "-i",
                    display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out], check=True, timeout=60)
    return open(out, "rb").read()


def windowed(runner, top, data, disc, check, reference):
    """Full screen on the 1920 x 1080 screen: the 4:3 picture between bars.
    Desktop full screen is the window manager's work, and Xvfb has none:
    a small one (matchbox) runs for the test's windows."""
    wm = subprocess.Popen(["matchbox-window-manager", "-use_titlebar", "no"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        windows(runner, top, data, disc, check, reference)
    finally:
        wm.terminate()
        wm.wait(timeout=10)


def windows(runner, top, data, disc, check, reference):
    # At scale 1 the 640 x 448 picture is smaller than 1440 x 1080, so FSR
    # scales it up; at the automatic scale the blit scales.
    for name, extra in (("blit", {}), ("fsr1", {"LW_UPSCALER": "fsr1", "LW_SCALE": "1"})):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
               "DISPLAY": os.environ["DISPLAY"], "XAUTHORITY": os.environ.get("XAUTHORITY", ""), "LW_FULLSCREEN": "1", "LW_MC": tempfile.mkdtemp(dir=top),
               **VK, **extra}
        log = open(os.path.join(top, f"window_{name}.log"), "w+")
        p = subprocess.Popen([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 60
            while time.time() < deadline and p.poll() is None:
                log.seek(0)
                if "demo: 1 seconds" in log.read():
                    break
                time.sleep(0.5)
            time.sleep(1)
            raw = grab(os.environ["DISPLAY"], os.path.join(top, f"grab_{name}.rgb"))
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        log.seek(0)
        text = log.read()
        check("gs: GPU renderer, scale" in text, f"{name}: the GPU renderer did not come up\n{text[-3000:]}")
        check("Validation Error" not in text and "VUID-" not in text, f"{name}: validation report\n{text[-3000:]}")
        if name == "fsr1":
            check("gs: FSR 1 EASU + RCAS output scaling" in text, "fsr1: FSR was not turned on")
        else:
            # lavapipe is a CPU device, not an integrated one, without interlock.
            check("gs: GPU renderer, scale 3 (automatic) (no-interlock compatibility mode)" in text,
                  f"{name}: not the automatic scale line")

        def px(x, y):
            i = (y * 1920 + x) * 3
            return tuple(raw[i:i + 3])

        bars = [px(x, y) for y in range(0, 1080, 37) for x in list(range(0, 240, 13)) + list(range(1680, 1920, 13))]
        check(all(c == (0, 0, 0) for c in bars), f"{name}: the bars are not black")
        # The picture spans x 240-1679: the rectangles' pattern lands where the
        # 4:3 scaling puts it (640 x 448 to 1440 x 1080).
        sx, sy = 1440 / W, 1080 / H
        found = 0
        for x0, y0 in RECTS:
            for y in range(4, 28, 6):
                for x in range(4, 28, 4):
                    p = pattern(x, y)
                    want = (p & 0xFF, p >> 8 & 0xFF, p >> 16 & 0xFF)
                    got = px(240 + int((x0 + x + 0.5) * sx), int((y0 + y + 0.5) * sy))
                    if all(abs(a - b) <= 24 for a, b in zip(got, want)):
                        found += 1
        check(found >= 0.9 * 2 * 4 * 6, f"{name}: only {found} of 48 pattern samples where the scaling puts them")
        # Where the software picture is flat around a point, the scaled
        # picture shows its colour there.
        def ref(x, y):
            i = (y * W + x) * 3
            return tuple(reference[i:i + 3])

        # The background's colour steps with the seconds; the shapes stay.
        flat = [(x, y) for y in range(12, H - 12, 17) for x in range(12, W - 12, 17)
                if ref(x, y) != (0, 0, 0) and
                all(ref(x + dx, y + dy) == ref(x, y) for dx in range(-3, 4) for dy in range(-3, 4))]
        off = [(x, y) for x, y in flat
               if any(abs(a - b) > 8 for a, b in zip(px(240 + int((x + 0.5) * sx), int((y + 0.5) * sy)), ref(x, y)))]
        check(flat and len(off) <= len(flat) // 50,
              f"{name}: {len(off)} of {len(flat)} flat points differ from the software picture, first {off[:3]}")


if __name__ == "__main__":
    main()
