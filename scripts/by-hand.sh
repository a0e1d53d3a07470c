#!/usr/bin/env bash
# Runs the program by hand, next to the simulated vCenter Server:
#
#   scripts/by-hand.sh [COMMAND [ARG...]]
#
# Builds the program and the stand-ins as the demo does (build-demo/, or the
# build directory that KX_BUILD_DIR names), then makes a temporary directory
# (kx-by-hand.XXXXXXXX under TMPDIR or /tmp) holding
#
#   root/  the installation root, KORVAX_ROOT: the program and the stand-ins
#          (scripts/make-test-root.sh), etc/kx_module_vmware_vm.conf for the
#          simulator, and the secret of the task "by-hand" in
#          var/tasks/task_secret_by-hand
#   op/    an operation directory for -d, KX_OP_DIR
#   sim/   the simulator's state, KX_SIM_STATE_DIR: its CA certificate, the
#          disk files of its machines under datastores/, journal.log
#
# starts the simulated vCenter Server with its default world on 127.0.0.1:443
# in a private network namespace (sim/vcenter/with_sim.py; needs root or user
# namespaces), and runs COMMAND there, in the temporary directory, with
# KORVAX_ROOT and KX_OP_DIR set and the program on PATH. Without COMMAND it
# opens a bash shell there. When COMMAND or the shell ends, also after
# Ctrl-C or when the terminal is closed, the simulator is stopped and the
# temporary directory removed. The exit status is COMMAND's (the shell's),
# 130 after Ctrl-C or a hangup.
set -euo pipefail
cd "$(dirname "$0")/.."

TASK="by-hand"

usage() {
  cat <<'TEXT'
usage: scripts/by-hand.sh [COMMAND [ARG...]]
  Runs COMMAND (without one, a bash shell) in a temporary installation root,
  next to the simulated vCenter Server; removes everything at the end.
TEXT
}

# Inside the simulator's network namespace: lays out the root and runs the
# command.
inside() {
  local work="$KX_BY_HAND_WORK"
  unset KX_BY_HAND_WORK
  local root="$work/root"
  bash scripts/make-test-root.sh "$root" "$KX_SIM_INFO" >&2
  local login
  login="$(python3 -c 'import json, sys
users = json.load(open(sys.argv[1]))["users"]
user = next(iter(users))
print(user + ":" + users[user])' "$KX_SIM_INFO")"
  printf 'log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n' > "$root/etc/kx_logger.config"
  (umask 077
   printf 'vcenter https://127.0.0.1\nlogin %s\nca_info %s\n' "$login" "$KX_SIM_STATE_DIR/tls/ca.pem" \
     > "$root/etc/kx_module_vmware_vm.conf"
   echo "secret of the task $TASK" > "$root/var/tasks/task_secret_$TASK")
  mkdir -p "$work/op"
  export KORVAX_ROOT="$root" KX_OP_DIR="$work/op"
  export PATH="$root/modules:$PATH"
  cd "$work"
  if [ $# -gt 0 ]; then
    exec "$@"
  fi
  cat >&2 <<TEXT
by-hand: a shell in $work, next to the simulated vCenter Server;
by-hand: "exit" ends it and removes the directory.
by-hand:   KORVAX_ROOT=$root
by-hand:   KX_OP_DIR=$work/op (for -d)
by-hand:   KX_SIM_STATE_DIR=$KX_SIM_STATE_DIR
by-hand:   task id $TASK (-T), its secret in \$KORVAX_ROOT/var/tasks/task_secret_$TASK
TEXT
  if [ -t 0 ]; then
    echo 'PS1="(by-hand) \W\$ "' > "$work/bashrc"
    exec bash --rcfile "$work/bashrc" -i
  fi
  exec bash
}

if [ -n "${KX_BY_HAND_WORK:-}" ]; then
  inside "$@"
fi

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac

. scripts/build-standins.sh
build_standins by-hand

work="$(mktemp -d "${TMPDIR:-/tmp}/kx-by-hand.XXXXXXXX")"
interrupted=0
trap 'rm -rf "$work"' EXIT
# Ctrl-C, and the hangup of a closed terminal, reach the command too; the
# script waits for it to end, then removes everything.
trap 'interrupted=1' INT TERM HUP
status=0
KX_BY_HAND_WORK="$work" KX_BUILD_DIR="$(cd "$BUILD_DIR" && pwd)" \
  python3 -B sim/vcenter/with_sim.py --state-dir "$work/sim" -- bash "$PWD/scripts/by-hand.sh" "$@" || status=$?
if [ "$interrupted" -eq 1 ]; then
  exit 130
fi
exit "$status"
