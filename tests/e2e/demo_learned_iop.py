#!/usr/bin/env python3
"""A learned IOP function on the demo: the demo's IOP module runs two
cooperative tasks (their lines alternate) and overwrites a small function
with another body, calls it, puts it back and calls it again. A first boot
without a learned blob records the interpreted functions (LW_LEARN); the
record whose words are the function's own gives its address, and the
tests' blob writer makes a blob for it from x86-64 written by hand. A
second boot names that blob: the log says "learned: 1 functions from",
the guest's output equals the first boot's, and the second record file
holds the function's entry only with the other body's words, so it ran
natively before the overwrite and after the restore and was interpreted
while overwritten. A blob the loader refuses, or none at the path, ends
the boot through its failure procedure.

usage: demo_learned_iop.py <boot_learned> <learned_blob_writer> <demo disc>
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_learn  # noqa: E402
import prepared  # noqa: E402

MIX = bytes.fromhex("40100400" "21104400" "0800e003" "21104500")  # sll; addu; jr ra; addu
OTHER = bytes.fromhex("23108500" "0800e003" "00000000")  # subu; jr ra; nop (its delay slot): the words it runs
GUEST = re.compile(r"^(iop printf: |iop puts: |\[_print\] )")
TASKS = ["iop printf: demomod: task %s turn %d" % (t, i) for i in range(3) for t in "ab"] + [
    "iop printf: demomod: tasks done"]
MIXES = ["iop printf: demomod: mix 4 5 = 17", "iop printf: demomod: mix overwritten 4 5 = -1",
         "iop printf: demomod: mix restored 6 1 = 19"]


def boot(driver, disc, top, name, blob=None):
    cards = os.path.join(top, "cards_" + name)
    os.makedirs(cards)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": top, "SDL_AUDIODRIVER": "dummy",
           "LW_HEADLESS": "1", "LW_FRAMES": "60", "LW_DEBUG": "1", "LW_LEARN": os.path.join(top, name + ".learn")}
    args = [driver, disc, cards] + ([blob] if blob else [])
    p = subprocess.run(args, cwd=top, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
    out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
    learn = os.path.join(top, name + ".learn")
    data = open(learn, "rb").read() if os.path.exists(learn) else b""
    records = demo_learn.read_records(data, lambda what: fails.append(name + ": " + what))
    return p.returncode, out, records


def at_entry(records, entry):
    """The words of each IOP record at the entry."""
    return [body for (cpu, _, e, _, _, _), body in records if cpu == 2 and e == entry]


def body_name(body):
    return "mix" if body == MIX else "other" if body == OTHER else body.hex()


fails = []


def check(cond, what):
    if not cond:
        fails.append(what)
        print("FAIL: " + what)


def main():
    driver, writer, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_learned_iop_")
    code, out_a, rec_a = boot(driver, disc, top, "plain")
    check(code == 0, f"the first boot exited {code}")
    guest_a = [l for l in out_a.splitlines() if GUEST.match(l)]
    tasks = [l for l in guest_a if l.startswith("iop printf: demomod: task")]
    check(tasks == TASKS, f"the tasks' lines {tasks}")
    check([l for l in guest_a if l.startswith("iop printf: demomod: mix")] == MIXES, "the mix lines")
    entries = sorted({e for (cpu, _, e, start, n, _), body in rec_a if cpu == 2 and e == start and body[:16] == MIX})
    check(len(entries) == 1, f"one interpreted function with the mix words, not {entries}")
    prepared.end(fails, out_a[-4000:])
    entry = entries[0]
    bodies = [body_name(b) for b in at_entry(rec_a, entry)]
    check(bodies == ["mix", "other"], f"without the blob both bodies are recorded at the entry, not {bodies}")

    blob = os.path.join(top, "mix.blob")
    subprocess.run([writer, "mix", "%x" % entry, blob], check=True)
    code, out_b, rec_b = boot(driver, disc, top, "learned", blob)
    check(code == 0, f"the second boot exited {code}")
    check(f"learned: 1 functions from {blob}" in out_b.splitlines(), "the blob's line")
    guest_b = [l for l in out_b.splitlines() if GUEST.match(l)]
    check(guest_b == guest_a, "the guest's output with the blob equals the output without it")
    bodies = [body_name(b) for b in at_entry(rec_b, entry)]
    check(bodies == ["other"], f"with the blob only the other body is interpreted at the entry, not {bodies}")
    prepared.end(fails, out_b[-4000:])

    # Blobs the boot refuses: its failure procedure runs (the driver ends
    # with code 3) after the loader's line.
    junk = os.path.join(top, "junk.blob")
    with open(junk, "wb") as f:
        f.write(b"LWKN" + bytes(60))
    for path, reason in ((junk, "not a native code file of this version"),
                         (os.path.join(top, "none.blob"), "No such file or directory")):
        code, out, _ = boot(driver, disc, top, "refused_" + os.path.basename(path), path)
        check(code == 3, f"a refused blob: the driver exited {code}")
        check(f"learned: {path}: {reason}" in out.splitlines(), f"the refusal of {os.path.basename(path)}")
    prepared.end(fails)
    print("learned IOP function: ok")


if __name__ == "__main__":
    main()
