#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice:
# a release build, and a debug build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DONDREL_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# Every part on, whatever an earlier configure of the same folder chose.
all_parts=(-DONDREL_TESTS=ON -DONDREL_UPDATER=ON)
run_build build/release -DCMAKE_BUILD_TYPE=Release "${all_parts[@]}" -DONDREL_BENCH=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DONDREL_SANITIZE=ON -DONDREL_BENCH=OFF "${all_parts[@]}"

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
