#!/usr/bin/env python3
"""Runs a command next to a real sshd that plays a remote host, in private network namespaces.

    python3 with_sshd.py --state-dir DIR [--bind REMOTE:PATH ...] -- COMMAND [ARG...]

The script moves itself into a new network namespace (`unshare --net`) and
brings the loopback interface up, so nothing outside the machine is reached
and parallel runs never share port 22. It makes a host key and a client key in
DIR and starts /usr/sbin/sshd in a network and mount namespace of its own,
joined to the command's by a veth pair: the command's end has 198.51.100.1,
sshd listens on 198.51.100.2:22, an address that is none of the command's
host. In sshd's mount namespace each REMOTE directory is bound over PATH: the
"remote host" sees its own tree at the paths the local command uses. Root
may log in with the client key only.

COMMAND runs with KX_TEST_SSH and KX_TEST_SCP naming wrappers of ssh and scp
that use the client key and trust only the host key, and with
KX_TEST_REMOTE_HOST=198.51.100.2. sshd is stopped by its process id
afterwards. Exit status: COMMAND's; 125 when the namespaces, the link or sshd
could not be set up (the reason on standard error); 127 when COMMAND cannot
be run.
"""

import argparse
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import time

MARKER = "KX_SSHD_IN_NETNS"
SETUP_FAILED = 125
SSHD = "/usr/sbin/sshd"
IP = "/usr/sbin/ip"
# The two ends of the link (TEST-NET-2, never routed anywhere).
LOCAL_ADDRESS = "198.51.100.1"
REMOTE_ADDRESS = "198.51.100.2"
LOCAL_LINK = "kxlocal"
REMOTE_LINK = "kxremote"


def loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, req))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def fail(text):
    print("with_sshd.py: " + text, file=sys.stderr)
    return SETUP_FAILED


def enter_namespace(argv):
    env = dict(os.environ, **{MARKER: "1"})
    probe = subprocess.run(["unshare", "--net", "true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        return fail("no private network namespace: %s" % probe.stderr.strip())
    os.execvpe("unshare", ["unshare", "--net", sys.executable, "-B", os.path.abspath(__file__)] + argv, env)
    return SETUP_FAILED


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_keys(state):
    for name in ("host_key", "client_key"):
        path = os.path.join(state, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True,
                       stdin=subprocess.DEVNULL)
    with open(os.path.join(state, "client_key.pub")) as f:
        write(os.path.join(state, "authorized_keys"), f.read(), 0o600)
    with open(os.path.join(state, "host_key.pub")) as f:
        write(os.path.join(state, "known_hosts"), REMOTE_ADDRESS + " " + f.read(), 0o600)


def write_configs(state):
    write(os.path.join(state, "sshd_config"), "\n".join([
        "ListenAddress %s:22" % REMOTE_ADDRESS,
        "HostKey " + os.path.join(state, "host_key"),
        "AuthorizedKeysFile " + os.path.join(state, "authorized_keys"),
        "PermitRootLogin prohibit-password",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "UsePAM no",
        "StrictModes no",
        "PidFile none",
        "Subsystem sftp internal-sftp",
        ""]))
    client = os.path.join(state, "ssh_config")
    write(client, "\n".join([
        "Host *",
        "  IdentityFile " + os.path.join(state, "client_key"),
        "  IdentitiesOnly yes",
        "  UserKnownHostsFile " + os.path.join(state, "known_hosts"),
        "  GlobalKnownHostsFile /dev/null",
        "  StrictHostKeyChecking yes",
        ""]))
    wrappers = {}
    for tool in ("ssh", "scp"):
        path = os.path.join(state, tool)
        write(path, "#!/bin/sh\nexec /usr/bin/%s -F '%s' \"$@\"\n" % (tool, client), 0o755)
        wrappers["KX_TEST_" + tool.upper()] = path
    return wrappers


def link_to(pid, timeout):
    """Joins this network namespace to that of process `pid` by a veth pair,
    once the process has a namespace of its own; True when done."""
    deadline = time.monotonic() + timeout
    own = os.readlink("/proc/self/ns/net")
    while os.readlink("/proc/%d/ns/net" % pid) == own:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    for command in (["link", "add", LOCAL_LINK, "type", "veth", "peer", "name", REMOTE_LINK, "netns", str(pid)],
                    ["addr", "add", LOCAL_ADDRESS + "/24", "dev", LOCAL_LINK],
                    ["link", "set", LOCAL_LINK, "up"]):
        if subprocess.run([IP] + command).returncode != 0:
            return False
    return True


def start_sshd(state, binds, timeout=20):
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    # sshd's side of the link appears once this script made it.
    script = "set -e\ni=0\n"
    script += "while ! %s link show %s >/dev/null 2>&1; do\n" % (IP, REMOTE_LINK)
    script += "  i=$((i+1)); [ $i -lt %d ]; sleep 0.05\ndone\n" % (timeout * 20)
    script += "%s link set lo up\n" % IP
    script += "%s addr add %s/24 dev %s\n" % (IP, REMOTE_ADDRESS, REMOTE_LINK)
    script += "%s link set %s up\n" % (IP, REMOTE_LINK)
    for remote, path in binds:
        script += "mount --bind '%s' '%s'\n" % (remote, path)
    script += "exec %s -D -e -f '%s'\n" % (SSHD, os.path.join(state, "sshd_config"))
    log = open(os.path.join(state, "sshd.log"), "w")
    sshd = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if not link_to(sshd.pid, timeout):
        log.write("with_sshd.py: the link to the remote host could not be made\n")
        log.flush()
        stop(sshd)
        return None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and sshd.poll() is None:
        try:
            with socket.create_connection((REMOTE_ADDRESS, 22), timeout=1):
                return sshd
        except OSError:
            time.sleep(0.05)
    stop(sshd)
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
    parser.add_argument("--bind", action="append", default=[], help="REMOTE:PATH")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        return fail("no command")
    for program in (SSHD, IP):
        if not os.access(program, os.X_OK):
            return fail("%s is not installed" % program)
    if os.environ.get(MARKER) != "1":
        return enter_namespace(argv)
    try:
        loopback_up()
        os.makedirs(args.state_dir, exist_ok=True)
        make_keys(args.state_dir)
        env = dict(os.environ, **write_configs(args.state_dir))
    except (OSError, subprocess.CalledProcessError) as e:
        return fail("set-up failed: %s" % e)
    env.pop(MARKER, None)
    env["KX_TEST_REMOTE_HOST"] = REMOTE_ADDRESS
    binds = [tuple(b.split(":", 1)) for b in args.bind]
    sshd = start_sshd(args.state_dir, binds)
    if sshd is None:
        with open(os.path.join(args.state_dir, "sshd.log")) as f:
            return fail("sshd did not start: " + f.read().strip())
    try:
        return subprocess.run(command, env=env).returncode
    except OSError as e:
        print("with_sshd.py: cannot run %s: %s" % (command[0], e), file=sys.stderr)
        return 127
    finally:
        stop(sshd)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
