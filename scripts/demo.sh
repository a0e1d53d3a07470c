#!/usr/bin/env bash
# The demo: backs up a virtual machine of the simulated vCenter Server, restores
# it as a new machine and over itself, and proves that every byte came back.
#
#   scripts/demo.sh [--size MiB] [--workers N] [--keep]
#
# Installs what is missing (scripts/install-deps.sh), builds the program and
# the stand-ins in Release (build-demo/, incremental; KX_BUILD_DIR names
# another build directory, used as it is configured), then runs the story of
# scripts/demo.py in a temporary root, with the simulator in a private network
# namespace. Needs root. Everything it makes is removed at the end, also after
# a failure (which keeps only its logs) or Ctrl-C.
#
#   --size MiB    size of each of the machine's two disks (default 64)
#   --workers N   disk workers of the module, 1 to 8 (default 2)
#   --keep        keep the root and the simulator's state directory
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/demo.sh [--size MiB] [--workers N] [--keep]
  --size MiB    size of each of the machine's two disks (default 64)
  --workers N   disk workers of the module, 1 to 8 (default 2)
  --keep        keep the temporary root and the simulator's state directory
TEXT
}

size=64
workers=2
keep=()
while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || { usage >&2; exit 2; }; size="$2"; shift 2 ;;
    --workers) [ $# -ge 2 ] || { usage >&2; exit 2; }; workers="$2"; shift 2 ;;
    --keep) keep=(--keep); shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ "$size" =~ ^[1-9][0-9]*$ ]]; then
  echo "demo: --size takes a whole number of MiB, 1 or more: $size" >&2; exit 2
fi
if ! [[ "$workers" =~ ^[1-8]$ ]]; then
  echo "demo: --workers takes 1 to 8: $workers" >&2; exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root for a private network namespace (unshare --net); run it as root. Nothing was done." >&2
  exit 2
fi

. scripts/build-standins.sh
build_standins demo

exec python3 -B scripts/demo.py --build-dir "$BUILD_DIR" --size "$size" --workers "$workers" "${keep[@]}"
