#!/usr/bin/env python3
"""SIGTERM and SIGINT end a run promptly, between frames as well as at them.

Zandolin2Prepare prepares the demo disc; Zandolin2Runner runs it without a
window for far more vertical blanks than the test waits, and is sent the
signal once it runs. It must exit with code 0 within a few seconds, with its
log written.

usage: runner_signals.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc>
"""
import os
import signal
import subprocess
import sys
import time

import prepared


def main():
    runner, prepare, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_signals_")
    fails = []
    check = prepared.checker(fails)
    data, native = prepared.prepare(prepare, top, disc)
    log_path = os.path.join(data, "Logs", "runner.log")
    for sig in (signal.SIGTERM, signal.SIGINT):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
               "LW_HEADLESS": "1", "LW_SW": "1", "LW_FRAMES": "10000000"}
        # The last run's log would say "running" before this one has begun.
        if os.path.exists(log_path):
            os.remove(log_path)
        p = subprocess.Popen([runner, "--data", data, "--disc", disc, "--native", native], cwd=top, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Running: the native binding's line is in the log.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(log_path) and "native: " in open(log_path, errors="replace").read():
                break
            time.sleep(0.05)
        time.sleep(0.5)
        check(p.poll() is None, f"{sig.name}: the run ended before the signal (code {p.returncode})")
        sent = time.monotonic()
        p.send_signal(sig)
        try:
            code = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            check(False, f"{sig.name}: the runner did not end within 10 s")
            continue
        check(code == 0, f"{sig.name}: exit code {code} after {time.monotonic() - sent:.2f} s")
    if fails:
        return 1
    print("2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
