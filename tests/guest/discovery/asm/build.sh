#!/bin/sh
# Builds the hand-written discovery cases: build.sh <source dir> <output dir>.
# Each case.S becomes case.elf; a case named *_rw gets a writable text
# section, as some console programs are linked.
set -e
src=$1
out=$2
cc=mipsel-linux-gnu-gcc
command -v $cc >/dev/null || { echo "guest: $cc is missing (run scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$out"
for s in "$src"/*.S; do
    n=$(basename "$s" .S)
    rm -f "$out/$n.elf"
    $cc -march=r5900 -mabi=eabi -mlong32 -msingle-float -nostdlib -static -fno-pic -mno-abicalls -G0 \
        -Wl,--build-id=none -T "$src/case.ld" "$s" -o "$out/$n.tmp"
    case $n in
    *_rw) mipsel-linux-gnu-objcopy --set-section-flags .text=alloc,load,contents,code "$out/$n.tmp" ;;
    esac
    mv -f "$out/$n.tmp" "$out/$n.elf"
done
