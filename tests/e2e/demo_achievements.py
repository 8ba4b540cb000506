#!/usr/bin/env python3
"""The launcher's achievement session against the real Zandolin2Runner on
the prepared demo. This script plays the launcher: it listens on a Unix
socket named by LV_SESSION, takes the runner's hello, sends a rule list
built on the address of the demo's score byte (read from the demo ELF's
symbol table with nm), presses Cross three times through LW_PRESS and
checks the unlocks, progress, leaderboard attempts, presence and memory
reads that come back. Then a launcher running under another uid (setpriv)
must get nothing at all.

usage: demo_achievements.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> <demo ELF> <nm>
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

PRESSES = (120, 180, 240)
FRAMES = 420
# The launcher asks for the score once the last unlock came; an unpaced
# headless run must still be going then, whatever the host's speed.
SESSION_FRAMES = 3000


def symbol(nm, elf, name):
    out = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    print(f"FAIL: no symbol {name} in {elf}")
    sys.exit(1)


def runner_env(top, settings):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_MC": tempfile.mkdtemp(prefix="cards_", dir=top)}
    env.update(settings)
    return env


def start_runner(runner, top, data, disc, settings):
    return subprocess.Popen([runner, "--data", data, "--disc", disc], cwd=top, env=runner_env(top, settings),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class Peer:
    """The launcher's end: whole JSON lines in, lines out."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.closed = False

    def send(self, msg):
        self.conn.sendall((json.dumps(msg) + "\n").encode())

    def read(self, timeout, first=False):
        """The messages that arrive within timeout seconds (fewer when the
        runner closes; with first, those of the first bytes that come)."""
        out = []
        end = time.monotonic() + timeout
        while not self.closed and not (first and out):
            left = end - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.conn], [], [], left)
            if not r:
                break
            chunk = self.conn.recv(65536)
            if not chunk:
                self.closed = True
                break
            self.buf += chunk
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                out.append(json.loads(line))
        return out


def launcher_messages(score):
    """What the launcher sends: the rule list on the score byte and three
    peeks (the achievement fuzz target takes them as its seeds)."""
    addr = f"0xH{score:06x}"
    return [
        {"t": "list",
         "achievements": [{"id": 101, "trigger": f"{addr}=1"}, {"id": 102, "trigger": f"{addr}>=1"},
                          {"id": 103, "trigger": f"M:{addr}>=3"}, {"id": 104, "trigger": "not a rule"}],
         "unlocked": [102],
         "leaderboards": [{"id": 201, "mem": f"STA:{addr}=1::CAN:{addr}=9::SUB:{addr}=2::VAL:{addr}"},
                          {"id": 202, "start": f"{addr}=2", "cancel": f"{addr}=9", "submit": f"{addr}=3",
                           "value": addr}],
         "rich_presence": f"Format:Num\nFormatType=VALUE\n\nDisplay:\nScore @Num({addr})\n"},
        {"t": "peek", "address": 0x100000, "size": 1000},
        {"t": "peek", "size": 4},
        {"t": "peek", "address": 0x01FFFFF8, "size": 16, "seq": 77},
    ]


def session_run(runner, tool, disc, elf, nm, top, data, fails):
    check = prepared.checker(fails)
    score = symbol(nm, elf, "demo_score")
    path = os.path.join(top, "lv.sock")
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(path)
    lsock.listen(1)
    press = ",".join(f"cross@{f}" for f in PRESSES)
    proc = start_runner(runner, top, data, disc, {"LV_SESSION": path, "LW_FRAMES": str(SESSION_FRAMES),
                                                  "LW_PRESS": press})
    lsock.settimeout(60)
    try:
        conn, _ = lsock.accept()
    except socket.timeout:
        proc.kill()
        print(proc.communicate()[0].decode(errors="replace")[-3000:])
        check(False, "the runner never connected")
        return
    peer = Peer(conn)
    first = peer.read(30, first=True)
    check(first[:1] == [{"t": "hello", "sdk": 1, "console": "ps2", "memory": True, "game": "zandolin2-recomp",
                         "version": "0.1.6"}], f"hello first: {first[:1]}")
    for m in launcher_messages(score):
        peer.send(m)
    msgs = first[1:]
    asked_score = False
    deadline = time.monotonic() + 120
    while not peer.closed and time.monotonic() < deadline:
        got = peer.read(1.0)
        msgs += got
        if not asked_score and any(m.get("t") == "unlock" and m.get("id") == 103 for m in msgs):
            asked_score = True
            peer.send({"t": "peek", "address": score, "size": 1, "seq": 3})
        if proc.poll() is not None and not got:
            break
    out = proc.communicate(timeout=120)[0].decode(errors="replace")
    check(proc.returncode == 0, f"the runner exited {proc.returncode}")
    check(all(f"demo: score {n}" in out for n in (1, 2, 3)), "the demo printed its score")

    def of(kind, **keys):
        return [m for m in msgs if m.get("t") == kind and all(m.get(k) == v for k, v in keys.items())]

    check(of("broken") == [{"t": "broken", "id": 104, "why": "rule didn't parse"}], f"broken: {of('broken')}")
    check(of("list_ok") == [{"t": "list_ok", "rules": 2, "boards": 2, "presence": True}],
          f"list_ok: {of('list_ok')}")
    mems = of("mem")
    check(len(mems) == 4, f"four memory answers: {mems}")
    if len(mems) == 4:
        check(len(mems[0]["hex"]) == 512 and "seq" not in mems[0], "size 1000 gives 256 bytes")
        check(mems[1] == {"t": "mem", "hex": ""}, f"no address: {mems[1]}")
        check(mems[2]["seq"] == 77 and len(mems[2]["hex"]) == 16, f"near the end of RAM: {mems[2]}")
        check(mems[3] == {"t": "mem", "seq": 3, "hex": "03"}, f"the score: {mems[3]}")
    # Events against the presses: the rules see the score in the frame after
    # the demo raised it, a few frames after the press.
    def near(frame, press):
        return press <= frame <= press + 30

    u101, u103 = of("unlock", id=101), of("unlock", id=103)
    check(len(u101) == 1 and near(u101[0]["frame"], PRESSES[0]), f"unlock 101: {u101}")
    check(len(u103) == 1 and near(u103[0]["frame"], PRESSES[2]), f"unlock 103: {u103}")
    check(not of("unlock", id=102), "the unlocked achievement stays off")
    progress = [(m["value"], m["target"]) for m in of("progress", id=103)]
    check(progress == [(1, 3), (2, 3)], f"progress: {progress}")
    s201, b201 = of("lboard_start", id=201), of("lboard", id=201)
    s202, b202 = of("lboard_start", id=202), of("lboard", id=202)
    check(len(s201) == 1 and near(s201[0]["frame"], PRESSES[0]), f"board 201 start: {s201}")
    check(len(b201) == 1 and b201[0]["value"] == 2 and near(b201[0]["frame"], PRESSES[1]), f"board 201: {b201}")
    check(len(s202) == 1 and near(s202[0]["frame"], PRESSES[1]), f"board 202 start: {s202}")
    check(len(b202) == 1 and b202[0]["value"] == 3 and near(b202[0]["frame"], PRESSES[2]), f"board 202: {b202}")
    check(not of("lboard_cancel"), "no cancelled attempt")
    pres = of("presence")
    check(len(pres) == 1 and pres[0]["text"] == "Score 3", f"presence within 300 frames: {pres}")
    if fails:
        print(out[-3000:])
        print(msgs[:40])


def test_mode_run(runner, disc, elf, nm, top, data, fails):
    """Without a launcher, LV_ACH_TEST runs the same rules from a file and
    writes each event as a line to standard error and to the test log."""
    check = prepared.checker(fails)
    score = symbol(nm, elf, "demo_score")
    rules = launcher_messages(score)[0]
    rules["achievements"][0]["title"] = "First press"
    path, log = os.path.join(top, "rules.json"), os.path.join(top, "ach.log")
    with open(path, "w") as f:
        json.dump(rules, f)
    press = ",".join(f"cross@{f}" for f in PRESSES)
    proc = start_runner(runner, top, data, disc, {"LV_ACH_TEST": path, "LV_ACH_TEST_LOG": log,
                                                  "LW_FRAMES": str(FRAMES), "LW_PRESS": press})
    out = proc.communicate(timeout=120)[0].decode(errors="replace")
    check(proc.returncode == 0, f"the test-mode runner exited {proc.returncode}")
    lines = open(log).read().splitlines() if os.path.exists(log) else []
    expect = ['Test Mode: no launcher, every unlock is written here (console "ps2", reads memory)',
              "PROBLEM: achievement #104: rule didn't parse",
              "List: 4 achievements, memory rules running: 2, leaderboards: 2",
              "Unlocked #101 \"First press\" from a memory rule", "Leaderboard #201 attempt started",
              "Progress on #103: 1 of 3", "Leaderboard #201: 2", "Leaderboard #202 attempt started",
              "Progress on #103: 2 of 3", "Leaderboard #202: 3", 'Unlocked #103 "" from a memory rule',
              "Now playing: Score 3", "Test Mode: game closed"]
    check(sorted(lines) == sorted(expect) and lines[:3] == expect[:3] and lines[-1] == expect[-1],
          f"the test log: {lines}")
    shown = [line.split("[Recomp Achievements] ", 1)[1] for line in out.splitlines()
             if "[Recomp Achievements] " in line]
    check(shown == lines, f"standard error shows the log's lines: {shown}")
    if not fails:
        print("ok: test mode wrote every event")


LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(4)
print("ready", flush=True)
n = conns = 0
try:
    while True:
        # Long for the runner's first call, short once it has called.
        s.settimeout(60 if conns == 0 else 3)
        c, _ = s.accept()
        conns += 1
        c.settimeout(5)
        while True:
            b = c.recv(65536)
            if not b:
                break
            n += len(b)
except socket.timeout:
    pass
print("connections", conns, "bytes", n, flush=True)
"""


def foreign_run(runner, top, data, disc, fails):
    # The other user must reach the interpreter: the system's, not a shim in
    # root's home.
    python = "/usr/bin/python3"
    if os.geteuid() != 0 or not shutil.which("setpriv") or not os.access(python, os.X_OK):
        print("skipped: a launcher under another uid needs root, setpriv and /usr/bin/python3")
        return
    check = prepared.checker(fails)
    before = len(fails)
    d = tempfile.mkdtemp(prefix="zl_ach_uid_")
    try:
        os.chmod(d, 0o777)
        path = os.path.join(d, "lv.sock")
        peer = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python, "-c",
                                 LISTENER, path], stdout=subprocess.PIPE, text=True)
        check(peer.stdout.readline().strip() == "ready", "the foreign launcher listens")
        proc = start_runner(runner, top, data, disc, {"LV_SESSION": path, "LW_FRAMES": "200"})
        out = proc.communicate(timeout=120)[0].decode(errors="replace")
        said = peer.communicate(timeout=30)[0].strip()
        check(proc.returncode == 0, f"the runner exited {proc.returncode}")
        check(said.startswith("connections ") and said.endswith(" bytes 0"), f"the foreign launcher got {said}")
        check("is served by uid 65534, not this runner's uid 0: refused" in out, "the runner says why")
    finally:
        shutil.rmtree(d, ignore_errors=True)
    if len(fails) == before:
        print("ok: a launcher under uid 65534 got no byte")


def main():
    runner, tool, disc, elf = (os.path.abspath(a) for a in sys.argv[1:5])
    nm = sys.argv[5]
    top = prepared.workdir("zl_ach_")
    fails = []
    data, _ = prepared.prepare(tool, top, disc)
    session_run(runner, tool, disc, elf, nm, top, data, fails)
    test_mode_run(runner, disc, elf, nm, top, data, fails)
    foreign_run(runner, top, data, disc, fails)
    prepared.end(fails)
    print("ok: the launcher saw hello, the list's answers, unlocks, progress, boards, presence and peeks")


if __name__ == "__main__":
    main()
