#!/usr/bin/env python3
"""Reproducible test discs: ISO 9660 images and raw 2352-byte images with CUE sheets.

Usage:
  mkdisc.py iso  [--volume NAME] [--epoch SECONDS] [--lowercase] ROOT OUT.iso
      Makes an ISO 9660 image (2048-byte sectors) of the folder ROOT with
      xorriso. File and folder times in ROOT are set to the epoch first, so
      the same tree gives a byte-identical image on every run. Names are
      upper-cased on the disc unless --lowercase keeps their case.
  mkdisc.py raw  --mode 1|2 IN.iso OUT.bin
      Turns an ISO image into a raw image of 2352-byte frames (sync pattern,
      header, Mode 1 or Mode 2 Form 1 subheader, EDC and ECC filled as on a
      pressed disc) and writes OUT.cue beside it naming OUT.bin.
  mkdisc.py disc [--volume NAME] [--epoch SECONDS] [--lowercase] [--stage DIR]
                 [--file SRC=DISC/PATH ...] [--pattern DISC/PATH=BYTES ...]
                 [--system-cnf TEXT | --system-cnf-file FILE]
                 --name N --out-dir DIR
      Stages a root folder (DIR/N.root unless --stage names one) from the
      given files, deterministic pattern files and SYSTEM.CNF, then writes
      DIR/N.iso, DIR/N-mode1.bin/.cue and DIR/N-mode2.bin/.cue.
      A --system-cnf TEXT gets CRLF line ends (as console discs have);
      a --system-cnf-file is copied byte for byte.
  mkdisc.py selftest
      Checks the table-driven ECC against the plain per-byte algorithm and
      against the code's check equations, and the EDC's check value.

Example, a demo disc from a PS2 executable:
  mkdisc.py disc --name demo --out-dir out --volume DEMO \\
      --file build/guest/hello.elf=ABCD_123.45 \\
      --system-cnf 'BOOT2 = cdrom0:\\ABCD_123.45;1
VMODE = NTSC'
"""

import argparse
import operator
import os
import random
import shutil
import subprocess
import sys

SECTOR = 2048
RAW = 2352
SYNC = b"\x00" + b"\xff" * 10 + b"\x00"
DEFAULT_EPOCH = 1262304000  # 2010-01-01 00:00:00 UTC

# ---------------------------------------------------------------------------
# EDC: the CD's 32-bit CRC (polynomial 0x8001801B, bit-reflected, no final xor).
EDC_TABLE = []
for _i in range(256):
    _e = _i
    for _ in range(8):
        _e = (_e >> 1) ^ (0xD8018001 if _e & 1 else 0)
    EDC_TABLE.append(_e)


def edc(data):
    crc = 0
    table = EDC_TABLE
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


# ---------------------------------------------------------------------------
# ECC: the Reed-Solomon product code over GF(2^8) (poly 0x11D); P parity over
# 86 columns of 24 bytes, Q parity over 52 diagonals of 43 bytes, both taken
# from the sector starting at its header (byte 12).
F_LUT = [0] * 256
B_LUT = [0] * 256
for _i in range(256):
    _j = ((_i << 1) ^ (0x11D if _i & 0x80 else 0)) & 0xFF
    F_LUT[_i] = _j
    B_LUT[_i ^ _j] = _i


def ecc_block_reference(src, major_count, minor_count, major_mult, minor_inc):
    """The plain per-byte algorithm; slow, kept as the check for the tables."""
    size = major_count * minor_count
    out = bytearray(major_count * 2)
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        a = b = 0
        for _ in range(minor_count):
            t = src[index]
            index += minor_inc
            if index >= size:
                index -= size
            a ^= t
            b ^= t
            a = F_LUT[a]
        a = B_LUT[F_LUT[a] ^ b]
        out[major] = a
        out[major + major_count] = a ^ b
    return bytes(out)


def _contribution(minor_count, k, v):
    # Parity of one column holding only byte v at position k (the code is
    # linear, so a column's parity is the xor of its bytes' contributions).
    a = b = 0
    for m in range(minor_count):
        t = v if m == k else 0
        a ^= t
        b ^= t
        a = F_LUT[a]
    a = B_LUT[F_LUT[a] ^ b]
    return a, a ^ b


class Ecc_Plan:
    """Per row k: which source bytes form it (one per column) and the byte
    translation tables giving each byte's share of the two parity halves."""

    def __init__(self, major_count, minor_count, major_mult, minor_inc):
        size = major_count * minor_count
        self.rows = []
        for k in range(minor_count):
            idx = [((m >> 1) * major_mult + (m & 1) + k * minor_inc) % size for m in range(major_count)]
            ta = bytearray(256)
            tb = bytearray(256)
            for v in range(256):
                ta[v], tb[v] = _contribution(minor_count, k, v)
            self.rows.append((operator.itemgetter(*idx), bytes(ta), bytes(tb)))
        self.major_count = major_count

    def parity(self, src):
        a = b = 0
        for get, ta, tb in self.rows:
            row = bytes(get(src))
            a ^= int.from_bytes(row.translate(ta), "little")
            b ^= int.from_bytes(row.translate(tb), "little")
        n = self.major_count
        return a.to_bytes(n, "little") + b.to_bytes(n, "little")


P_PLAN = Ecc_Plan(86, 24, 2, 86)
Q_PLAN = Ecc_Plan(52, 43, 86, 88)


def ecc_fill(frame, zero_address):
    """Writes P (bytes 2076..2247) and Q (2248..2351) into a 2352-byte frame."""
    header = frame[12:16]
    if zero_address:
        frame[12:16] = b"\0\0\0\0"
    frame[2076:2248] = P_PLAN.parity(frame[12:2076])
    frame[2248:2352] = Q_PLAN.parity(frame[12:2248])
    frame[12:16] = header


def bcd(n):
    return ((n // 10) << 4) | (n % 10)


def raw_frame(lba, mode, user, last):
    """One raw frame for user-data sector lba (2048 bytes of user data)."""
    f = bytearray(RAW)
    f[0:12] = SYNC
    a = lba + 150  # the first data sector lies two seconds into the disc
    f[12] = bcd(a // 4500)
    f[13] = bcd(a // 75 % 60)
    f[14] = bcd(a % 75)
    f[15] = mode
    if mode == 1:
        f[16:2064] = user
        f[2064:2068] = edc(f[0:2064]).to_bytes(4, "little")
        ecc_fill(f, False)
    else:
        # Mode 2 Form 1: data submode, end of record and file on the last sector.
        sub = bytes([0, 0, 0x89 if last else 0x08, 0])
        f[16:24] = sub + sub
        f[24:2072] = user
        f[2072:2076] = edc(f[16:2072]).to_bytes(4, "little")
        ecc_fill(f, True)
    return bytes(f)


def make_raw(iso_path, bin_path, mode):
    size = os.path.getsize(iso_path)
    if size % SECTOR:
        sys.exit("mkdisc: %s is not whole 2048-byte sectors" % iso_path)
    count = size // SECTOR
    with open(iso_path, "rb") as src, open(bin_path + ".tmp", "wb") as out:
        for lba in range(count):
            out.write(raw_frame(lba, mode, src.read(SECTOR), lba == count - 1))
    os.replace(bin_path + ".tmp", bin_path)
    cue = os.path.splitext(bin_path)[0] + ".cue"
    with open(cue, "w", newline="\n") as c:
        c.write('FILE "%s" BINARY\n  TRACK 01 MODE%d/2352\n    INDEX 01 00:00:00\n'
                % (os.path.basename(bin_path), mode))


# ---------------------------------------------------------------------------
def fix_times(root, epoch):
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames:
            os.utime(os.path.join(dirpath, n), (epoch, epoch), follow_symlinks=False)
        os.utime(dirpath, (epoch, epoch))


def make_iso(root, out, volume, epoch, lowercase=False):
    if shutil.which("xorriso") is None:
        sys.exit("mkdisc: xorriso is required (scripts/setup.sh installs it)")
    fix_times(root, epoch)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="UTC")
    tmp = out + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    cmd = ["xorriso", "-as", "mkisofs", "-quiet", "--norock", "-iso-level", "2",
           "-V", volume, "-sysid", "PLAYSTATION"]
    if lowercase:
        cmd.append("-allow-lowercase")
    # xorriso always prints its banner; show its output only when it fails.
    res = subprocess.run(cmd + ["-o", tmp, root], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    if res.returncode != 0:
        sys.stderr.write(res.stdout.decode(errors="replace"))
        sys.exit("mkdisc: xorriso failed for %s" % root)
    os.replace(tmp, out)


def pattern_bytes(name, size):
    # Deterministic content that differs per file and per sector.
    rng = random.Random(name)
    return rng.randbytes(size)


def stage(root, files, patterns, cnf_text, cnf_file):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)

    def dest(disc_path):
        parts = [p for p in disc_path.replace("\\", "/").split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            sys.exit("mkdisc: bad disc path %r" % disc_path)
        d = os.path.join(root, *parts)
        os.makedirs(os.path.dirname(d), exist_ok=True)
        return d

    for spec in files:
        src, sep, disc_path = spec.rpartition("=")
        if not sep:
            sys.exit("mkdisc: --file needs SRC=DISC/PATH, got %r" % spec)
        if os.path.isdir(src):
            shutil.copytree(src, dest(disc_path), dirs_exist_ok=True)
        else:
            shutil.copyfile(src, dest(disc_path))
    for spec in patterns:
        disc_path, sep, size = spec.rpartition("=")
        if not sep:
            sys.exit("mkdisc: --pattern needs DISC/PATH=BYTES, got %r" % spec)
        with open(dest(disc_path), "wb") as f:
            f.write(pattern_bytes(disc_path, int(size, 0)))
    if cnf_file is not None:
        shutil.copyfile(cnf_file, dest("SYSTEM.CNF"))
    elif cnf_text is not None:
        lines = cnf_text.replace("\r\n", "\n").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        with open(dest("SYSTEM.CNF"), "wb") as f:
            f.write("".join(l + "\r\n" for l in lines).encode("latin-1"))


def syndromes_zero(frame):
    """The defining equations of the product code: every P column (24 bytes
    and its 2 parity bytes) and every Q diagonal (43 and 2) has both
    syndromes zero: sum v_i = 0 and sum a^(n-1-i) v_i = 0 over GF(2^8)."""
    exp, log, x = [0] * 255, [0] * 256, 1
    for i in range(255):
        exp[i], log[x] = x, i
        x = (x << 1) ^ (0x11D if x & 0x80 else 0)
    s = frame[12:]

    def check(v):
        s0 = s1 = 0
        for i, b in enumerate(v):
            s0 ^= b
            if b:
                s1 ^= exp[(log[b] + len(v) - 1 - i) % 255]
        return s0 == 0 and s1 == 0

    for m in range(86):
        if not check([s[m + 86 * k] for k in range(24)] + [s[2064 + m], s[2150 + m]]):
            return False
    for m in range(52):
        if not check([s[((m >> 1) * 86 + (m & 1) + 88 * k) % 2236] for k in range(43)]
                     + [s[2236 + m], s[2288 + m]]):
            return False
    return True


def selftest():
    rng = random.Random(7)
    for _ in range(4):
        frame = bytearray(rng.randbytes(RAW))
        ecc_fill(frame, False)
        p = ecc_block_reference(frame[12:2076], 86, 24, 2, 86)
        q = ecc_block_reference(frame[12:2248], 52, 43, 86, 88)
        if frame[2076:2248] != p or frame[2248:2352] != q:
            sys.exit("mkdisc: ECC tables disagree with the reference algorithm")
        if not syndromes_zero(frame):
            sys.exit("mkdisc: ECC parity does not satisfy the code's check equations")
    for mode in (1, 2):
        frame = bytearray(raw_frame(1234, mode, rng.randbytes(SECTOR), False))
        if mode == 2:
            frame[12:16] = b"\0\0\0\0"  # Form 1 parity leaves the header out
        if not syndromes_zero(frame):
            sys.exit("mkdisc: Mode %d frame fails the check equations" % mode)
    # The CRC of the check string is a fixed value of this polynomial.
    if edc(b"123456789") != 0x6EC2EDC4:
        sys.exit("mkdisc: EDC check value wrong: %08x" % edc(b"123456789"))
    print("mkdisc: selftest ok")


def main():
    ap = argparse.ArgumentParser(description="reproducible test discs")
    sub = ap.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("iso")
    a.add_argument("--volume", default="CDROM")
    a.add_argument("--epoch", type=int, default=DEFAULT_EPOCH)
    a.add_argument("--lowercase", action="store_true")
    a.add_argument("root")
    a.add_argument("out")
    r = sub.add_parser("raw")
    r.add_argument("--mode", type=int, choices=(1, 2), required=True)
    r.add_argument("iso")
    r.add_argument("out")
    d = sub.add_parser("disc")
    d.add_argument("--name", required=True)
    d.add_argument("--out-dir", required=True)
    d.add_argument("--volume", default="CDROM")
    d.add_argument("--epoch", type=int, default=DEFAULT_EPOCH)
    d.add_argument("--lowercase", action="store_true")
    d.add_argument("--stage")
    d.add_argument("--file", action="append", default=[])
    d.add_argument("--pattern", action="append", default=[])
    d.add_argument("--system-cnf")
    d.add_argument("--system-cnf-file")
    sub.add_parser("selftest")
    args = ap.parse_args()

    if args.cmd == "iso":
        make_iso(args.root, args.out, args.volume, args.epoch, args.lowercase)
    elif args.cmd == "raw":
        make_raw(args.iso, args.out, args.mode)
    elif args.cmd == "disc":
        os.makedirs(args.out_dir, exist_ok=True)
        root = args.stage or os.path.join(args.out_dir, args.name + ".root")
        stage(root, args.file, args.pattern, args.system_cnf, args.system_cnf_file)
        base = os.path.join(args.out_dir, args.name)
        make_iso(root, base + ".iso", args.volume, args.epoch, args.lowercase)
        make_raw(base + ".iso", base + "-mode1.bin", 1)
        make_raw(base + ".iso", base + "-mode2.bin", 2)
    else:
        selftest()


if __name__ == "__main__":
    main()
