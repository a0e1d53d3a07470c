#!/usr/bin/python3
"""scripts/demo.sh with small disks: the whole story passes, shows no secret
and no colour, and leaves nothing behind, also when it is interrupted as
Ctrl-C interrupts it.

Needs root, as the demo does; otherwise it exits with 77 (skipped)."""

import base64
import json
import os
import re
import signal
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("KX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SKIPPED = 77


def world_secrets():
    with open(os.path.join(SOURCE_DIR, "sim", "vcenter", "worlds", "default.json")) as f:
        world = json.load(f)
    secrets = []
    for user, password in world["users"].items():
        secrets += [password, base64.b64encode((user + ":" + password).encode()).decode()]
    for vm in world["vms"]:
        secrets += vm.get("guest", {}).get("credentials", {}).values()
    return secrets


class Demo(unittest.TestCase):
    def start(self):
        return subprocess.Popen(["bash", os.path.join(SOURCE_DIR, "scripts", "demo.sh"), "--size", "1"],
                                env=dict(os.environ, KX_BUILD_DIR=BUILD_DIR), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)

    def assert_nothing_left(self, out):
        """The demo's temporary directory is gone and none of its processes runs."""
        match = re.search(r"^Temporary root \(KORVAX_ROOT\): *(/\S+)/root$", out, re.M)
        self.assertIsNotNone(match, out)
        work = match.group(1)
        self.assertFalse(os.path.exists(work), out)
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().decode(errors="replace")
            except OSError:
                continue
            self.assertNotIn(work, cmdline, "process %s is left: %s" % (pid, cmdline.replace("\0", " ")))

    def test_the_machine_comes_back_byte_for_byte(self):
        demo = self.start()
        out, _ = demo.communicate(timeout=600)
        self.assertEqual(demo.returncode, 0, out)
        steps = ["check the client (-t)", "list the machines (-L)", "full backup (-b -1)",
                 "incremental backup (-b -2)", "restore as a new machine (-r)", "restore over the source (-r)"]
        summary = out[out.rindex("== Summary"):]
        for step in steps:
            self.assertRegex(summary, r"\n\d %s +0 " % re.escape(step))
        self.assertEqual(len(re.findall(r"restored disks identical", summary)), 3, summary)
        # Both backups read the two disks whole; the incremental sends only
        # the three changed blocks of 64 KiB.
        sizes = r"\d+ s +([\d.]+ [KM]iB) +[\d.]+ MiB/s +([\d.]+ [KM]iB)  archive"
        full = re.search(r"\n2 full backup \(-b -1\) +0 +[\d.]+" + sizes, summary)
        incremental = re.search(r"\n2 incremental backup \(-b -2\) +0 +[\d.]+" + sizes, summary)
        self.assertIsNotNone(full, summary)
        self.assertIsNotNone(incremental, summary)
        self.assertEqual((full.group(1), incremental.group(1)), ("2.0 MiB", "2.0 MiB"), summary)
        self.assertEqual((full.group(2), incremental.group(2)), ("2.0 MiB", "192.0 KiB"), summary)
        self.assertIn("(its \"Transferred:\" line)", summary)
        self.assertRegex(out, r"The record number 1002 \(-r\) is the one the backup client's catalogue gave")
        self.assertRegex(out, r"kx_module_vmware_vm -b vm-101 -2 .* -s \S+/vm-101_full\.snap ")
        self.assertRegex(out, r"kx_module_vmware_vm -r \S+ .*-M \S+/vm-101_incr\.snap -e "
                              r"last:true,restore_to_original_vm:true\n")
        self.assertIn("VM snapshots on the simulator: none", out)
        for secret in world_secrets():
            self.assertNotIn(secret, out)
        self.assertNotIn("\x1b", out, "colours on an output that is not a terminal")
        self.assert_nothing_left(out)

    def test_ctrl_c_stops_everything_and_removes_the_root(self):
        demo = self.start()
        out = []
        for line in demo.stdout:
            out.append(line)
            if line.startswith("== 2 full backup"):
                # As the terminal does: the whole foreground process group.
                os.killpg(demo.pid, signal.SIGINT)
                break
        rest, _ = demo.communicate(timeout=300)
        out = "".join(out) + rest
        self.assertEqual(demo.returncode, 130, out)
        self.assertIn("demo: stopped by SIGINT", out)
        self.assert_nothing_left(out)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the demo needs root for a private network namespace")
        sys.exit(SKIPPED)
    unittest.main()
