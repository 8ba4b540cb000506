#!/bin/sh
# The VU1 capture file the real runner writes of the demo disc's first
# frames: demo_capture.sh <Zandolin2Prepare> <Zandolin2Runner> <demo disc> <capture file>
set -e
prepare=$1
runner=$2
disc=$3
out=$4
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
"$prepare" --data "$top/data" --disc "$disc" >/dev/null 2>&1
(cd "$top" && env -i PATH="$PATH" HOME="$top" SDL_AUDIODRIVER=dummy LW_HEADLESS=1 LW_FRAMES=5 \
    LW_VU1_CAPTURE="$top/vu1.cap" "$runner" --data "$top/data" --disc "$disc" >/dev/null 2>&1)
test -s "$top/vu1.cap"
mkdir -p "$(dirname "$out")"
cp "$top/vu1.cap" "$out"
