#!/usr/bin/env python3
"""End-to-end runs of Zandolin2Prepare (and of the same flow linked with a
generator double) on real discs and data folders. Every case checks the exit
code, standard output and standard error byte for byte.

usage: e2e.py <group> --prepare EXE --double EXE --discs DIR --bad DIR --work DIR
"""
import argparse
import json
import os
import re
import struct
import shutil
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("group")
ap.add_argument("--prepare", required=True)
ap.add_argument("--double", required=True)
ap.add_argument("--discs", required=True)
ap.add_argument("--bad", required=True)
ap.add_argument("--work", required=True)
A = ap.parse_args()
WORK = os.path.join(A.work, A.group)
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
failures = []

DEFAULT_INI = (b"[Video]\nscale = auto\nbackend = Vulkan\nupscaler = linear\nfullscreen = false\n\n"
               b"[Audio]\nmuted = false\nvolume = 100\n")
STAMP_RE = re.compile(rb"version=0\.1\.6\ncommit=[0-9a-f]{40}\npatch=[0-9a-f]{16}\nnative_ver=17\narch=x64_sysv\nboot=ABCD_123\.45\n\Z")
NO_DISC = "No disc image was provided and existing recompiled files need to be rebuilt."
NOT_PS2 = "Disc is not a PlayStation 2 game (missing PS2 BOOT2 entry in SYSTEM.CNF)."
REDUMP = "The ABCD_123.45 executable in this disc image is truncated or corrupted. Please re-dump your disc."
P_OPEN = "progress 0.050 Opening disc image\n"
P_VERIFY = "progress 0.200 Verifying ABCD_123.45 executable\n"
P_RECOMP = "progress 0.400 Statically recompiling EE and VU1 code\n"
P_FINAL = "progress 0.900 Finalizing setup\n"
P_DONE = "progress 1.000 Setup complete\n"
P_ALREADY = "progress 1.000 Already set up\n"


def disc(name):
    return os.path.join(A.discs, name)


def data(name):
    return os.path.join(WORK, name)


def log_of(d):
    return os.path.join(d, "Logs", "prepare.log")


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def run(exe, args, env=None, cwd=None):
    e = {k: v for k, v in os.environ.items() if k not in ("LUMIVANE", "LUMIVANE_DATA", "ZL_DOUBLE")}
    e.update(env or {})
    t = time.monotonic()
    p = subprocess.run([exe] + args, env=e, cwd=cwd or WORK, capture_output=True)
    return p.returncode, p.stdout.decode(), p.stderr.decode(), time.monotonic() - t


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def expect(name, got, rc, out, err):
    check(name, got[0] == rc, f"exit {got[0]}, want {rc}")
    check(name, got[1] == out, f"stdout\n--- got\n{got[1]}--- want\n{out}---")
    check(name, got[2] == err, f"stderr\n--- got\n{got[2]}--- want\n{err}---")


def wrong(d, msg, progress=""):
    return 1, progress + f"wrong-input game {msg}\n", f"prepare: {msg} (see {log_of(d)})\n"


def failed(d, msg, out=""):
    return 1, out, f"prepare: {msg} (see {log_of(d)})\n"


def log_lines(d):
    return read(log_of(d), "r").split("\n")


def gen_line(d, game):
    staging = os.path.join(d, "Recomp.preparing")
    return (f"generate prepare: backend=r5900 cycles_per_insn=1 disc={game} native_arch=x64_sysv "
            f"native_out={staging}/native.bin native_vu=true quiet=true\n")


# ---------------------------------------------------------------------------
def group_args():
    for name, args in [("no_args", []), ("data_then_flag", ["--data", "-x"]), ("data_last", ["--game=x", "--data"])]:
        expect(name, run(A.prepare, args), 1, "", "prepare: missing --data <directory>\n")

    d = data("env")
    got = run(A.prepare, ["--unknown", "x"], {"LUMIVANE_DATA": f'  "{d}" '})
    expect("env_data", got, *wrong(d, NO_DISC))
    for sub in ("Cards", "Logs", "Cache", "Screenshots"):
        check("env_data", os.path.isdir(os.path.join(d, sub)), f"{sub} missing")
    check("env_data", read(os.path.join(d, "config.ini")) == DEFAULT_INI, "config.ini")
    lines = log_lines(d)
    want = ["=" * 64, "Zandolin2Prepare started"]
    check("log_start", lines[:2] == want, lines[:2])
    check("log_start", re.fullmatch(r"version=0\.1\.6 commit=[0-9a-f]{40} patch=[0-9a-f]{16} native_ver=17 arch=x64_sysv",
                                    lines[2]) is not None, lines[2])
    want = [f"exe_dir={os.path.dirname(os.path.realpath(A.prepare))}", f"cwd={os.path.realpath(WORK)}",
            f'LUMIVANE="" LUMIVANE_DATA="  \\"{d}\\" "', f'argv[0]="{A.prepare}"', 'argv[1]="--unknown"',
            'argv[2]="x"', f'resolved data_dir="{d}" game_path=""', f"wrote default {d}/config.ini",
            f"already_prepared: missing native.bin or build.txt under {d}",
            f"WRONG-INPUT game: {NO_DISC}", ""]
    check("log_start", lines[3:] == want, "\n".join(lines[3:]))

    # The command line wins over the launcher's variable; values lose their
    # spaces and one pair of quotes, and a lone quote stays.
    d = data("cmdline")
    other = data("not_this")
    expect("cmdline_wins", run(A.prepare, [f'--user-dir= "{d}"'], {"LUMIVANE_DATA": other}), *wrong(d, NO_DISC))
    check("cmdline_wins", not os.path.exists(other), "LUMIVANE_DATA used")
    expect("lone_quote", run(A.prepare, ["--data", '"quote']), *wrong('"quote', NO_DISC))
    check("lone_quote", os.path.isdir(data('"quote')), "folder")

    # config.ini: written once, never touched again, whatever it holds.
    d = data("ini")
    run(A.prepare, ["--data", d])
    with open(os.path.join(d, "config.ini"), "wb") as f:
        f.write(b"")
    run(A.prepare, ["--data", d])
    check("ini_empty_stays", read(os.path.join(d, "config.ini")) == b"", "rewritten")
    for value in ["true", " 1", "01", "1 ", ""]:
        d = data("ini_lumivane_" + str(len(value)) + value.strip())
        run(A.prepare, ["--data", d], {"LUMIVANE": value})
        check(f"lumivane={value!r}", read(os.path.join(d, "config.ini")) == DEFAULT_INI, "not written")
    d = data("ini_lumivane_1")
    expect("lumivane=1", run(A.prepare, ["--data", d], {"LUMIVANE": "1"}), *wrong(d, NO_DISC))
    check("lumivane=1", not os.path.exists(os.path.join(d, "config.ini")), "written")
    check("lumivane=1", "ensure_user_layout: LUMIVANE=1, skipping config.ini pre-creation" in log_lines(d), "log")

    # A data folder that cannot be made (a file stands in its path).
    blocker = data("file")
    open(blocker, "w").close()
    d = os.path.join(blocker, "sub")
    expect("cannot_create", run(A.prepare, ["--data", d]), 1, "",
           f"prepare: cannot create directory {d}: Not a directory\n")


# ---------------------------------------------------------------------------
def group_disc():
    cases = [
        ("folder", A.discs, "Selected path is a folder, not a disc image file (.iso, .bin, or .cue).", ""),
        ("missing", disc("nope.iso"), "Disc image does not exist: " + disc("nope.iso"), ""),
    ]
    # A name under a file does not exist; a named pipe is no disc file, and
    # asking for its size must not wait for a writer.
    under_file = os.path.join(os.path.realpath(__file__), "x.iso")
    fifo = data("pipe.iso")
    os.mkfifo(fifo)
    cases += [
        ("under_file", under_file, "Disc image does not exist: " + under_file, ""),
        ("fifo", fifo, f"Cannot open disc image (not a regular file): {fifo}", ""),
    ]
    for name, game, msg, _ in cases:
        d = data(name)
        expect(name, run(A.prepare, ["--data", d, "--game", game]), *wrong(d, msg, P_OPEN))
    check("folder", f"check_disc_file: rejected directory path: {A.discs}" in log_lines(data("folder")), "log")
    check("fifo", f'check_disc_file: os.open failed for "{fifo}": not a regular file' in log_lines(data("fifo")), "log")

    junk = data("junk.iso")
    with open(junk, "wb") as f:
        f.write(b"not a disc" * 100)
    d = data("junk")
    rc, out, err = wrong(d, "File could not be opened as a PlayStation 2 disc image (.iso, .bin, or .cue). "
                            "If it is mounted or open in another app, unmount/close it first.", P_OPEN)
    expect("not_a_disc", run(A.prepare, ["--data", d, f"--disc={junk}"]), rc, out,
           f"disc: not whole sectors: {junk}\n" + err)
    check("not_a_disc", f"check_disc_file: readable (1000 bytes): {junk}" in log_lines(d), "log")
    check("not_a_disc", f"disc.open failed for: {junk}" in log_lines(d), "log")

    for name, image, msg, log in [
        ("no_cnf", "prep_nocnf.iso", NOT_PS2, "disc.system_cnf invalid (has_cnf=false ps2=false) for {}"),
        ("boot_only", "prep_boot1.iso", NOT_PS2, "disc.system_cnf invalid (has_cnf=true ps2=false) for {}"),
        ("other_game", "prep_other.iso", "Expected Zandolin 2 (USA, ABCD-12345), found SLUS-20123.",
         'SYSTEM.CNF: serial="SLUS-20123" boot="SLUS_201.23" boot_base="SLUS_201.23"'),
        ("no_serial", "prep_noserial-mode1.cue", "Expected Zandolin 2 (USA, ABCD-12345), found GAME.ELF.",
         'SYSTEM.CNF: serial="" boot="BIN/game.elf" boot_base="GAME.ELF"'),
    ]:
        d = data(name)
        expect(name, run(A.prepare, ["--data", d, "--game", disc(image)]), *wrong(d, msg, P_OPEN))
        check(name, log.format(disc(image)) in log_lines(d), "log\n" + read(log_of(d), "r"))

    d = data("no_exe")
    expect("no_exe", run(A.prepare, ["--data", d, "--game", disc("prep_noexe.iso")]),
           *wrong(d, "Could not read ABCD_123.45 from the disc image (the file may be truncated or corrupted).",
                  P_OPEN + P_VERIFY))
    check("no_exe", "disc.read_file failed for ABCD_123.45" in log_lines(d), "log")

    # Every reason the executable check gives, from executables broken on purpose.
    reasons = json.loads(read(os.path.join(A.bad, "reasons.json"), "r"))
    for name, r in reasons.items():
        d = data("bad_" + name)
        expect("bad_" + name, run(A.prepare, ["--data", d, "--game", disc(f"prep_bad_{name}.iso")]),
               *wrong(d, REDUMP, P_OPEN + P_VERIFY))
        want = f"ELF validation failed ({r['size']} bytes): {r['reason']}"
        check("bad_" + name, want in log_lines(d), f"want {want!r} in\n" + read(log_of(d), "r"))

    # The real program on the game's disc: sound disc, sound executable; the
    # generator writes native.bin, the staging folder becomes Recomp, and a
    # second run finds the build. The file's structure is checked by the
    # recompiler's own tests; here its header and its determinism.
    natives = {}
    for image in ("prep_game.iso", "prep_game-mode2.cue", "prep_lower.iso"):
        d = data("real_" + image)
        game = disc(image)
        got = run(A.prepare, ["--data", d, "--game", game])
        staging = os.path.join(d, "Recomp.preparing")
        m = re.fullmatch(re.escape(P_OPEN + P_VERIFY + P_RECOMP) + r"(\d+) functions\nnative: (\d+) bytes -> "
                         + re.escape(staging + "/native.bin") + "\n" + re.escape(P_FINAL + P_DONE), got[1])
        check("real " + image, got[0] == 0 and m is not None and got[2] == "", f"got {got[:3]}")
        native = read(os.path.join(d, "Recomp", "native.bin"))
        natives[image] = native
        header = struct.unpack_from("<4s13I", native, 0)
        check("real " + image, header[0] == b"LWKN" and header[1] == 17 and header[2] == 1, f"header {header[:3]}")
        check("real " + image, m is not None and header[10] == int(m.group(2)) and len(native) > header[10],
              f"code bytes {header[10]}")
        check("real " + image, m is not None and int(m.group(1)) > 0 and header[4] >= int(m.group(1)), "entries")
        check("real " + image, STAMP_RE.match(read(os.path.join(d, "Recomp", "build.txt"))) is not None, "build.txt")
        check("real " + image, len(read(os.path.join(d, "Recomp", "disc.txt"))) > 0, "disc.txt")
        lines = log_lines(d)
        # A boot file named in lower case gives the same serial and boot name.
        boot = "abcd_123.45" if "lower" in image else "ABCD_123.45"
        check("real " + image, f'SYSTEM.CNF: serial="ABCD-12345" boot="{boot}" boot_base="ABCD_123.45"' in lines, "cnf")
        check("real " + image, any(re.fullmatch(r"ELF verified: \d+ bytes, \d+ sections", l) for l in lines), "verified")
        check("real " + image, f"invoking r5900.generate -> {d}/Recomp.preparing/native.bin" in lines, "invoke")
        check("real " + image, any(re.fullmatch(r"vu1: \d+ of \d+ programs can XGKICK and count their pairs, \d+ dispatch entries carry pairs", l) for l in lines), "vu")
        check("real " + image, not os.path.exists(staging), "staging left")
        expect("real again " + image, run(A.prepare, ["--data", d]), 0, P_ALREADY, "")
    # The same executable gives the same file, byte for byte.
    check("real deterministic", len(set(natives.values())) == 1, "native.bin differs between runs")


# ---------------------------------------------------------------------------
def group_staging():
    game = disc("prep_game.iso")
    d = data("build")
    prog = P_OPEN + P_VERIFY + P_RECOMP
    # First build: straight into place, never through Recomp.old.
    expect("first_build", run(A.double, ["--data", d, "--game", game]), 0,
           prog + gen_line(d, game) + P_FINAL + "rename Recomp.preparing -> Recomp\n" + P_DONE, "")
    recomp = os.path.join(d, "Recomp")
    check("first_build", read(os.path.join(recomp, "native.bin")) == b"native", "native.bin")
    check("first_build", STAMP_RE.match(read(os.path.join(recomp, "build.txt"))) is not None, "build.txt")
    check("first_build", read(os.path.join(recomp, "disc.txt")) == game.encode(), "disc.txt")
    check("first_build", sorted(os.listdir(d)) == ["Cache", "Cards", "Logs", "Recomp", "Screenshots", "config.ini"],
          os.listdir(d))
    lines = log_lines(d)
    check("first_build", any(re.fullmatch(r"r5900\.generate finished in \d+\.\d ms -> native\.bin \(6 bytes\)", l)
                             for l in lines), "finished line")
    check("first_build", lines[-3:] == ["progress 0.900 Finalizing setup", "progress 1.000 Setup complete", ""],
          lines[-3:])

    expect("already", run(A.double, ["--data", d]), 0, P_ALREADY, "")
    # A native.bin of 0 bytes with a current stamp is still set up.
    open(os.path.join(recomp, "native.bin"), "wb").close()
    expect("already_empty_native", run(A.prepare, ["--data", d]), 0, P_ALREADY, "")

    # A rebuild replaces Recomp through the backup.
    expect("rebuild", run(A.double, ["--data", d, "--game", game], {"ZL_DOUBLE": "second"}), 0,
           prog + gen_line(d, game) + P_FINAL + "rename Recomp -> Recomp.old\nrename Recomp.preparing -> Recomp\n"
           + P_DONE, "")
    check("rebuild", read(os.path.join(recomp, "native.bin")) == b"second", "native.bin")
    check("rebuild", not os.path.exists(os.path.join(d, "Recomp.old")), "backup left")

    # build.txt decides, byte for byte.
    stamp = read(os.path.join(recomp, "build.txt"))
    for name, text in [("crlf", stamp.replace(b"\n", b"\r\n")), ("extra_line", stamp + b"\n"),
                       ("version", stamp.replace(b"version=0.1.6", b"version=0.1.5")), ("cut", stamp[:-1])]:
        with open(os.path.join(recomp, "build.txt"), "wb") as f:
            f.write(text)
        expect("stamp_" + name, run(A.prepare, ["--data", d]), *wrong(d, NO_DISC))
        check("stamp_" + name, "already_prepared: build stamp mismatch (rebuild needed)" in log_lines(d), "log")
    with open(os.path.join(recomp, "build.txt"), "wb") as f:
        f.write(stamp)
    expect("stamp_restored", run(A.prepare, ["--data", d]), 0, P_ALREADY, "")

    # A rename that keeps failing: 8 attempts, logged 1 to 8, 50 ms apart.
    got = run(A.double, ["--data", d, "--game", game], {"ZL_DOUBLE": "backup_blocked"})
    src, dst = os.path.join(d, "Recomp"), os.path.join(d, "Recomp.old")
    expect("backup_blocked", got[:3], *failed(
        d, f"cannot back up existing Recomp directory ({src} -> {dst}): Directory not empty",
        prog + gen_line(d, game) + P_FINAL + "rename Recomp -> Recomp.old\n" * 8))
    retries = [l for l in log_lines(d) if l.startswith("rename retry")]
    check("backup_blocked", retries == [f"rename retry {i} ({src} -> {dst}): Directory not empty" for i in range(1, 9)],
          retries)
    check("backup_blocked", got[3] >= 0.4, f"{got[3]:.3f} s")
    check("backup_blocked", read(os.path.join(recomp, "native.bin")) == b"second", "Recomp changed")
    check("backup_blocked", not os.path.exists(os.path.join(d, "Recomp.preparing")), "staging left")
    # The next run's cleanup removes the stale backup; the build stays.
    expect("after_blocked", run(A.prepare, ["--data", d]), 0, P_ALREADY, "")
    check("after_blocked", not os.path.exists(dst), "backup left")

    # The final rename fails: the backup goes back into place.
    got = run(A.double, ["--data", d, "--game", game], {"ZL_DOUBLE": "third"} | {"ZL_DOUBLE": "final_blocked"})
    stg = os.path.join(d, "Recomp.preparing")
    expect("final_blocked", got, *failed(
        d, f"cannot finalize Recomp directory ({stg} -> {src}): Device or resource busy",
        prog + gen_line(d, game) + P_FINAL + "rename Recomp -> Recomp.old\n"
        + "rename Recomp.preparing -> Recomp refused\n" * 8 + "rename Recomp.old -> Recomp\n"))
    check("final_blocked", read(os.path.join(recomp, "native.bin")) == b"second", "backup not restored")
    check("final_blocked", not os.path.exists(stg) and not os.path.exists(dst), os.listdir(d))

    # A run stopped between the two renames left only Recomp.old: the next run
    # puts it back instead of deleting the last good build.
    os.rename(recomp, dst)
    expect("restore_backup", run(A.prepare, ["--data", d]), 0, P_ALREADY, "")
    check("restore_backup", f"restoring backup dir: {dst} -> {recomp}" in log_lines(d), "log")

    # Removing stale folders never follows a link out of the data folder.
    outside = data("outside")
    os.makedirs(outside)
    open(os.path.join(outside, "precious"), "w").close()
    os.symlink(outside, os.path.join(d, "Recomp.preparing"))
    os.makedirs(dst)
    os.symlink(outside, os.path.join(dst, "link"))
    expect("stale_links", run(A.prepare, ["--data", d]), 0, P_ALREADY, "")
    check("stale_links", os.path.exists(os.path.join(outside, "precious")), "followed a link")
    check("stale_links", not os.path.lexists(os.path.join(d, "Recomp.preparing")) and not os.path.lexists(dst),
          os.listdir(d))
    # A backup that is only a link is not restored as the build.
    shutil.rmtree(recomp)
    os.symlink(outside, dst)
    expect("backup_link", run(A.prepare, ["--data", d]), *wrong(d, NO_DISC))
    check("backup_link", os.path.exists(os.path.join(outside, "precious")) and not os.path.lexists(dst), "link")

    # Generators that leave no usable native.bin, or stop through fatal.
    for mode, err in [("empty", "err=none, size=0"), ("nothing", "err=No such file or directory, size=0")]:
        d = data("gen_" + mode)
        expect("gen_" + mode, run(A.double, ["--data", d, "--game", game], {"ZL_DOUBLE": mode}), *failed(
            d, f"recompiler did not produce native.bin ({err})", prog + gen_line(d, game)))
        check("gen_" + mode, not os.path.exists(os.path.join(d, "Recomp.preparing")), "staging left")
    d = data("gen_fatal")
    expect("gen_fatal", run(A.double, ["--data", d, "--game", game], {"ZL_DOUBLE": "fatal"}), 1,
           prog + gen_line(d, game), "prepare: stopped on purpose\n")
    check("gen_fatal", log_lines(d)[-2:] == ["ERROR: prepare: stopped on purpose", ""], log_lines(d)[-3:])
    # The staging folder stays behind and the next run removes it.
    check("gen_fatal", os.path.isdir(os.path.join(d, "Recomp.preparing")), "staging")
    expect("gen_fatal_next", run(A.prepare, ["--data", d]), *wrong(d, NO_DISC))
    check("gen_fatal_next", f"cleaning stale staging dir: {d}/Recomp.preparing" in log_lines(d), "log")


globals()["group_" + A.group]()
for f in failures:
    print("FAIL", f)
print(f"{A.group}: {len(failures)} failures")
sys.exit(1 if failures else 0)
