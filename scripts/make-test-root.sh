#!/usr/bin/env bash
# Lays out an installation root for tests and the demo:
#
#   scripts/make-test-root.sh ROOT [SIM_INFO]
#
# Creates ROOT with etc/, log/, var/tasks/, var/standin/, bin/, modules/,
# keys/, scripts/ and lib/vmware-lib/, copies the module program and the
# stand-ins that the build staged (modules/kx_module_vmware_vm, bin/kxfd,
# modules/kx_vmware_connector, lib/vmware-lib/libvixDiskLib.so) into it, and
# writes the stand-ins' settings files,
# naming SIM_INFO (the simulated vCenter Server's sim-info.json) when given:
#
#   ROOT/lib/vmware-lib/standin.conf   the disk library
#   ROOT/var/standin/connector.conf    the connector
#   ROOT/var/standin/kxfd.conf         kxfd (fault switches only)
#
# The stage is KX_BUILD_DIR/standin-root (KX_BUILD_DIR defaults to build/);
# build it first with: cmake --build build --target kx_standins
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 ROOT [SIM_INFO]" >&2
  exit 2
fi
ROOT="$1"
SIM_INFO="${2:-}"
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${KX_BUILD_DIR:-$HERE/build}"
STAGE="$BUILD_DIR/standin-root"

for f in bin/kxfd modules/kx_vmware_connector modules/kx_module_vmware_vm lib/vmware-lib/libvixDiskLib.so; do
  if [ ! -f "$STAGE/$f" ]; then
    echo "make-test-root: $STAGE/$f is missing; build the target kx_standins first" >&2
    exit 1
  fi
done

mkdir -p "$ROOT"/{etc,log,var/tasks,var/standin,bin,modules,keys,scripts,lib/vmware-lib}
cp -f "$STAGE/bin/kxfd" "$ROOT/bin/kxfd"
cp -f "$STAGE/modules/kx_vmware_connector" "$ROOT/modules/kx_vmware_connector"
cp -f "$STAGE/modules/kx_module_vmware_vm" "$ROOT/modules/kx_module_vmware_vm"
cp -f "$STAGE/lib/vmware-lib/libvixDiskLib.so" "$ROOT/lib/vmware-lib/libvixDiskLib.so"
chmod 755 "$ROOT/bin/kxfd" "$ROOT/modules/kx_vmware_connector" "$ROOT/modules/kx_module_vmware_vm"

{
  echo "# stand-in disk library settings (see platform/vddk/standin_config.h)"
  if [ -n "$SIM_INFO" ]; then echo "sim_info=$SIM_INFO"; fi
} > "$ROOT/lib/vmware-lib/standin.conf"
{
  echo "# stand-in connector settings (see platform/connector/kx_vmware_connector.py)"
  if [ -n "$SIM_INFO" ]; then echo "sim_info=$SIM_INFO"; fi
} > "$ROOT/var/standin/connector.conf"
echo "# stand-in kxfd fault switches (see platform/kxfd/kxfd.py)" > "$ROOT/var/standin/kxfd.conf"
