#!/usr/bin/env python3
"""The story that scripts/demo.sh tells once the program is built.

    python3 scripts/demo.py --build-dir DIR [--size MiB] [--workers N] [--keep]

It makes a temporary installation root with the stand-ins and the program
(scripts/make-test-root.sh), starts the simulated vCenter Server with its
default world on 127.0.0.1:443 in a private network namespace
(sim/vcenter/with_sim.py) and joins that namespace, then runs the module as
the backup client runs it: the client check and the listing, a full and an
incremental backup of the machine vm-101 (two disks), a restore as a new
machine and a restore over the source machine, each restored disk compared
with the source disk as it was at the backup. It ends with a summary table
and removes everything it made; a failing step keeps only the logs.

Needs root (a private network namespace). Standard library only.
"""

import argparse
import base64
import ctypes
import hashlib
import http.client
import json
import os
import random
import re
import select
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
WITH_SIM = os.path.join(SOURCE_DIR, "sim", "vcenter", "with_sim.py")
WORLD = os.path.join(SOURCE_DIR, "sim", "vcenter", "worlds", "default.json")
MAKE_ROOT = os.path.join(HERE, "make-test-root.sh")

VM = "vm-101"
MEDIA_SERVER = "media-01.lab.local"
TASK = "demo-task"
FULL_ARCHIVE = VM + "_full"
INCR_ARCHIVE = VM + "_incr"
INCR_RECORD = "1002"
CHANGED_BLOCK = 64 * 1024
CHUNK = 1 << 20
CLONE_NEWNET = 0x40000000
MASK = "****"
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


class StepFailed(Exception):
    """A step of the story went wrong; the message says how."""


class Interrupted(Exception):
    """SIGINT or SIGTERM reached the demo."""


def on_signal(signum, _frame):
    # The clean-up that follows is not interrupted again.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Interrupted(signal.Signals(signum).name)


# ------------------------------------------------------------------ output

class Output:
    """Plain lines on standard output; bold and colour only on a terminal."""

    def __init__(self, secrets):
        self.secrets = [s for s in secrets if s]
        self.tty = sys.stdout.isatty()
        self.log = None

    def mask(self, text):
        for secret in self.secrets:
            text = text.replace(secret, MASK)
        return text

    def style(self, text, code):
        return "\033[%sm%s\033[0m" % (code, text) if self.tty else text

    def line(self, text=""):
        text = self.mask(text)
        plain = COLOUR.sub("", text)
        if self.log is not None:
            self.log.write(plain + "\n")
            self.log.flush()
        sys.stdout.write((text if self.tty else plain) + "\n")
        sys.stdout.flush()

    def heading(self, text):
        self.line()
        self.line(self.style("== " + text, "1"))

    def ok(self, text):
        return self.style(text, "32")

    def bad(self, text):
        return self.style(text, "31;1")


def size_text(n):
    if n < 1 << 20:
        return "%.1f KiB" % (n / 1024)
    return "%.1f MiB" % (n / (1 << 20))


# ------------------------------------------------------------------ disks

def disk_path(state_dir, vmdk_file):
    """"[datastore1] web-01/web-01.vmdk" -> <state>/datastores/datastore1/web-01/web-01.vmdk"""
    match = re.fullmatch(r"\[([^\]]+)\] (.+)", vmdk_file)
    if not match:
        raise StepFailed("not a disk path: " + vmdk_file)
    return os.path.join(state_dir, "datastores", match.group(1), match.group(2))


def fill(path, size, seed):
    """Writes `size` bytes of data of its own, made from `seed`, into the file."""
    rng = random.Random(seed)
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        left = size
        while left:
            n = min(CHUNK, left)
            f.write(rng.randbytes(n))
            left -= n
        f.truncate(size)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            if not block:
                return digest.hexdigest()
            digest.update(block)


# ------------------------------------------------------------------ simulator

class Simulator:
    """with_sim.py in a session of its own: the simulator runs in a private
    network namespace until its standard input closes."""

    def __init__(self, state_dir, err_file):
        self.state_dir = state_dir
        self.err_file = err_file
        self.proc = None
        self.info = None

    def start(self, timeout=60):
        with open(self.err_file, "w") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-B", WITH_SIM, "--state-dir", self.state_dir, "--",
                 "/bin/sh", "-c", "echo ready; exec cat"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([self.proc.stdout], [], [], 0.2)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 64)
                if not chunk:
                    break
                line += chunk
        if line.strip() != b"ready":
            with open(self.err_file) as f:
                reason = f.read().strip()
            raise StepFailed("the simulator did not start: " + (reason or "no answer within %d s" % timeout))
        with open(os.path.join(self.state_dir, "sim-info.json")) as f:
            self.info = json.load(f)

    def enter_namespace(self):
        """Moves this process into the simulator's network namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/proc/%d/ns/net" % self.proc.pid, os.O_RDONLY | os.O_CLOEXEC)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                errno = ctypes.get_errno()
                raise StepFailed("cannot enter the simulator's network namespace: " + os.strerror(errno))
        finally:
            os.close(fd)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.stdin.close()  # "cat" ends, with_sim.py stops the simulator
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig is not None:
                self.proc.send_signal(sig)
            try:
                self.proc.wait(30)
                break
            except subprocess.TimeoutExpired:
                pass
        if self.info and self.proc.returncode == -signal.SIGKILL:
            try:
                os.kill(self.info["pid"], signal.SIGKILL)  # the server itself, left alone
            except OSError:
                pass


class Vcenter:
    """The few requests the demo makes itself, over TLS with the simulator's CA."""

    def __init__(self, info, user, password):
        self.context = ssl.create_default_context(cafile=info["ca_file"])
        self.basic = "Basic " + base64.b64encode((user + ":" + password).encode()).decode()

    def call(self, method, path, token=None):
        connection = http.client.HTTPSConnection("127.0.0.1", 443, context=self.context, timeout=60)
        try:
            headers = {"vmware-api-session-id": token} if token else {"Authorization": self.basic}
            connection.request(method, path, headers=headers)
            answer = connection.getresponse()
            body = answer.read()
        finally:
            connection.close()
        if answer.status >= 300:
            raise StepFailed("%s %s: HTTP %d" % (method, path, answer.status))
        return json.loads(body) if body else None

    def machine(self, vm):
        token = self.call("POST", "/api/session")
        try:
            return self.call("GET", "/api/vcenter/vm/" + vm, token)
        finally:
            self.call("DELETE", "/api/session", token)


# ------------------------------------------------------------------ the demo

class Demo:
    def __init__(self, args):
        self.args = args
        self.size = args.size << 20
        with open(WORLD) as f:
            world = json.load(f)
        self.user, self.password = next(iter(world["users"].items()))
        vm = next(v for v in world["vms"] if v["vm"] == VM)
        self.vm_name = vm["info"]["name"]
        self.guest_user, self.guest_password = next(iter(vm["guest"]["credentials"].items()))
        # disk key -> (label, "[datastore] path")
        self.disks = {key: (d["label"], d["backing"]["vmdk_file"]) for key, d in vm["info"]["disks"].items()}
        login = base64.b64encode((self.user + ":" + self.password).encode()).decode()
        self.out = Output([self.password, self.guest_password, login])
        self.work = None  # made by run()
        self.sim = None
        self.vcenter = None
        self.rows = []  # (step, status, seconds, disk bytes, bytes sent, result)
        self.current = None
        self.current_log = None
        self.last_run = None
        self.child = None

    # -------------------------------------------------------------- steps

    def run(self):
        started = time.monotonic()
        self.make_work_directory()
        self.set_up()
        self.step("1", "check the client (-t)", self.check_client)
        self.step("1", "list the machines (-L)", self.list_machines)
        self.fill_disks()
        self.step("2", "full backup (-b -1)", lambda: self.backup("-1", FULL_ARCHIVE))
        full = self.hashes()
        self.change_blocks()
        at_backup = self.hashes()
        self.step("2", "incremental backup (-b -2)", lambda: self.backup("-2", INCR_ARCHIVE, FULL_ARCHIVE))
        self.step("3", "restore as a new machine (-r)", lambda: self.restore_new(at_backup, full))
        self.overwrite_disks()
        self.step("4", "restore over the source (-r)", lambda: self.restore_source(at_backup))
        self.step("5", "nothing left behind", self.leftovers)
        self.summary()
        self.out.line()
        self.out.line("All steps passed in %.1f s: %s." % (time.monotonic() - started,
                                                            self.out.ok("restored disks identical")))

    def make_work_directory(self):
        self.work = tempfile.mkdtemp(prefix="kx-demo.")
        self.root = os.path.join(self.work, "root")
        self.state_dir = os.path.join(self.work, "sim")
        self.op_dir = os.path.join(self.work, "op")
        self.client_dir = os.path.join(self.work, "client")  # the snapshot files the client keeps
        self.log_dir = os.path.join(self.work, "logs")
        self.tmp_dir = os.path.join(self.work, "tmp")
        for d in (self.op_dir, self.client_dir, self.log_dir, self.tmp_dir):
            os.makedirs(d)
        self.sim = Simulator(self.state_dir, os.path.join(self.log_dir, "with_sim.err"))

    def step(self, number, title, action):
        self.current = "%s %s" % (number, title)
        self.out.heading(self.current)
        name = "%02d-%s.log" % (len(self.rows) + 1, re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-"))
        self.current_log = os.path.join(self.log_dir, name)
        self.out.log = open(self.current_log, "w")
        # The program's exit status, seconds, bytes of the disks, bytes kxfd sent.
        self.last_run = ("-", None, None, None)
        try:
            result = action()
        except StepFailed as e:
            self.rows.append((self.current,) + self.last_run + ("FAILED: " + str(e),))
            raise
        finally:
            self.out.log.close()
            self.out.log = None
        self.rows.append((self.current,) + self.last_run + (result,))
        self.current = None
        self.current_log = None

    def set_up(self):
        out = self.out
        out.line("Temporary root (KORVAX_ROOT): " + self.root)
        out.line("Simulator state directory:    " + self.state_dir)
        out.line("Operation directory (-d):     " + self.op_dir)
        out.line("Starting the simulated vCenter Server on 127.0.0.1:443 in a private network namespace")
        self.sim.start()
        self.sim.enter_namespace()
        self.vcenter = Vcenter(self.sim.info, self.user, self.password)
        env = dict(os.environ, KX_BUILD_DIR=self.args.build_dir)
        made = subprocess.run(["bash", MAKE_ROOT, self.root, os.path.join(self.state_dir, "sim-info.json")],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if made.returncode != 0:
            raise StepFailed("make-test-root.sh: " + made.stdout.strip())
        write(os.path.join(self.root, "etc", "kx_logger.config"),
              "log_level Info\nlog_file_max_size 100\nlog_file_max_rotate 10\n")
        config = ("vcenter https://127.0.0.1\n"
                  "login %s:%s\n"
                  "ca_info %s\n"
                  "workers %d\n" % (self.user, self.password, self.sim.info["ca_file"], self.args.workers))
        write(os.path.join(self.root, "etc", "kx_module_vmware_vm.conf"), config, 0o600)
        write(os.path.join(self.root, "var", "tasks", "task_secret_" + TASK), "demo task secret\n", 0o600)
        out.line("Installation root laid out with the program and the stand-ins; etc/kx_module_vmware_vm.conf:")
        for line in config.splitlines():
            out.line("    " + line)

    def module(self, args):
        """Runs the program as the backup client does; prints the command and
        the lines the program prints, and returns them."""
        program = os.path.join(self.root, "modules", "kx_module_vmware_vm")
        self.out.line("$ " + shlex.join(["KORVAX_ROOT=" + self.root, program] + args))
        env = dict(os.environ, KORVAX_ROOT=self.root, TMPDIR=self.tmp_dir)
        started = time.monotonic()
        self.child = subprocess.Popen([program] + args, env=env, cwd=self.work, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, errors="replace")
        lines = []
        try:
            for line in self.child.stdout:
                line = line.rstrip("\n")
                lines.append(line)
                self.out.line("    " + line)
            status = self.child.wait()
        except BaseException:
            self.end_child()
            raise
        self.child = None
        seconds = time.monotonic() - started
        self.out.line("exit status %d after %.2f s" % (status, seconds))
        self.last_run = (status, seconds, copied_bytes(lines), sent_bytes(lines))
        if status != 0:
            errors = [COLOUR.sub("", line).strip() for line in lines if "Error: " in line]
            raise StepFailed("exit status %d%s" % (status, ": " + errors[-1].split("Error: ", 1)[1]
                                                    if errors else ""))
        return lines

    def end_child(self):
        """Waits for the program and shows the rest of its lines; one that still
        runs (the demo was stopped) gets SIGTERM, as the backup client ends
        it, so that it removes its work and the VM snapshot."""
        child, self.child = self.child, None
        if child is None:
            return
        for sig, wait in ((None, 5), (signal.SIGTERM, 120), (signal.SIGKILL, 10)):
            if sig is not None and child.poll() is None:
                child.send_signal(sig)
            try:
                rest, _ = child.communicate(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
            for line in rest.splitlines():
                self.out.line("    " + line)
            self.out.line("exit status %d" % child.returncode)
            return

    def check_client(self):
        self.module(["-t"])
        return "the module can work here"

    def list_machines(self):
        lines = self.module(["-L"])
        machines = [line for line in lines[1:] if line.startswith("vm-")]
        if not any(line.startswith(VM + "|") for line in machines):
            raise StepFailed(VM + " is not listed")
        return "%d machines, %s among them" % (len(machines), VM)

    def fill_disks(self):
        self.out.heading("2 fill the disks of %s (%s) with data of their own" % (VM, self.vm_name))
        for key, (label, vmdk) in sorted(self.disks.items()):
            fill(disk_path(self.state_dir, vmdk), self.size, "kx-demo %s %s" % (VM, key))
            self.out.line("%s (%s): %s, %s" % (label, key, vmdk, size_text(self.size)))

    def change_blocks(self):
        key = sorted(self.disks)[0]
        label, vmdk = self.disks[key]
        offsets = sorted({0, (self.size // 2) // CHANGED_BLOCK * CHANGED_BLOCK, self.size - CHANGED_BLOCK})
        self.out.heading("2 change %d blocks of %d KiB of %s (%s) at the offsets %s" % (
            len(offsets), CHANGED_BLOCK // 1024, label, key, ", ".join(str(o) for o in offsets)))
        rng = random.Random("kx-demo change")
        with open(disk_path(self.state_dir, vmdk), "r+b") as f:
            for offset in offsets:
                f.seek(offset)
                f.write(rng.randbytes(min(CHANGED_BLOCK, self.size - offset)))

    def overwrite_disks(self):
        self.out.heading("4 overwrite the disks of %s with zeros" % VM)
        zeros = bytes(CHUNK)
        for key, (label, vmdk) in sorted(self.disks.items()):
            with open(disk_path(self.state_dir, vmdk), "r+b") as f:
                left = self.size
                while left:
                    left -= f.write(zeros[:min(CHUNK, left)])
            self.out.line("%s (%s) overwritten" % (label, key))

    def hashes(self):
        return {key: sha256(disk_path(self.state_dir, vmdk)) for key, (_, vmdk) in self.disks.items()}

    def backup(self, kind, archive, reference=None):
        args = ["-b", VM, kind, "-d", self.op_dir, "-n", archive, "-m", MEDIA_SERVER, "-T", TASK]
        if reference:
            # The client hands over a copy of the reference backup's snapshot file.
            snap = os.path.join(self.op_dir, reference + ".snap")
            shutil.copyfile(os.path.join(self.client_dir, reference + ".snap"), snap)
            args += ["-s", snap]
        guest = "script_%s_snapshot_username:%s,script_%s_snapshot_password:%s"
        args += ["-e", ",".join(guest % (when, self.guest_user, when, self.guest_password)
                                for when in ("before", "after"))]
        lines = self.module(args)
        snap = os.path.join(self.op_dir, archive + ".snap")
        if "MAIN SNAPSHOT FILENAME:" + snap not in lines or not os.path.isfile(snap):
            raise StepFailed("no snapshot file " + snap)
        shutil.move(snap, os.path.join(self.client_dir, archive + ".snap"))  # the client keeps it
        return "archive " + archive

    def restore_args(self, params):
        snap = os.path.join(self.op_dir, INCR_ARCHIVE + ".snap")
        shutil.copyfile(os.path.join(self.client_dir, INCR_ARCHIVE + ".snap"), snap)
        return ["-r", INCR_RECORD, "-d", self.op_dir, "-m", MEDIA_SERVER, "-T", TASK, "-M", snap,
                "-e", ",".join(["last:true"] + params)]

    def restore_new(self, at_backup, full):
        self.out.line("The record number %s (-r) is the one the backup client's catalogue gave the archive %s;"
                      " the stand-in kxfd finds the archive through the snapshot file (-M), so any number does"
                      " here." % (INCR_RECORD, INCR_ARCHIVE))
        lines = self.module(self.restore_args([]))
        created = None
        for line in lines:
            match = re.search(r"was created successfully, VM ID: '([^']+)'", line)
            if match:
                created = match.group(1)
        if created is None:
            raise StepFailed("the program named no machine that it created")
        info = self.vcenter.machine(created)
        restored = {key: disk_path(self.state_dir, d["backing"]["vmdk_file"]) for key, d in info["disks"].items()}
        self.out.line("Restored machine %s (%s); its disks against the source disks at the incremental backup:"
                      % (created, info["name"]))
        return self.compare(restored, at_backup, full)

    def restore_source(self, at_backup):
        self.module(self.restore_args(["restore_to_original_vm:true"]))
        self.out.line("The disks of %s against the source disks at the incremental backup:" % VM)
        restored = {key: disk_path(self.state_dir, vmdk) for key, (_, vmdk) in self.disks.items()}
        return self.compare(restored, at_backup)

    def compare(self, restored, expected, full=None):
        differ = []
        for key, (label, _) in sorted(self.disks.items()):
            path = restored.get(key)
            got = sha256(path) if path and os.path.isfile(path) else None
            same = got == expected[key]
            note = ""
            if not same and full is not None and got == full[key]:
                note = " (the disk as it was at the full backup)"
            self.out.line("    %s (%s) sha256 %s %s%s" % (label, key, (got or "missing")[:16],
                                                         self.out.ok("identical") if same
                                                         else self.out.bad("DIFFERS"), note))
            if not same:
                differ.append("%s (%s)" % (label, key))
        if differ:
            raise StepFailed("differs: " + ", ".join(differ))
        return "restored disks identical"

    def leftovers(self):
        state = self.vcenter.call("GET", "/_sim/state")
        snapshots = {vm: s for vm, s in state.get("snapshots", {}).items() if s}
        self.out.line("VM snapshots on the simulator: %s" % (json.dumps(snapshots) if snapshots else "none"))
        held, files = [], []
        lock_dir = os.path.join(self.root, "var", "korvax-modules")
        candidates = [os.path.join(lock_dir, n) for n in sorted(os.listdir(lock_dir))] \
            if os.path.isdir(lock_dir) else []
        hotadd = os.path.join(self.root, "var", "kx_module_vmware_hotadd_lock")
        candidates += [hotadd] if os.path.exists(hotadd) else []
        for path in candidates:
            files.append(path)
            if lock_held(path):
                held.append(path)
        if not files:
            self.out.line("Lock files: none left")
        else:
            self.out.line("Lock files: %d, held: %s" % (len(files), ", ".join(held) if held else "none"))
        if snapshots or held:
            raise StepFailed("left behind: %s%s" % ("VM snapshots " if snapshots else "",
                                                     "held lock files" if held else ""))
        return "no VM snapshot, no lock held"

    # -------------------------------------------------------------- the end

    def summary(self):
        out = self.out
        out.heading("Summary")
        row = "%-34s %7s %8s %11s %12s %11s  %s"
        out.line(row % ("step", "status", "time", "disks", "disks/time", "sent", "result"))
        for step, status, seconds, copied, sent, result in self.rows:
            throughput = "-"
            if copied and seconds:
                throughput = "%.1f MiB/s" % (copied / (1 << 20) / seconds)
            if result.startswith("FAILED"):
                result = out.bad(result)
            out.line(row % (step, status, "%.2f s" % seconds if seconds is not None else "-",
                            size_text(copied) if copied else "-", throughput,
                            size_text(sent) if sent is not None else "-", result))
        out.line()
        for line in ("time: the whole run of the program, VM snapshot, guest scripts and power-off included.",
                     "disks: the capacity of the disks read or written; every backup reads every sector,",
                     "an incremental too. disks/time: the one divided by the other. sent: what kxfd reported",
                     "sending to the media server (its \"Transferred:\" line); an incremental sends only the",
                     "blocks that changed."):
            out.line(line)

    def clean_up(self, outcome):
        """Stops the program and the simulator, then removes the temporary root,
        the simulator's state and the work files; a failure keeps its logs."""
        out = self.out
        self.end_child()
        if self.work is None:
            return
        # A stop between the making of the directory and that of the
        # simulator's handle finds no simulator to stop.
        if self.sim is not None:
            self.sim.stop()
            out.line("Stopped the simulator.")
        if self.args.keep:
            out.line("Kept (--keep): the root %s, the simulator's state %s, the operation directory %s, "
                     "the logs %s" % (self.root, self.state_dir, self.op_dir, self.log_dir))
            return
        if outcome != "failed":
            shutil.rmtree(self.work, ignore_errors=True)
            out.line("Removed " + self.work)
            return
        for log in (os.path.join(self.root, "log"), os.path.join(self.state_dir, "journal.log")):
            if os.path.exists(log):
                copy_masked(log, self.log_dir, out)
        for name in os.listdir(self.work):
            if name != "logs":
                shutil.rmtree(os.path.join(self.work, name), ignore_errors=True)
        out.line("Removed the root, the simulator's state and the work files; kept the logs in " + self.log_dir)
        if self.current_log:
            out.line("The log of the failed step: " + self.current_log)
            out.line("The program's log file and the simulator's request journal: "
                     + os.path.join(self.log_dir, "kx_module_vmware_vm.log") + ", "
                     + os.path.join(self.log_dir, "journal.log"))


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def copied_bytes(lines):
    """Bytes of the disks that the program copied, from the lines that the disk
    transfer prints: the capacity of each disk dumped or uploaded."""
    total = 0
    for line in lines:
        match = re.search(r"Remote disk size:(\d+) sectors|Remote disk: '.*', size: (\d+) sectors", line)
        if match:
            total += int(match.group(1) or match.group(2)) * 512
    return total


def sent_bytes(lines):
    """What kxfd reported sending, from its line "Transferred: N bytes to
    SERVER"; None when it printed none."""
    for line in lines:
        match = re.match(r"Transferred: (\d+) bytes", line)
        if match:
            return int(match.group(1))
    return None


def lock_held(path):
    import fcntl
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.lockf(fd, fcntl.LOCK_UN)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def copy_masked(source, log_dir, out):
    files = [source] if os.path.isfile(source) else \
        [os.path.join(source, n) for n in sorted(os.listdir(source))]
    for path in files:
        with open(path, errors="replace") as f, open(os.path.join(log_dir, os.path.basename(path)), "w") as g:
            for line in f:
                g.write(COLOUR.sub("", out.mask(line)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--size", type=int, default=64, help="MiB of each disk")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args(argv)
    if args.size < 1 or not 1 <= args.workers <= 8:
        parser.error("--size takes 1 MiB or more, --workers 1 to 8")
    if os.geteuid() != 0:
        print("demo: needs root for a private network namespace (unshare --net); run it as root", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    demo = Demo(args)
    outcome = "failed"
    try:
        demo.run()
        outcome = "passed"
    except StepFailed as e:
        if demo.current is None:
            demo.out.line(demo.out.bad("demo: " + str(e)))
        else:
            demo.summary()
            demo.out.line()
            demo.out.line(demo.out.bad("Step \"%s\" failed: %s" % (demo.current, e)))
    except Interrupted as e:
        outcome = "interrupted"
        demo.out.line()
        demo.out.line("demo: stopped by %s" % e)
    except Exception:  # noqa: BLE001 - reported, then the same clean-up as a failed step
        demo.out.line(demo.out.bad("demo: " + traceback.format_exc().rstrip()))
    finally:
        # Nothing stops the clean-up half-way.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        demo.clean_up(outcome)
    return {"passed": 0, "failed": 1, "interrupted": 130}[outcome]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
