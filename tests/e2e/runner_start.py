#!/usr/bin/env python3
"""End-to-end checks of Zandolin2Runner's start-up.

Each case copies the real runner into a folder of its own under a private
temporary tree, runs it with a clean environment and a private data folder,
and checks its exit code, standard error and Logs/runner.log.

usage: runner_start.py <path to Zandolin2Runner> <case name>
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

RUNNER = None


class Run:
    def __init__(self, code, err, log):
        self.code, self.err, self.log = code, err, log

    def line(self, prefix):
        for l in self.log.splitlines():
            if l.startswith(prefix):
                return l
        return None


class Tree:
    """A private tree: the runner in app/ (or a named folder), a work folder."""

    def __init__(self, app="app"):
        self.top = prepared.workdir("zl_e2e_")
        self.app = os.path.join(self.top, app)
        os.makedirs(self.app)
        self.exe = os.path.join(self.app, "Zandolin2Runner")
        shutil.copy2(RUNNER, self.exe)
        self.work = os.path.join(self.top, "work")
        os.makedirs(self.work)
        self.data = os.path.join(self.top, "data")

    def file(self, rel, content=b"x"):
        p = os.path.join(self.top, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return p

    def run(self, args, env=None, data_arg=True, log_dir=None, preexec=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.top, "SDL_AUDIODRIVER": "dummy"}
        e.update(env or {})
        argv = [self.exe] + (["--data", self.data] if data_arg else []) + list(args)
        p = subprocess.run(argv, cwd=self.work, env=e, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, preexec_fn=preexec)
        logp = os.path.join(log_dir or self.data, "Logs", "runner.log")
        log = open(logp, encoding="utf-8", errors="replace").read() if os.path.exists(logp) else ""
        return Run(p.returncode, p.stderr.decode("utf-8", "replace"), log)

    def ready(self):
        """A disc and a native.bin, so that the run reaches the boot."""
        disc = self.file("discs/game.iso", b"not really a disc")
        self.file("data/Recomp/native.bin", b"native")
        return disc

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)


FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what)


def eq(got, want, what):
    check(got == want, f"{what}: got {got!r}, want {want!r}")


# ---------------------------------------------------------------------------

def case_no_disc():
    t = Tree()
    os.makedirs(t.data)
    r = t.run([])
    eq(r.code, 2, "exit code")
    log = os.path.join(t.data, "Logs", "runner.log")
    check('FATAL(exit 2): disc image not found (tried="(none supplied)" reason="no disc argument or .iso/.cue/.bin found")' in r.log,
          "FATAL line in runner.log:\n" + r.log)
    eq(r.err,
       "zandolin2: disc image not found (tried: (none supplied); reason: no disc argument or .iso/.cue/.bin found).\n"
       "zandolin2: Run Easy Setup in Lumivane, clear Launch Options if a folder was saved, or pass --disc=<iso-file> --user-dir=<recompdata-location>.\n"
       f"zandolin2: Diagnostic log: {log}\n", "standard error")
    check("zandolin2:" not in r.log, "player lines are not copied into the log")
    t.close()


def case_no_native():
    t = Tree()
    disc = t.file("discs/game.iso")
    r = t.run(["--disc", disc])
    eq(r.code, 2, "exit code")
    native = os.path.join(t.data, "Recomp", "native.bin")
    check(f'FATAL(exit 2): native.bin missing/unreadable at "{native}": ' in r.log, "native FATAL line:\n" + r.log)
    lines = r.err.splitlines()
    eq(len(lines), 3, "three player lines: " + r.err)
    check(lines[0].startswith(f"zandolin2: recompiled native.bin not found at {native} (") and lines[0].endswith(")."), lines[0])
    eq(lines[1], "zandolin2: Run Easy Setup in Lumivane, or pass --user-dir=<recompdata-location>.", "second line")
    eq(lines[2], "zandolin2: Diagnostic log: " + os.path.join(t.data, "Logs", "runner.log"), "third line")
    # --native names the file instead.
    other = t.file("elsewhere/code.bin")
    r = t.run(["--disc", disc, "--native", other])
    eq(r.code, 1, "explicit --native reaches the boot")
    check(f'resolved native="{other}"' in r.log, "resolved native line")
    t.close()


def case_boot():
    t = Tree()
    disc = t.ready()
    r = t.run(["--disc=" + disc, "--sw"])
    eq(r.code, 1, "exit code")
    check("ps2.boot failed or returned unexpectedly (exit 1)" in r.log, "boot failure line:\n" + r.log)
    for sub in ("Cards", "Logs", "Cache", "Screenshots"):
        check(os.path.isdir(os.path.join(t.data, sub)), sub + " exists")
    lines = r.log.splitlines()
    eq(lines[0], "=" * 64, "banner rule")
    eq(lines[1], "Zandolin2Runner started", "banner title")
    check(re.fullmatch(r"version=0\.1\.6 commit=[0-9a-f]{40} arch=x64_sysv", lines[2]) is not None, "version line: " + lines[2])
    eq(lines[3], "exe_dir=" + t.app, "exe_dir")
    eq(lines[4], "cwd=" + t.work, "cwd")
    eq(lines[5], "cfg.root=" + t.app, "root")
    eq(lines[6], f"cfg.data_dir={t.data} (source=cli)", "data folder")
    eq(lines[7], 'LUMIVANE="" LUMIVANE_DATA="" LW_DISC=""', "launcher variables")
    eq(lines[8], f'argv[0]="{t.exe}"', "argv[0]")
    eq(lines[9], 'argv[1]="--data"', "argv[1]")
    check(f'resolved disc="{disc}" (source=cli)' in r.log, "resolved disc")
    check(r.log.index("booting ps2 runtime...") < r.log.index("ps2.boot failed"), "boot order")
    # The boot's own reason (the mount's: the fake image is no disc) reached
    # standard error and, through the tee, the log.
    check(r.err.startswith("disc:"), "boot reason on standard error: " + r.err)
    check(r.err in r.log, "standard error is copied into the log")
    t.close()


SETTINGS_CASES = [
    # (name, environment, arguments, config.ini text or None, expected settings line values)
    ("defaults", {}, [], None,
     dict(LW_SCALE="", LW_SW="0", LW_UPSCALER="linear", LW_FULLSCREEN="0", LW_MUTE="0", LW_VOLUME="100")),
    ("ini values", {}, [], "[Video]\nscale=3\nbackend=software\nupscaler=FSR1\nfullscreen=TRUE\n[Audio]\nmuted=1\nvolume=49.5\n",
     dict(LW_SCALE="3", LW_SW="1", LW_UPSCALER="fsr1", LW_FULLSCREEN="1", LW_MUTE="1", LW_VOLUME="50")),
    ("cli over ini", {}, ["--scale", "8", "--backend=Vulkan", "--windowed", "--no-mute", "--volume=20"],
     "[Video]\nscale=3\nbackend=sw\nfullscreen=true\n[Audio]\nmuted=true\nvolume=70\n",
     dict(LW_SCALE="8", LW_SW="0", LW_UPSCALER="linear", LW_FULLSCREEN="0", LW_MUTE="0", LW_VOLUME="20")),
    ("env over cli", {"LW_MUTE": "0", "LW_SCALE": "5", "LW_VOLUME": "x"}, ["--mute", "--scale=2", "--volume", "10"], "[Audio]\nmuted=true\n",
     dict(LW_SCALE="5", LW_SW="0", LW_UPSCALER="linear", LW_FULLSCREEN="0", LW_MUTE="0", LW_VOLUME="x")),
    ("sw flag", {}, ["--sw"], "[Video]\nbackend=Vulkan\n", dict(LW_SW="1")),
    ("scale needs no dash value", {}, ["--scale", "--fullscreen"], None, dict(LW_SCALE="", LW_FULLSCREEN="1")),
    ("scale rules auto", {}, ["--scale=auto"], None, dict(LW_SCALE="")),
    ("scale rules 0", {}, ["--scale=0"], None, dict(LW_SCALE="")),
    ("scale rules 9", {}, ["--scale=9"], None, dict(LW_SCALE="")),
    ("scale rules 2.5", {}, ["--scale=2.5"], None, dict(LW_SCALE="")),
    ("scale text as given", {}, ["--scale=+04"], None, dict(LW_SCALE="+04")),
    ("scale with a base prefix", {}, ["--scale=0x3"], None, dict(LW_SCALE="0x3")),
    ("volume 0.4", {}, ["--volume=0.4"], None, dict(LW_VOLUME="0")),
    ("volume -5", {}, ["--volume=-5"], None, dict(LW_VOLUME="0")),
    ("volume 250%", {}, ["--volume=250%"], None, dict(LW_VOLUME="100")),
    ("volume 30%", {}, ["--volume= 30% "], None, dict(LW_VOLUME="30")),
    ("volume blank percent", {}, ["--volume=30 %"], None, dict(LW_VOLUME="")),
    ("volume comment", {}, [], "[Audio]\nvolume=40 ;loud\n", dict(LW_VOLUME="")),
    ("volume empty", {}, [], "[Audio]\nvolume=\n", dict(LW_VOLUME="100")),
    ("fullscreen yes", {}, [], "[Video]\nfullscreen=yes\n[Audio]\nmuted=on\n", dict(LW_FULLSCREEN="0", LW_MUTE="0")),
    ("lower-case section", {}, [], "[video]\nscale=4\n", dict(LW_SCALE="")),
    ("full key before section", {}, [], "Video/scale=4\n", dict(LW_SCALE="4")),
    ("padded section", {}, [], "[  Video  ]\r\nscale = 6\r\n", dict(LW_SCALE="6")),
    ("empty section resets", {}, [], "[Video]\n[]\nscale=4\nVideo/fullscreen=1\n", dict(LW_SCALE="", LW_FULLSCREEN="1")),
    ("comments and later lines", {}, [], "# scale=1\n; scale=2\n[Video]\nscale=2\nscale=7\n", dict(LW_SCALE="7")),
    ("no final newline", {}, [], "[Video]\nscale=5", dict(LW_SCALE="5")),
]


def case_settings():
    for name, env, args, ini, want in SETTINGS_CASES:
        t = Tree()
        disc = t.ready()
        if ini is not None:
            t.file("data/config.ini", ini)
        r = t.run(["--disc", disc] + args, env=env)
        eq(r.code, 1, name + ": exit code")
        line = r.line("settings: ")
        check(line is not None, name + ": settings line missing")
        if line:
            got = dict(kv.split("=", 1) for kv in line[len("settings: "):].split(" "))
            for k, v in want.items():
                eq(got.get(k), v, f"{name}: {k}")
        if ini is None:
            check("config.ini not loaded (" in r.log, name + ": unreadable config.ini is logged")
        else:
            check("loaded config.ini: " + os.path.join(t.data, "config.ini") in r.log, name + ": loaded line")
        t.close()
    # Compat mode exports only the folders and logs no settings line.
    t = Tree()
    disc = t.ready()
    r = t.run(["--disc", disc, "--mute"], env={"LW_COMPAT": "1"})
    eq(r.code, 1, "compat: exit code")
    check(r.line("settings: ") is None, "compat: no settings line")
    t.close()


def case_disc_search():
    # A later readable --disc wins; a missing one is logged as unusable.
    t = Tree()
    t.ready()
    a, b = t.file("discs/a.iso"), t.file("discs/b.iso")
    missing = os.path.join(t.top, "discs", "missing.iso")
    r = t.run(["--disc", a, "--disc", missing, "--disc", b])
    check(f'resolved disc="{b}" (source=cli)' in r.log, "second readable disc wins")
    check(f'disc candidate unusable "{missing}": ' in r.log, "missing candidate logged")
    # Only missing candidates: the last failure is reported.
    r = t.run(["--disc", missing])
    eq(r.code, 2, "missing disc: exit 2")
    check(f'FATAL(exit 2): disc image not found (tried="{missing}" reason=' in r.log, "tried is the candidate")
    # A bare missing path is ignored silently.
    r = t.run([missing])
    check("unusable" not in r.log, "bare missing path is silent")
    check('tried="(none supplied)"' in r.log, "nothing supplied")
    # A readable file, then a folder: the file is kept and the folder reported.
    folder = os.path.join(t.top, "discs")
    r = t.run(["--disc", a, "--disc", folder])
    check(f'resolved disc="{a}" (source=cli)' in r.log, "file kept before trailing folder")
    check(f"zandolin2: ignoring trailing folder --disc option: {folder}\n" in r.err, "trailing folder printed")
    check(f'ignoring trailing --disc directory argument "{folder}"; keeping valid disc "{a}"' in r.log, "trailing folder logged")
    # A folder, then a file: the file.
    r = t.run(["--disc", folder, "--disc", b])
    check(f'resolved disc="{b}" (source=cli)' in r.log, "folder then file")
    t.close()

    # Inside a folder: .iso before .cue before .bin, names lower-cased; the default name first.
    for files, want in [(["x.bin", "y.cue"], "y.cue"), (["z.BIN", "q.Cue", "r.ISO"], "r.ISO"), (["w.bin"], "w.bin"),
                        (["a.iso", "Zandolin 2 (USA) (En,Ja).iso"], "Zandolin 2 (USA) (En,Ja).iso")]:
        t = Tree()
        t.ready()
        for f in files:
            t.file("search/" + f)
        d = os.path.join(t.top, "search")
        r = t.run(["--disc", d])
        check(f'resolved disc inside directory "{d}" -> "{os.path.join(d, want)}"' in r.log, f"{files}: {want}\n{r.log}")
        check(f"(source=cli-dir({d}))" in r.log, "cli-dir label")
        t.close()
    t = Tree()
    t.ready()
    os.makedirs(os.path.join(t.top, "only/sub.iso"))
    d = os.path.join(t.top, "only")
    r = t.run(["--disc", d])
    eq(r.code, 2, "folder of folders: exit 2")
    check(f'FATAL(exit 2): disc image not found (tried="{d}" reason="directory contains no .iso, .cue, or .bin disc image")' in r.log, "no image in folder")
    check(f'disc candidate is directory without disc image: "{d}"' in r.log, "folder logged")
    t.close()

    # LW_DISC, then Recomp/disc.txt (whole content, trimmed, unquoted), then the folders.
    t = Tree()
    t.ready()
    a = t.file("discs/a.iso")
    r = t.run([], env={"LW_DISC": a})
    check(f'resolved disc="{a}" (source=LW_DISC)' in r.log, "LW_DISC")
    r = t.run([], env={"LW_DISC": a + ".nope"})
    check(f'LW_DISC unusable "{a}.nope": ' in r.log, "LW_DISC unusable")
    check('reason="LW_DISC: ' in r.log, "LW_DISC reason")
    t.file("data/Recomp/disc.txt", f'  "{a}"\n')
    r = t.run([])
    check(f'resolved disc="{a}" (source=Recomp/disc.txt)' in r.log, "disc.txt quoted with newline")
    t.file("data/Recomp/disc.txt", f"{a}\nsecond line\n")
    r = t.run([])
    check('saved disc.txt unusable "' in r.log, "whole content is the path, not the first line")
    check('reason="saved disc.txt: ' in r.log, "disc.txt reason")
    t.file("data/Recomp/disc.txt", "")
    r = t.run([])
    check("saved disc.txt" not in r.log, "empty disc.txt is skipped silently")
    t.file("data/Recomp/disc.txt", "x" * (3 << 20))
    r = t.run([])
    eq(r.code, 2, "huge disc.txt: exit 2")
    check("saved disc.txt unusable" in r.log and len(r.log) < 100000, "huge disc.txt: one short line")
    os.remove(os.path.join(t.data, "Recomp", "disc.txt"))
    # Beside the executable, then the working folder.
    w = t.file("work/here.cue")
    r = t.run([])
    check(f'resolved disc="{w}" (source=auto(cwd))' in r.log, "working folder")
    e = t.file("app/there.bin")
    r = t.run([])
    check(f'resolved disc="{e}" (source=auto(exe_dir))' in r.log, "executable folder first")
    t.close()


def case_data_folder():
    # --data wins over LUMIVANE_DATA, which wins over recompdata, then .local.
    t = Tree()
    lv = os.path.join(t.top, "lv")
    r = t.run([], env={"LUMIVANE_DATA": f' "{lv}" ', "LUMIVANE": "1"})
    check(f"cfg.data_dir={t.data} (source=cli)" in r.log, "cli first")
    check(f'LUMIVANE="1" LUMIVANE_DATA=" \\"{lv}\\" "' in r.log, "launcher variables quoted")
    r = t.run([], env={"LUMIVANE_DATA": f' "{lv}" '}, data_arg=False, log_dir=lv)
    check(f"cfg.data_dir={lv} (source=LUMIVANE_DATA)" in r.log, "LUMIVANE_DATA trimmed and unquoted:\n" + r.log)
    r = t.run(["--data", ""], data_arg=False, log_dir=os.path.join(t.app, ".local"))
    check(f"cfg.data_dir={os.path.join(t.app, '.local')} (source=fallback(.local))" in r.log, "empty --data is not given")
    os.makedirs(os.path.join(t.app, "recompdata"))
    r = t.run([], data_arg=False, log_dir=os.path.join(t.app, "recompdata"))
    check(f"cfg.data_dir={os.path.join(t.app, 'recompdata')} (source=auto(exe_dir/recompdata))" in r.log, "recompdata beside the executable")
    t.close()

    # An executable in "build": the parent is the root unless lumivane.json is beside it.
    t = Tree(app="pkg/build")
    root = os.path.join(t.top, "pkg")
    os.makedirs(os.path.join(root, "recompdata"))
    r = t.run([], data_arg=False, log_dir=os.path.join(root, "recompdata"))
    check(f"cfg.root={root}" in r.log, "build folder: parent is the root\n" + r.log)
    check(f"cfg.data_dir={os.path.join(root, 'recompdata')} (source=auto(root/recompdata))" in r.log, "root recompdata")
    shutil.rmtree(os.path.join(root, "recompdata"))
    r = t.run([], data_arg=False, log_dir=os.path.join(root, ".local"))
    check(f"cfg.data_dir={os.path.join(root, '.local')} (source=fallback(.local))" in r.log, ".local in the root")
    t.file("pkg/build/lumivane.json", "{}")
    r = t.run([], data_arg=False, log_dir=os.path.join(t.app, ".local"))
    check(f"cfg.root={t.app}" in r.log, "marker keeps the build folder as root")
    t.close()


def case_log_cap():
    # Each trailing folder option prints one line on standard error while the
    # log is open; enough of them cross the 4,194,303-byte cap.
    t = Tree()
    disc = t.ready()
    d = os.path.join(t.top, "discs")
    longdir = d + "/." * 1900
    n = 4194303 // (len(longdir) + 50) + 20
    args = ["--disc", disc]
    for _ in range(n):
        args += ["--disc", longdir]
    import resource

    def bigger_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, resource.RLIM_INFINITY))

    r = t.run(args, preexec=bigger_stack)
    eq(r.code, 1, "exit code")
    notice = "\n[runner.log holds no more of the runtime's output for this run]\n"
    eq(r.log.count(notice), 1, "closing notice once")
    after = r.log.split(notice, 1)[1] if notice in r.log else ""
    check("zandolin2: ignoring" not in after and "ps2:" not in after, "nothing of standard error after the notice")
    check("ps2.boot failed or returned unexpectedly (exit 1)" in after, "log lines still written after the cap")
    copied = r.log.split(notice, 1)[0]
    copied_err = sum(len(l) + 1 for l in copied.splitlines() if l.startswith("zandolin2: ignoring"))
    check(copied_err > 4194303 and copied_err < 4194303 + len(longdir) + 100, f"crossing write copied whole ({copied_err})")
    eq(r.err.count("zandolin2: ignoring trailing folder"), n, "the console gets every line")
    t.close()


def case_bad_input():
    t = Tree()
    disc = t.ready()
    for name, ini in [("garbage", bytes(range(256)) * 40), ("long line", b"[Video]\nscale=" + b"9" * 2_000_000 + b"\n"),
                      ("invalid utf-8", b"[Vid\xff\xfeeo]\n\xc3(=\x80\nscale=2"), ("only brackets", b"[\n]\n[[]]\n=\n==\n")]:
        t.file("data/config.ini", ini)
        r = t.run(["--disc", disc])
        eq(r.code, 1, f"config.ini {name}: reaches the boot")
    # A folder, a device and an unreadable path as the disc.
    os.remove(os.path.join(t.data, "config.ini"))
    r = t.run(["--disc", "/dev/null"])
    eq(r.code, 1, "a device opens as a file")
    loop = os.path.join(t.top, "loop.iso")
    os.symlink(loop, loop)
    r = t.run(["--disc", loop])
    eq(r.code, 2, "unreadable disc: exit 2")
    check(f'disc candidate unusable "{loop}": ' in r.log, "unreadable disc logged")
    fifo = os.path.join(t.top, "fifo.iso")
    os.mkfifo(fifo)
    r = t.run(["--disc", fifo])
    eq(r.code, 1, "a named pipe does not hang the start")
    t.close()


def main():
    global RUNNER
    RUNNER = os.path.abspath(sys.argv[1])
    name = sys.argv[2]
    globals()["case_" + name]()
    if FAILS:
        print(f"0 passed, {len(FAILS)} failed")
        sys.exit(1)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
