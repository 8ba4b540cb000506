#!/usr/bin/env python3
# Outside answer for the shape overlap test: shapely's geometry of two
# convex outlines. Each input line is "n x y x y ... m x y x y ..." (two
# point lists); each output line is "apart" when the shapes are at least
# APART from each other (wider than the side test's tolerance for shapes of
# the test's size), "overlap" when their common area is at least AREA, and
# "band" otherwise (touching, or too close for either answer to bind).
import sys
from shapely.geometry import Polygon

APART = 1.0
AREA = 1e-3

def shape(vals):
    n = int(vals[0])
    pts = [(float(vals[1 + 2 * i]), float(vals[2 + 2 * i])) for i in range(n)]
    return Polygon(pts), vals[1 + 2 * n:]

for line in sys.stdin:
    vals = line.split()
    if not vals:
        continue
    a, rest = shape(vals)
    b, _ = shape(rest)
    if a.distance(b) >= APART:
        print("apart")
    elif a.intersection(b).area >= AREA:
        print("overlap")
    else:
        print("band")
