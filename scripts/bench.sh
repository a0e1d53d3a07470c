#!/usr/bin/env bash
# The disk transfer benchmark: installs what is missing, builds in Release
# and measures the dump and the upload of a disk through the stand-in disk
# library against dd and qemu-img on the same file system, in one run.
# Prints one line per case and writes build/bench/transfer.json.
#
# Arguments go to bench/transfer_bench.py (for example "--runs 9" or
# "--sizes 1G"). KX_BENCH_BUILD_DIR names the Release build directory
# (default build/release). It takes a few minutes and needs about three
# times the largest size free on the file system of build/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${KX_BENCH_BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)" --target kx_bench_transfer
mkdir -p build/bench
exec python3 bench/transfer_bench.py --build "$BUILD_DIR" --work build/bench/work \
  --out build/bench/transfer.json "$@"
