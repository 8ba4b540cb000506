#!/bin/sh
# gs_replay on one call list with 0, 2, 3, 4 and 16 band workers, through
# the texture cache and with direct fetch: one local-memory hash and one
# picture for all.
#   band_hashes.sh <gs_replay> <call list>
set -e
replay=$1
calls=$2
LW_BANDS=0 "$replay" "$calls" bands_ref.png > bands_ref.hash
grep -q '^vram [0-9a-f]\{16\}$' bands_ref.hash
for bands in 0 2 3 4 16; do
  for mode in "" --direct; do
    LW_BANDS=$bands "$replay" $mode "$calls" bands_run.png > bands_run.hash
    if ! cmp -s bands_ref.hash bands_run.hash || ! cmp -s bands_ref.png bands_run.png; then
      echo "bands $bands ${mode:-cached}: $(cat bands_run.hash), alone: $(cat bands_ref.hash)" >&2
      exit 1
    fi
  done
done
