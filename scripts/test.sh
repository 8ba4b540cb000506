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
SAN_PACKAGES=(core/learnfile core/disc recomp/mips prepare/src runner/src)
SAN=${BUILD}-sanitize
cmake -S . -B "$SAN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZL_SANITIZE=ON -DZL_FUZZ=OFF >/dev/null
targets=()
labels=()
have=$(ninja -C "$SAN" -t targets all 2>/dev/null | sed 's/:.*//')
for pkg in "${SAN_PACKAGES[@]}"; do
  t="test_${pkg//\//_}"
  if grep -qx "$t" <<<"$have"; then targets+=("$t"); labels+=("$pkg"); fi
done
# The programs, for the end-to-end tests labelled with their packages.
for prog in Zandolin2Runner:runner/src Zandolin2Prepare:prepare/src; do
  if grep -qx "${prog%%:*}" <<<"$have"; then
    targets+=("${prog%%:*}")
    grep -qx "${prog#*:}" <(printf '%s\n' "${labels[@]}") || labels+=("${prog#*:}")
  fi
done
ninja -C "$SAN" "${targets[@]}"
regex=$(IFS='|'; echo "^(${labels[*]})\$")
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$SAN" -j "$JOBS" --output-on-failure --timeout 900 -L "$regex"
