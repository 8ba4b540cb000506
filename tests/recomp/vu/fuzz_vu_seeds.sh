#!/bin/sh
# Seeds for fuzz_vu: the demo's .vutext as a section and as microcode for
# both units, a capture file of the demo program's image with two starts,
# and the capture the real runner writes of the demo disc's first frames.
# fuzz_vu_seeds.sh <guest dir> <seed dir> <Zandolin2Prepare> <Zandolin2Runner> <demo disc>
set -e
guest=$1
seeds=$2
prepare=$3
runner=$4
disc=$5
rm -rf "$seeds"
mkdir -p "$seeds"
mipsel-linux-gnu-objcopy -O binary -j .vutext "$guest/demo.elf" "$seeds/vutext.bin"
printf '\003\000' | cat - "$seeds/vutext.bin" > "$seeds/vutext.sec"
# The microcode starts after the NOP and MPG words.
tail -c +9 "$seeds/vutext.bin" > "$seeds/micro.bin"
printf '\004\000' | cat - "$seeds/micro.bin" > "$seeds/micro.vu0"
printf '\005\010' | cat - "$seeds/micro.bin" > "$seeds/micro.vu1"
python3 - "$seeds/micro.bin" "$seeds/demo.cap" <<'PY'
import struct, sys
micro = open(sys.argv[1], "rb").read()
image = micro + bytes(16384 - len(micro))
h = 0x1234567890ABCDEF
cap = b"I" + struct.pack("<Q", h) + image + b"E" + struct.pack("<QI", h, 0) + b"E" + struct.pack("<QI", h, 0x40)
open(sys.argv[2], "wb").write(b"\001\000" + cap)
PY
rm -f "$seeds/vutext.bin" "$seeds/micro.bin"
sh "$(dirname "$0")/demo_capture.sh" "$prepare" "$runner" "$disc" "$seeds/runner.raw"
printf '\001\000' | cat - "$seeds/runner.raw" > "$seeds/runner.cap"
rm -f "$seeds/runner.raw"
