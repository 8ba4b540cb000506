#!/usr/bin/env bash
# Renders the scripted SPU2 sequence and checks the file with sox: a 48 kHz
# stereo 16-bit WAV whose first half second holds the programmed tone
# (within 1 %).
set -euo pipefail
tool=$1
out=$2
command -v sox >/dev/null || { echo "sox is required (scripts/setup.sh)"; exit 1; }
want=$("$tool" "$out" | sed -n 's/^tone \([0-9.]*\) Hz$/\1/p')
[ -n "$want" ] || { echo "the tool printed no tone"; exit 1; }
[ "$(sox --i -r "$out")" = 48000 ] || { echo "not 48 kHz"; exit 1; }
[ "$(sox --i -c "$out")" = 2 ] || { echo "not stereo"; exit 1; }
[ "$(sox --i -b "$out")" = 16 ] || { echo "not 16-bit"; exit 1; }
dur=$(sox --i -D "$out")
awk -v d="$dur" 'BEGIN { exit !(d > 1.4 && d < 1.6) }' || { echo "duration $dur"; exit 1; }
got=$(sox "$out" -n trim 0.05 0.4 remix 1 stat 2>&1 | sed -n 's/^Rough *frequency: *\([0-9.-]*\)$/\1/p')
echo "programmed $want Hz, measured $got Hz"
awk -v w="$want" -v g="$got" 'BEGIN { e = (g - w) / w; if (e < 0) e = -e; exit !(e < 0.01) }' \
  || { echo "the tone is off by more than 1 %"; exit 1; }
peak=$(sox "$out" -n trim 0.6 0.9 stat 2>&1 | sed -n 's/^Maximum amplitude: *\([0-9.]*\)$/\1/p')
awk -v p="$peak" 'BEGIN { exit !(p > 0.05) }' || { echo "the later voices are silent ($peak)"; exit 1; }
