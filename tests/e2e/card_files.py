"""Readers of the memory-card files that the runner keeps in the data
folder's Cards folder, written from the formats: the raw image (16,384
pages of 528 bytes, the card's code of each 128 data bytes in the spare
bytes, a journal of whole blocks beside it after a cut flush) and the
folder card's files. They read the test programs' saves (tests/guest/sif/
cardrpc.h)."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ps2", "iop", "cards"))
import ecc_model  # noqa: E402

IMAGE = 8650752
PAGE = 528
BLOCK = 16 * PAGE
MAGIC = 0x56534C5A
SAVE_PAGE = 256


def journal_blocks(jpath):
    """The blocks of a whole journal, or None for a cut one (the size and
    the count must agree; the checksum is the runner's own XXH3, checked
    by xxhsum)."""
    j = open(jpath, "rb").read()
    if len(j) < 24 or j[:8] != b"ZLMCJRN1":
        return None
    n = struct.unpack_from("<I", j, 8)[0]
    if n == 0 or n > 1024 or len(j) != 16 + 4 * n + BLOCK * n + 8:
        return None
    import subprocess
    tmp = jpath + ".body"
    open(tmp, "wb").write(j[:-8])
    out = subprocess.run(["xxhsum", "-H3", tmp], capture_output=True, text=True).stdout
    os.remove(tmp)
    want = out.split()[-1] if out else ""
    got = "%016x" % struct.unpack_from("<Q", j, len(j) - 8)[0]
    if want != got:
        return None
    nums = struct.unpack_from("<%dI" % n, j, 16)
    return [(b, j[16 + 4 * n + BLOCK * i:16 + 4 * n + BLOCK * (i + 1)]) for i, b in enumerate(nums)]


def load_image(path):
    data = bytearray(open(path, "rb").read())
    jpath = path + ".journal"
    if os.path.exists(jpath) and len(data) == IMAGE:
        blocks = journal_blocks(jpath)
        for b, bytes_ in blocks or []:
            data[b * BLOCK:(b + 1) * BLOCK] = bytes_
    return data


def raw_save(data):
    """The counter of the raw save (0 when none is whole), after the
    card's code is checked and one flipped bit corrected."""
    page = data[SAVE_PAGE * PAGE:SAVE_PAGE * PAGE + PAGE]
    body, code = bytearray(page[:512]), page[512:524]
    if code != b"\xff" * 12:
        for k in range(4):
            ok, fixed = ecc_model.correct(bytes(code[3 * k:3 * k + 3]), bytes(body[128 * k:128 * k + 128]))
            if not ok:
                return 0
            body[128 * k:128 * k + 128] = fixed
    w = struct.unpack("<128I", bytes(body))
    if w[0] != MAGIC:
        return 0
    s = 0
    for i in range(127):
        s = (s * 31 + w[i]) & 0xFFFFFFFF
    if s != w[127]:
        return 0
    for i in range(2, 127):
        if w[i] != (w[1] * 2654435761 + i) & 0xFFFFFFFF:
            return 0
    return w[1]


def folder_save(path):
    """The counter of SAVE.DAT, 0 when none; None when the file is not whole."""
    if not os.path.exists(path):
        return 0
    b = open(path, "rb").read()
    if len(b) != 16:
        return None
    m, n, c, s = struct.unpack("<4I", b)
    if m != MAGIC or c != (~n & 0xFFFFFFFF) or s != (m + n + c) & 0xFFFFFFFF:
        return None
    return n
