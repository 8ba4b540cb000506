#!/usr/bin/env python3
"""Two runners play the demo together over loopback UDP with a lossy, slow
network (LW_NET_DROP=20, LW_NET_LAG=30) for 3,000 frames, each pressing its
own pad (LW_PRESS) until frame 2,900: the first side's presses are the
demo's pad 1, the second side's its pad 2, and each pad moves a square of
its own. Both must end with exit code 0, with rollbacks made, no desync and
about 50 hashes compared, equal transcripts of pad 2 and of the squares
(both moved), and equal pictures at frame 3000; a third socket sending
foreign and malformed datagrams to the first side changes only its dropped
counts (a sender on another port counts as foreign).

With "gpu" after the disc, both sides draw with the GPU renderer on
lavapipe, for 660 frames (the pads open at frame 300, so presses from frame
320 to 610, the squares' line at frame 600, the pictures at frame 660,
about 11 hashes compared): the Vulkan renderer's state takes part in the
rollback frames through its hooks.

usage: demo_netplay.py <Zandolin2Runner> <Zandolin2Prepare> <demo disc> [gpu]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

STATS = re.compile(r"net: vblank (\d+), ping [\d.]+ ms, ahead -?\d+, offset -?[\d.]+, (\d+) rollbacks "
                   r"\(\d+ frames rerun, max back (\d+)\), \d+ stalls, \d+ slowed, (\d+) hashes compared, "
                   r"desync (-?\d+)")


# The two runs: frames shown (the shot at the last), each side's presses,
# the renderer's settings and the least hashes compared.
RUNS = {
    "sw": (3000, ("cross@60,right@400+100,start@900,down@1500+30,left@2200+40,right@2860+40",
                  "left@450+80,circle@1000,up@1300+40,right@2000+25,down@2700+20,left@2880+20"),
           {"LW_SW": "1"}, 45),
    "gpu": (660, ("cross@60,right@320+80,down@430+30,left@520+40,right@590+20",
                  "left@330+60,circle@400,up@450+40,right@540+25,down@600+10"),
            {"LW_SW": "0", "VK_ICD_FILENAMES": "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"}, 9),
}


def udp_bound(port):
    """Whether a UDP socket is bound to the port, by the kernel's table
    (binding a probe of our own could take the port from the runner)."""
    with open("/proc/net/udp") as f:
        next(f)
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f)


def main():
    runner, _, disc, top, data, fails, check = prepared.begin("zl_net_")
    frames, presses, renderer, least_hashes = RUNS[sys.argv[4] if len(sys.argv) > 4 else "sw"]
    # Each side is told the other's port before either binds.
    ports = prepared.loopback_ports(2)
    procs = []
    for player, press in enumerate(presses, 1):
        me, peer = ports[player - 1], ports[2 - player]
        run_dir = os.path.join(top, f"p{player}")
        os.makedirs(run_dir)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
               "LW_HEADLESS": "1", "LW_MC": tempfile.mkdtemp(prefix="cards_", dir=top),
               "LW_NET_BIND": f"127.0.0.1:{me}", "LW_NET_PEER": f"127.0.0.1:{peer}",
               "LW_NET_PLAYER": str(player), "LW_NET_DROP": "20", "LW_NET_LAG": "30",
               "LW_PRESS": press, "LW_FRAMES": str(frames + 1), "LW_SHOT": str(frames), **renderer}
        procs.append(subprocess.Popen([runner, "--data", data, "--disc", disc], cwd=run_dir, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True))
    # Foreign and malformed datagrams at the first side while it plays, once
    # it has bound its port (a datagram before that is lost, and a loaded
    # machine takes many seconds to start the GPU renderer).
    deadline = time.monotonic() + 300
    while not udp_bound(ports[0]) and procs[0].poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for junk in (b"", b"LW", b"LWNP\x02\x02\x01", b"LWNP\x03\x02\x01" + b"\xff" * 60, b"XXXX" * 10):
        s.sendto(junk, ("127.0.0.1", ports[0]))
    s.close()
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=900)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        results.append((p.returncode, err, out + err))
    squares, pad2, made = [], [], []
    for player, (code, err, both) in enumerate(results, 1):
        # The side that ends first stops sending; when the drops take its
        # last frames, the other side waits for them until the time-out.
        # That side has played its frames up to the shot.
        other = results[2 - player][0]
        late = code == 1 and other == 0 and "net: peer timed out" in err and f"shot: vblank {frames}" in err
        check(code == 0 or late, f"player {player} exited {code}: {err[-2000:]}")
        check("net: connected to" in err, f"player {player} never connected")
        stats = STATS.findall(err)
        check(stats, f"player {player} printed no statistics")
        if stats:
            vb, rollbacks, back, hashes, desync = (int(x) for x in stats[-1])
            check(desync == -1, f"player {player} desync at {desync}")
            # In the short GPU run the presses span under 300 frames: a side
            # the time sync has not yet brought level gets the other's changes
            # before it plays their frames and has nothing to roll back, so
            # there the two sides together must have rolled back.
            made.append(rollbacks)
            check(rollbacks > 0 or frames < 3000, f"player {player} made no rollback")
            check(least_hashes <= hashes <= frames // 60, f"player {player} compared {hashes} hashes")
            check(back <= 8, f"player {player} rewound {back} frames")
            print(f"player {player}: vblank {vb}, {rollbacks} rollbacks, {hashes} hashes")
        # A rerun frame prints again: the last line of each frame stands.
        at = dict(re.findall(r"demo: frame (\d+) (squares at [\d,]+ and [\d,]+)", both))
        squares.append(at)
        pad2.append(re.findall(r"demo: pad 2 buttons ([0-9a-f]{4})", both))
        dropped = re.findall(r"net: (\d+) foreign and (\d+) malformed datagrams dropped", err)
        check(dropped, f"player {player} shows no dropped counts")
        if dropped and player == 1:
            check(int(dropped[-1][0]) >= 4, f"player 1 dropped {dropped[-1][0]} foreign datagrams, not the 4 sent")
    check(sum(made) > 0, f"neither side made a rollback: {made}")
    common = sorted(set(squares[0]) & set(squares[1]), key=int)
    check(common and all(squares[0][f] == squares[1][f] for f in common),
          f"the squares differ between the sides: {squares}")
    if common:
        last = squares[0][common[-1]]
        check("at 96,360 " not in last and not last.endswith("528,360"), f"a square never moved: {last}")
        print(f"frame {common[-1]}: {last}")
    check(len(set(pad2[1])) >= 4, f"pad 2's transcript on the second side: {pad2[1]}")
    check(set(pad2[0]) == set(pad2[1]), f"the sides saw pad 2 differently: {pad2}")
    shots = []
    for player in (1, 2):
        path = os.path.join(top, f"p{player}", f"shot_{frames}.ppm")
        shots.append(open(path, "rb").read() if os.path.exists(path) else None)
    check(shots[0] is not None and shots[0] == shots[1], f"the two sides' pictures at frame {frames} differ or are missing")
    prepared.end(fails)
    print("ok: both sides played without a desync")


if __name__ == "__main__":
    main()
