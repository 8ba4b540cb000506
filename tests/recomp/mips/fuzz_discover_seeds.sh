#!/bin/sh
# Seeds for fuzz_discover: the memory of the discovery guests, once with a
# read-only and once with a writable text section, each with its data in the
# last quarter; and the inputs kept in fuzz_seeds/ that once found a fault.
# fuzz_discover_seeds.sh <guest dir> <seed dir>
set -e
guest=$1
seeds=$2
rm -rf "$seeds"
mkdir -p "$seeds"
for elf in "$guest"/discovery_shapes.elf "$guest"/discovery_virtuals.elf "$guest"/discovery/*.elf; do
    n=$(basename "$elf" .elf)
    mipsel-linux-gnu-objcopy -O binary -j .text -j .rodata -j .data "$elf" "$seeds/$n.bin"
    printf '\000\300' | cat - "$seeds/$n.bin" > "$seeds/$n.ro"
    printf '\001\300' | cat - "$seeds/$n.bin" > "$seeds/$n.rw"
    rm -f "$seeds/$n.bin"
done
cp "$(dirname "$0")"/fuzz_seeds/* "$seeds"/
