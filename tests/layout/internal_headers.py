#!/usr/bin/env python3
"""No file reaches into another package's internals.

A package's `*_internal.h` headers may be included only by the package's own
sources and by its own tests (tests/<package path>/). Every other file, in a
package or not (benchmarks, tools, other packages' tests), goes through the
package's public header. Prints each offending include and exits 1.

usage: internal_headers.py <source root> <package path>...
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+_internal\.h)"', re.M)
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp", ".S")


def owner(rel, packages):
    """The package a file belongs to: the longest package path it lies in,
    with tests/<package path>/ counting as the package's own."""
    if rel.startswith("tests/"):
        rel = rel[len("tests/"):]
    best = None
    for p in packages:
        if rel.startswith(p + "/") and (best is None or len(p) > len(best)):
            best = p
    return best


def main():
    root = os.path.abspath(sys.argv[1])
    packages = sys.argv[2:]
    bad = []
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not (rel_top == "." and d.startswith("build"))]
        for name in files:
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                home = os.path.dirname(header)
                if owner(rel, packages) != home:
                    bad.append(f"{rel}: includes {header}, internal to {home}")
    for line in bad:
        print(line)
    print(f"internal headers: {len(bad)} include(s) of another package's internals")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
