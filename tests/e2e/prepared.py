"""What the end-to-end runs of prepared discs share: Zandolin2Prepare
prepares a disc into a data folder under top (the script stops with the
tool's errors when it fails), Zandolin2Runner runs it headless with some
settings, and failed checks are collected. A script's work folder
(workdir) is removed when the script ends well and kept for a look when it
fails."""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile

_keep = [False]


def _keep_on(code):
    if code not in (None, 0, 77):
        _keep[0] = True


def _exit_keeping(code=None, _exit=sys.exit):
    _keep_on(code)
    _exit(code)


def _hook_keeping(kind, value, tb, _hook=sys.excepthook):
    _keep[0] = True
    _hook(kind, value, tb)


def workdir(prefix):
    """A fresh temporary folder for the script's runs; removed at exit unless
    a check failed, the script exited with a failure code or raised."""
    top = tempfile.mkdtemp(prefix=prefix)
    if sys.exit is not _exit_keeping:
        sys.exit = _exit_keeping
        sys.excepthook = _hook_keeping

    def remove():
        if not _keep[0] and not os.environ.get("ZL_KEEP_WORK"):
            shutil.rmtree(top, ignore_errors=True)
        elif _keep[0]:
            print(f"work folder kept: {top}")
    atexit.register(remove)
    return top


def begin(prefix):
    """The usual opening of a script run as <script> <Zandolin2Runner>
    <Zandolin2Prepare> <disc> ...: the three paths made absolute, a work
    folder, the disc prepared into its data folder, and a checker with its
    list of failed checks. Returns (runner, tool, disc, top, data, fails,
    check); further arguments stay in sys.argv."""
    runner, tool, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = workdir(prefix)
    data, _ = prepare(tool, top, disc)
    fails = []
    return runner, tool, disc, top, data, fails, checker(fails)


def end(fails, shown=None):
    """Ends the script with exit code 1 when a check failed, after what
    shown holds (the tail of the output that explains the failures) and the
    count; returns when every check passed, for the script's pass line."""
    if fails:
        if shown:
            print(shown)
        print(f"0 passed, {len(fails)} failed")
        sys.exit(1)


def prepare(tool, top, disc):
    """Runs the tool; returns the data folder and the path of its native.bin."""
    data = os.path.join(top, "data")
    p = subprocess.run([tool, "--data", data, "--disc", disc], cwd=top, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    native = os.path.join(data, "Recomp", "native.bin")
    if p.returncode != 0 or not os.path.exists(native):
        _keep[0] = True
        print(f"FAIL: Zandolin2Prepare exited {p.returncode}\n{p.stderr.decode(errors='replace')}")
        sys.exit(1)
    return data, native


def run_headless(runner, top, data, disc, settings, own_cards=False, timeout=300):
    """Runs the runner without a window or sound, with the LW_ settings
    given; returns its exit code, its output (standard output, then
    standard error) and its log. Each run gets blank memory cards of its
    own (the demo keeps save counters on them, so runs on shared cards
    differ) unless own_cards keeps the data folder's. The software
    renderer draws unless the settings say LW_SW=0: the GPU renderer on
    lavapipe takes tens of milliseconds a frame, and only the tests about it
    need it."""
    cards = {} if own_cards or "LW_MC" in settings else {"LW_MC": tempfile.mkdtemp(prefix="cards_", dir=top)}
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_SW": "1", **cards, **settings}
    p = subprocess.run([runner, "--data", data, "--disc", disc], cwd=top, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
    logp = os.path.join(data, "Logs", "runner.log")
    log = open(logp, encoding="utf-8", errors="replace").read() if os.path.exists(logp) else ""
    return p.returncode, out, log


def loopback_ports(n):
    """n UDP ports free on 127.0.0.1 for runs that must each be told the
    other's port before either binds (so none can bind port 0 and pass on
    what it got): outside the range the kernel picks its own ports from
    (/proc/sys/net/ipv4/ip_local_port_range), from a place the process id
    chooses, each found free when asked."""
    try:
        lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    except (OSError, ValueError):
        lo, hi = 32768, 60999
    candidates = [p for p in range(10000, 65536) if not lo <= p <= hi]
    start = os.getpid() * n % len(candidates)
    found = []
    for k in range(len(candidates)):
        port = candidates[(start + k) % len(candidates)]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        found.append(port)
        if len(found) == n:
            return found
    raise RuntimeError("no free loopback ports outside the kernel's own range")


def refused(check, runner, disc, native, top, arch):
    """Runs the runner (an x86-64 host, arch 1) with --native on a native.bin
    built for another architecture: it refuses the file with the reader's
    message, maps nothing and leaves through the boot's failure path, exit
    code 1."""
    data = os.path.join(top, "data")
    os.makedirs(os.path.join(data, "Recomp"), exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_FRAMES": "10"}
    r = subprocess.run([runner, "--data", data, "--disc", disc, "--native", native], cwd=top, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    logp = os.path.join(data, "Logs", "runner.log")
    log = open(logp, encoding="utf-8", errors="replace").read() if os.path.exists(logp) else ""
    check(r.returncode == 1, f"the runner's exit code {r.returncode}\n{log}")
    check(f"native: {native}: built for arch {arch}, this host runs 1\n" in log, "the refusal line in\n" + log)
    check(" functions from " not in log, "nothing is mapped:\n" + log)
    check("ps2.boot failed or returned unexpectedly (exit 1)" in log, "the boot's failure path:\n" + log)


def checker(fails):
    """A check(cond, what) that prints and collects each failed check in fails."""
    def check(cond, what):
        if not cond:
            _keep[0] = True
            fails.append(what)
            print("FAIL: " + what)
    return check


def hashed_run(check, runner, top, data, disc, name, frames, settings):
    """A headless run of frames vertical blanks that dumps its frame hashes
    into top/name (its log kept beside as name.log); checks its exit code
    and returns its log and its hashes.tsv lines."""
    dump = os.path.join(top, name)
    os.makedirs(dump)
    code, out, log = run_headless(runner, top, data, disc, {
        "LW_FRAMES": str(frames), "LW_DUMP": dump, "LW_DUMP_HASH": "1", **settings})
    check(code == 0, f"the {name} run: exit code {code}\n{log}")
    shutil.copy(os.path.join(data, "Logs", "runner.log"), os.path.join(top, name + ".log"))
    return log, open(os.path.join(dump, "hashes.tsv")).read().splitlines()


def same_hashes(check, frames, first, second, names, top):
    """Checks two runs' hashes.tsv lines (first and second, the runs named
    by the pair names): more than half of the vertical blanks shown, the
    same count, and the first line that differs. Returns the shown frames."""
    shown = [l for l in first if l.startswith("ram\t")]
    check(len(shown) > frames // 2, f"{len(shown)} frames dumped in {frames} vertical blanks")
    check(len(first) == len(second), f"{len(first)} hash lines {names[0]}, {len(second)} {names[1]}")
    for a, b in zip(first, second):
        if a != b:
            check(False, f"the first differing hash line: {names[0]} {a!r}, {names[1]} {b!r} (logs in {top})")
            break
    return shown

