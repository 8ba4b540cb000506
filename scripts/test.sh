#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing packages first.
# Then builds everything again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the tests once more there (the fuzz
# targets, which carry their own sanitizers, run in the first pass).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export SDL_AUDIODRIVER=dummy
# Every package's test program also runs whole with its tests shuffled (the
# ".shuffled" tests); one seed orders both passes. GTEST_RANDOM_SEED=N
# repeats the order of an earlier run.
export GTEST_RANDOM_SEED=${GTEST_RANDOM_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
echo "test.sh: shuffled runs use GTEST_RANDOM_SEED=$GTEST_RANDOM_SEED"
trap 'echo "test.sh: failed; GTEST_RANDOM_SEED=$GTEST_RANDOM_SEED scripts/test.sh repeats the shuffled order"' ERR
BUILD=${BUILD_DIR:-build}
JOBS=$(nproc)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 900

SAN=${BUILD}-sanitize
cmake -S . -B "$SAN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_SANITIZE=ON -DZL_FUZZ=OFF >/dev/null
ninja -C "$SAN"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$SAN" -j "$JOBS" --output-on-failure --timeout 900
