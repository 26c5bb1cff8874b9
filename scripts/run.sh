#!/usr/bin/env bash
# Installs what the router needs, builds the router program alone in release mode (in
# build/router, without the tests, benchmarks and updater) and starts it. Arguments are
# passed on to the router. A second run finds everything built and starts at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --router
cmake -S . -B build/router -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DONDREL_TESTS=OFF -DONDREL_BENCH=OFF -DONDREL_UPDATER=OFF -DONDREL_FUZZ=OFF
cmake --build build/router -j "$(nproc)" --target router_program
exec build/router/cmd/router/router "$@"
