"""What the end-to-end runs of prepared discs share: Zandolin2Prepare
prepares a disc into a data folder under top (the script stops with the
tool's errors when it fails), Zandolin2Runner runs it headless with some
settings, and failed checks are collected."""
import os
import subprocess
import sys
import tempfile


def prepare(tool, top, disc):
    """Runs the tool; returns the data folder and the path of its native.bin."""
    data = os.path.join(top, "data")
    p = subprocess.run([tool, "--data", data, "--disc", disc], cwd=top, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    native = os.path.join(data, "Recomp", "native.bin")
    if p.returncode != 0 or not os.path.exists(native):
        print(f"FAIL: Zandolin2Prepare exited {p.returncode}\n{p.stderr.decode(errors='replace')}")
        sys.exit(1)
    return data, native


def run_headless(runner, top, data, disc, settings, own_cards=False):
    """Runs the runner without a window or sound, with the LW_ settings
    given; returns its exit code, its output (standard output, then
    standard error) and its log. Each run gets blank memory cards of its
    own (the demo keeps save counters on them, so runs on shared cards
    differ) unless own_cards keeps the data folder's."""
    cards = {} if own_cards or "LW_MC" in settings else {"LW_MC": tempfile.mkdtemp(prefix="cards_", dir=top)}
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", **cards, **settings}
    p = subprocess.run([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
    logp = os.path.join(data, "Logs", "runner.log")
    log = open(logp, encoding="utf-8", errors="replace").read() if os.path.exists(logp) else ""
    return p.returncode, out, log


def checker(fails):
    """A check(cond, what) that prints and collects each failed check in fails."""
    def check(cond, what):
        if not cond:
            fails.append(what)
            print("FAIL: " + what)
    return check
