#!/usr/bin/env python3
"""End to end on wasm32: zl_generate native_arch=wasm32 on the demo disc's
executable prints the back end's statistics line and writes a native.bin
whose code is one WebAssembly module; wasm-validate accepts it (shared
memory needs --enable-threads) and wasm-objdump shows its sections, with
the imports' globals and the element offset read from "base". The runner
on this x86-64 host refuses the file with the reader's message, and a run
that asks for the VU programs too stops (their code is x86-64's).

usage: wasm_native.py <zl_generate> <Zandolin2Runner> <demo disc>
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prepared  # noqa: E402

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL: " + what)


def main():
    generate, runner, disc = (os.path.abspath(a) for a in sys.argv[1:4])
    top = prepared.workdir("zl_wasm_")
    native = os.path.join(top, "native.bin")
    p = subprocess.run([generate, "disc=" + disc, "native_arch=wasm32", "native_out=" + native, "quiet=true"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    check(p.returncode == 0, f"zl_generate: exit code {p.returncode}\n{p.stderr}")
    stats = re.search(r"^wasm32: (\d+) functions; largest (\d+) bytes \(([0-9a-f]{8})\); most dispatch arms (\d+) "
                      r"\(([0-9a-f]{8})\); (\d+) of (\d+) branches through a dispatch \((\d+\.\d\d)%\); "
                      r"(\d+) local.tee fused$", p.stdout, re.M)
    check(stats is not None, "the statistics line:\n" + p.stdout)
    b = open(native, "rb").read()
    h = struct.unpack_from("<4s13I", b, 0)
    check(h[0] == b"LWKN" and h[2] == 4, f"the header: {h[:3]}")
    check(h[11] == 0, f"word 11 (code size) is {h[11]} on wasm32")
    module = b[len(b) - h[10]:]
    check(module[:8] == b"\0asm\1\0\0\0", "the module's header")
    wasm = os.path.join(top, "native.wasm")
    with open(wasm, "wb") as f:
        f.write(module)
    v = subprocess.run(["wasm-validate", "--enable-threads", wasm], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    check(v.returncode == 0, "wasm-validate:\n" + v.stdout)
    dump = subprocess.run(["wasm-objdump", "-x", wasm], stdout=subprocess.PIPE, text=True).stdout
    imports = h[3]
    for line in ("Type[", f"Import[{imports + 3}]:", "Function[", "Elem[1]:", "Code[",
                 "memory[0] pages: initial=0 max=65536 shared <- env.memory",
                 "table[0] type=funcref initial=0 <- env.table",
                 f"global[{imports}] i32 mutable=0 <- env.base", f"init global={imports} <env.base>"):
        check(line in dump, f"wasm-objdump -x shows {line!r}")
    if stats:
        funcs = int(stats.group(1))
        check(f"count={funcs} - init global={imports}" in dump, f"the element segment places the {funcs} functions")

    # The VU recompiler writes x86-64 code only: a wasm32 run refuses it.
    vu = subprocess.run([generate, "disc=" + disc, "native_arch=wasm32", "native_out=" + native + ".vu",
                         "native_vu=true", "quiet=true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                        timeout=300)
    check(vu.returncode == 1 and "zl_generate: native_vu is not built for wasm32\n" in vu.stderr,
          f"native_vu on wasm32: exit code {vu.returncode}\n{vu.stderr}")

    prepared.refused(check, runner, disc, native, top, 4)
    if FAILS:
        print(f"0 passed, {len(FAILS)} failed")
        sys.exit(1)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
