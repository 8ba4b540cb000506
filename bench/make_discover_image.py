#!/usr/bin/env python3
"""Builds the large executable that bench_discover runs discovery over.

make_discover_image.py <cc> <kit dir> <out.elf> [copies]

One generated C unit of a few thousand functions of the shapes compilers
make (switch tables, calls, loops, function-pointer tables, tail calls, leaf
functions) is compiled once; objcopy then makes renamed copies of the object
so that the linked text reaches the wanted size without compiling it again.
"""
import os
import random
import subprocess
import sys


def gen_unit(n_funcs, seed):
    rnd = random.Random(seed)
    out = ["#define NOINLINE __attribute__((noinline))",
           "volatile int sink[64];"]
    for i in range(n_funcs):
        out.append(f"NOINLINE int f{i}(int a, int b);")
    out.append("typedef int (*fn_t)(int, int);")
    for i in range(n_funcs):
        shape = rnd.randrange(6)
        callees = [rnd.randrange(n_funcs) for _ in range(3)]
        body = []
        if shape == 0:  # dense switch: a jump table
            body.append("  switch (a & 15) {")
            for c in range(12):
                k = rnd.randrange(1, 1000)
                body.append(f"  case {c}: return b * {k} + sink[{c}] - {c};")
            body.append(f"  default: return f{callees[0]}(b, a) + 1;")
            body.append("  }")
        elif shape == 1:  # loop with calls
            body.append("  int t = 0;")
            body.append(f"  for (int i = 0; i < (a & 7); ++i) t += f{callees[0]}(t, i) ^ sink[i & 31];")
            body.append(f"  return t + f{callees[1]}(b, t);")
        elif shape == 2:  # function-pointer table
            body.append(f"  static fn_t const tab[4] = {{f{callees[0]}, f{callees[1]}, f{callees[2]}, f{i}}};")
            body.append("  return tab[a & 3](b, a) + sink[5];")
        elif shape == 3:  # tail call
            body.append(f"  if (a > {rnd.randrange(100)}) return f{callees[0]}(a - 1, b + 2);")
            body.append(f"  return f{callees[1]}(b, a * 3);")
        elif shape == 4:  # leaf arithmetic
            k1, k2 = rnd.randrange(1, 99), rnd.randrange(1, 99)
            body.append(f"  int x = a * {k1} + (b >> 2);")
            body.append(f"  x ^= x << {rnd.randrange(1, 7)};")
            body.append(f"  return x + {k2} + sink[{rnd.randrange(64)}];")
        else:  # branches and stores
            body.append(f"  if (a < b) sink[{rnd.randrange(64)}] = a; else sink[{rnd.randrange(64)}] = b;")
            body.append(f"  if ((a ^ b) & 1) return f{callees[0]}(a, b) - f{callees[1]}(b, a);")
            body.append("  return a - b;")
        out.append(f"NOINLINE int f{i}(int a, int b) {{")
        out.extend(body)
        out.append("}")
    return "\n".join(out) + "\n"


def run(cmd):
    subprocess.run(cmd, check=True)


def main():
    cc, kit, out = sys.argv[1], sys.argv[2], sys.argv[3]
    copies = int(sys.argv[4]) if len(sys.argv) > 4 else 26
    work = out + ".d"
    os.makedirs(work, exist_ok=True)
    cross = cc[: -len("gcc")]
    flags = ["-march=r5900", "-mabi=eabi", "-mlong32", "-msingle-float", "-O2", "-nostdlib",
             "-ffreestanding", "-fno-pic", "-mno-abicalls", "-G0"]
    src = os.path.join(work, "unit.c")
    with open(src, "w") as f:
        f.write(gen_unit(4000, 1))
    obj = os.path.join(work, "unit.o")
    run([cc] + flags + ["-c", src, "-o", obj])
    objs = []
    for c in range(copies):
        o = os.path.join(work, f"copy{c}.o")
        run([cross + "objcopy", f"--prefix-symbols=c{c}_", obj, o])
        objs.append(o)
    start = os.path.join(work, "start.S")
    with open(start, "w") as f:
        f.write("    .set noreorder\n    .section .text.start, \"ax\", @progbits\n"
                "    .globl _start\n_start:\n    la $sp, _stack_top\n")
        for c in range(copies):
            f.write(f"    jal c{c}_f0\n    nop\n")
        f.write("1:  b 1b\n    nop\n")
    tmp = out + ".tmp"
    run([cc] + flags + ["-static", "-Wl,--build-id=none", "-T", os.path.join(kit, "link.ld"),
                        start] + objs + ["-o", tmp])
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
