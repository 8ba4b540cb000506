#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing packages first.
# Then builds the parsers of outside input with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs their tests again.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export SDL_AUDIODRIVER=dummy
BUILD=${BUILD_DIR:-build}
JOBS=$(nproc)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 900

# Packages that parse files and input from outside (their test labels).
SAN_PACKAGES=(core/learnfile core/disc ps2/iop ps2/mem recomp/mips prepare/src runner/src)
SAN=${BUILD}-sanitize
cmake -S . -B "$SAN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_SANITIZE=ON -DZL_FUZZ=OFF >/dev/null
# Everything is built, so that every helper program the labelled tests run
# exists; only the parsers' labels are run.
ninja -C "$SAN"
have=$(ninja -C "$SAN" -t targets all 2>/dev/null | sed 's/:.*//')
labels=()
for pkg in "${SAN_PACKAGES[@]}"; do
  if grep -qx "test_${pkg//\//_}" <<<"$have"; then labels+=("$pkg"); fi
done
for prog in Zandolin2Runner:runner/src Zandolin2Prepare:prepare/src; do
  if grep -qx "${prog%%:*}" <<<"$have"; then
    grep -qx "${prog#*:}" <(printf '%s\n' "${labels[@]}") || labels+=("${prog#*:}")
  fi
done
regex=$(IFS='|'; echo "^(${labels[*]})\$")
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$SAN" -j "$JOBS" --output-on-failure --timeout 900 -L "$regex"
