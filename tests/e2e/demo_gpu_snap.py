#!/usr/bin/env python3
"""The GPU renderer's state follows snapshots and rollback: the demo runs
headless on lavapipe plainly, under LW_SNAPTEST (a snapshot saved at frame
100 and loaded at frame 140) and under LW_RBTEST (from frame 120, every 20
frames, 3 frames back), at scale 1 and, for rollback, at scale 2 (where the
scaled layers must come back exactly). Pictures taken after the loads
(LW_SHOT) must equal the uninterrupted run's byte for byte.

usage: demo_gpu_snap.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prepared import begin, end, run_headless  # noqa: E402

SHOTS = (150, 170)
VK = {"VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "LW_SW": "0"}


def main():
    runner, _, disc, top, data, fails, check = begin("zl_gpusnap_")

    def pictures(name, extra):
        # A run at scale 2 takes about 80 s on lavapipe when the machine is
        # loaded: the default two minutes were cut once.
        code, out, _ = run_headless(runner, top, data, disc,
                                    {"LW_SHOT": ",".join(map(str, SHOTS)), **VK, **extra}, timeout=300)
        if "vkCreateInstance failed" in out:
            print("skipped: no Vulkan device")
            sys.exit(77)
        check(code == 0, f"{name}: the runner exited {code}\n{out[-2000:]}")
        check("gs: GPU renderer" in out, f"{name}: the GPU renderer did not come up")
        got = {}
        for n in SHOTS:
            path = os.path.join(top, f"shot_{n}.ppm")
            if os.path.exists(path):
                got[n] = open(path, "rb").read()
                os.remove(path)
        check(len(got) == len(SHOTS), f"{name}: pictures of frames {sorted(got)} only")
        return got, out

    for scale, variants in (("1", (("snapshot", {"LW_SNAPTEST": "100,140"}), ("rollback", {"LW_RBTEST": "120,20,3"}))),
                            ("2", (("rollback", {"LW_RBTEST": "120,20,3"}),))):
        plain, _ = pictures(f"plain at scale {scale}", {"LW_SCALE": scale})
        for name, extra in variants:
            got, out = pictures(f"{name} at scale {scale}", {"LW_SCALE": scale, **extra})
            for n in SHOTS:
                check(got.get(n) == plain.get(n) and n in plain,
                      f"{name} at scale {scale}: the picture of frame {n} differs from the uninterrupted run's")
    end(fails)
    print("ok")


if __name__ == "__main__":
    main()
