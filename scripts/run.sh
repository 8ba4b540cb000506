#!/usr/bin/env bash
# The main job: prepares and runs a disc image. With no argument it uses the
# demo disc that the build makes from the project's own guest programs.
#   scripts/run.sh [--source] [disc image] [more runner options]
# With --source the disc's EE functions are also written as C++ packages and
# run from a runner build that has them compiled in, in place of native.bin.
# The data folder is $ZL_DATA, by default build/data.
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=0
if [ "${1:-}" = "--source" ]; then
  SOURCE=1
  shift
fi
./scripts/setup.sh
# SDL picks the player's own audio device; where none opens the run goes on
# without sound ("audio disabled"). Only the tests force the dummy driver.
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD"
DATA=${ZL_DATA:-$BUILD/data}
mkdir -p "$DATA"

if [ $# -gt 0 ]; then
  DISC=$1
  shift
else
  # grep reads the whole list: with pipefail, an early exit would fail ninja.
  if ninja -C "$BUILD" -t targets all 2>/dev/null | grep '^demo_disc:' >/dev/null; then
    ninja -C "$BUILD" demo_disc
    DISC=$BUILD/demo/demo.iso
  else
    echo "run: stopped: no disc given and the demo disc cannot be made yet (the guest and disc kits are not built)" >&2
    exit 1
  fi
fi

"$BUILD/bin/Zandolin2Prepare" --data "$DATA" --disc "$DISC" || {
  echo "run: stopped: Zandolin2Prepare failed (see $DATA/Logs/prepare.log)" >&2
  exit 1
}

RUNNER=$BUILD/bin/Zandolin2Runner
if [ $SOURCE = 1 ]; then
  PACKAGES=$(cd "$BUILD" && pwd)/source_packages
  "$BUILD/bin/zl_generate" disc="$DISC" out="$PACKAGES" quiet=true >/dev/null
  cmake -S . -B "$BUILD" -DZL_SOURCE_PACKAGES="$PACKAGES" >/dev/null
  ninja -C "$BUILD" Zandolin2Runner_source
  RUNNER=$BUILD/bin/Zandolin2Runner_source
fi

set +e
"$RUNNER" --data "$DATA" --disc "$DISC" "$@"
code=$?
set -e
echo "run: Zandolin2Runner exited with code $code (log: $DATA/Logs/runner.log)" >&2
exit $code
