#!/usr/bin/env python3
"""Runs a command next to the simulated vCenter Server in a private network namespace.

    python3 sim/vcenter/with_sim.py --state-dir DIR [--world FILE] [--listen 127.0.0.1:443] -- COMMAND [ARG...]

The script moves itself into a new network namespace (`unshare --net`, or with
`--map-root-user` when not run as root), brings the loopback interface up,
starts server.py on 127.0.0.1:443 there, runs COMMAND with KX_SIM_STATE_DIR
and KX_SIM_INFO set, stops the simulator by its process id (SIGTERM) and
exits with COMMAND's status. SIGTERM, SIGINT and SIGHUP (the terminal
closed) go to COMMAND, and the script waits for it to end; the simulator is
stopped in every case, also when something fails, and ends with the script
when the script itself is killed. Parallel runs never share
a port, and nothing outside the machine can be reached from inside. Status
125: the namespace or the simulator could not be set up; 127: COMMAND cannot
be run.
"""

import argparse
import ctypes
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = "KX_SIM_IN_NETNS"
SETUP_FAILED = 125


def loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, req))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def enter_namespace(argv):
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    env = dict(os.environ, **{MARKER: "1"})
    try:
        probe = subprocess.run(unshare + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if probe.returncode != 0:
            print("with_sim.py: no private network namespace: %s" % probe.stderr.strip(), file=sys.stderr)
            return SETUP_FAILED
        os.execvpe(unshare[0], unshare + [sys.executable, "-B", os.path.abspath(__file__)] + argv, env)
    except OSError as e:
        print("with_sim.py: cannot run unshare: %s" % e, file=sys.stderr)
        return SETUP_FAILED


def end_with_parent(parent):
    """In the simulator's process before it runs: SIGTERM when this script
    ends, however it ends (SIGKILL included)."""
    pr_set_pdeathsig = 1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(pr_set_pdeathsig, int(signal.SIGTERM), 0, 0, 0) != 0 or os.getppid() != parent:
        os._exit(SETUP_FAILED)


def start_simulator(args, timeout=20):
    cmd = [sys.executable, "-B", os.path.join(HERE, "server.py"), "--state-dir", args.state_dir,
           "--listen", args.listen]
    if args.world:
        cmd += ["--world", args.world]
    # A session of its own: Ctrl-C at the terminal reaches COMMAND, which may
    # still need the server while it cleans up, and not the server, which is
    # stopped once COMMAND has ended.
    # It ends with this script, which stops it in order when it can.
    parent = os.getpid()
    sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, start_new_session=True,
                           preexec_fn=lambda: end_with_parent(parent))
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and sim.poll() is None:
            if select.select([sim.stdout], [], [], 0.1)[0]:
                if sim.stdout.readline().startswith("ready "):
                    return sim
                break
    except BaseException:
        stop(sim)
        raise
    stop(sim)
    return None


def stop(proc, timeout=10):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--world")
    parser.add_argument("--listen", default="127.0.0.1:443")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    if args.command[:1] == ["--"]:
        args.command = args.command[1:]
    if not args.command:
        parser.error("a command to run is required after --")
    if os.environ.get(MARKER) != "1":
        return enter_namespace(argv)
    try:
        loopback_up()
    except OSError as e:
        print("with_sim.py: cannot bring the loopback interface up: %s" % e, file=sys.stderr)
        return SETUP_FAILED
    args.state_dir = os.path.abspath(args.state_dir)
    # A closed terminal (SIGHUP) is handled as Ctrl-C is. A signal that
    # comes before COMMAND runs ends the script once the simulator is up (and
    # stopped again); after that COMMAND gets it, and the script waits for
    # COMMAND to end.
    child, early = None, []

    def on_signal(signum, _frame):
        if child is None:
            early.append(signum)
        elif child.poll() is None:
            child.send_signal(signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    sim = start_simulator(args)
    if sim is None:
        print("with_sim.py: the simulator did not start", file=sys.stderr)
        return SETUP_FAILED
    try:
        if early:
            return 128 + early[0]
        env = dict(os.environ, KX_SIM_STATE_DIR=args.state_dir,
                   KX_SIM_INFO=os.path.join(args.state_dir, "sim-info.json"))
        env.pop(MARKER, None)
        try:
            child = subprocess.Popen(args.command, env=env)
        except OSError as e:
            print("with_sim.py: cannot run %s: %s" % (args.command[0], e), file=sys.stderr)
            return 127
        for signum in early:  # came while COMMAND was being started
            child.send_signal(signum)
        status = child.wait()
        return status if status >= 0 else 128 - status
    finally:
        stop(sim)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
