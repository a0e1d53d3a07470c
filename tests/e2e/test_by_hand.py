#!/usr/bin/python3
"""The README's commands by hand, run exactly as written with
scripts/by-hand.sh, and the script's own promises: the command's status
comes back, and nothing is left behind, also after Ctrl-C or a hangup.

The README marks its by-hand code blocks with an HTML comment before them:
"<!-- by-hand: run -->" (each command runs on its own, from the checkout),
"<!-- by-hand: shell -->" (the one command opens the by-hand shell) and
"<!-- by-hand: in the shell -->" (typed into the shell opened last).

Needs root, as the simulator's network namespace does; otherwise it exits
with 77 (skipped)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("KX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SKIPPED = 77
BLOCK = re.compile(r"^<!-- by-hand: (run|shell|in the shell) -->\n```sh\n(.*?)^```$", re.M | re.S)
MARK = "@@kx-by-hand"

# A command of the README (matched by the first pattern) and the lines its
# output must hold. Each must match at least one command, so that the README
# cannot lose a step unnoticed.
EXPECTED = [
    (r"kx_module_vmware_vm -t$", [r"Info: VMware vCenter Server version: 7\.0\.3"]),
    (r"kx_module_vmware_vm -l$", [r"^vm-101\|web-01\|POWERED_ON\|2\|"]),
    (r" -b vm-101 -1 ", [r"^Transferred: \d+ bytes to media-01$",
                         r"^MAIN SNAPSHOT FILENAME:/\S+/op/vm-101_full\.snap$"]),
    (r"^ls .*/var/standin/media", [r"^vm-101_full$"]),
    (r" -b vm-101 -2 ", [r"^Transferred: 65536 bytes to media-01$",
                         r"^MAIN SNAPSHOT FILENAME:/\S+/op/vm-101_incr\.snap$"]),
    (r" -r 1002 ", [r"Virtual Machine 'web-01-copy' was created successfully"]),
    (r"^cmp ", [r"^identical$"]),
]


def readme_blocks():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        return [(kind, commands(text)) for kind, text in BLOCK.findall(f.read())]


def commands(text):
    """The commands of a block: lines ended by a backslash go on."""
    out, current = [], ""
    for line in text.splitlines(keepends=True):
        current += line
        if not line.rstrip("\n").endswith("\\"):
            if current.strip():
                out.append(current.rstrip("\n"))
            current = ""
    return out


class ByHand(unittest.TestCase):
    def setUp(self):
        # The script's temporary directories go here, so the test sees
        # whether any is left.
        self.tmp = tempfile.mkdtemp(prefix="kx-by-hand-test.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = dict(os.environ, KX_BUILD_DIR=BUILD_DIR, TMPDIR=self.tmp)

    def run_in_checkout(self, command, stdin=None):
        return subprocess.run(["bash", "-c", command], cwd=SOURCE_DIR, env=self.env, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)

    def assert_nothing_left(self, out):
        self.assertEqual(os.listdir(self.tmp), [], out)
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().decode(errors="replace")
            except OSError:
                continue
            self.assertNotIn(self.tmp, cmdline, "process %s is left: %s" % (pid, cmdline.replace("\0", " ")))

    def session(self, opener, typed):
        """Runs the command that opens the shell and types the commands into
        it; returns [(command, status, output)]."""
        script = ""
        for i, command in enumerate(typed):
            script += "printf '\\n%s %d\\n'\n%s\nprintf '\\n%s status %%d\\n' $?\n" % (MARK, i, command, MARK)
        result = self.run_in_checkout(opener, script)
        self.assertEqual(result.returncode, 0, result.stdout)
        runs = []
        for i, command in enumerate(typed):
            match = re.search(r"^%s %d\n(.*?)\n%s status (\d+)$" % (MARK, i, MARK), result.stdout, re.M | re.S)
            self.assertIsNotNone(match, "no status of %r:\n%s" % (command, result.stdout))
            runs.append((command, int(match.group(2)), match.group(1)))
        return runs, result.stdout

    def test_the_readme_commands_work_as_written(self):
        blocks = readme_blocks()
        self.assertTrue(blocks, "the README has no marked by-hand blocks")
        runs, outputs = [], ""
        for number, (kind, block) in enumerate(blocks):
            if kind == "run":
                for command in block:
                    result = self.run_in_checkout(command)
                    runs.append((command, result.returncode, result.stdout))
                    outputs += result.stdout
            elif kind == "shell":
                self.assertEqual(len(block), 1, block)
                typed = []
                for later_kind, later in blocks[number + 1:]:
                    if later_kind != "in the shell":
                        break
                    typed += later
                session_runs, out = self.session(block[0], typed)
                runs += session_runs
                outputs += out
        for command, status, out in runs:
            self.assertEqual(status, 0, "%s\n%s" % (command, out))
        for pattern, lines in EXPECTED:
            matching = [(c, out) for c, _, out in runs if re.search(pattern, c, re.M)]
            self.assertTrue(matching, "no README command matches %r" % pattern)
            for command, out in matching:
                for line in lines:
                    self.assertRegex(out, re.compile(line, re.M), command)
        self.assertNotIn("Korvax-Sim-1!", outputs)
        self.assert_nothing_left(outputs)

    def test_the_command_status_comes_back_and_ctrl_c_or_a_hangup_removes_everything(self):
        result = self.run_in_checkout("scripts/by-hand.sh sh -c 'test -f \"$KORVAX_ROOT/var/tasks/"
                                      "task_secret_by-hand\" && test -d \"$KX_OP_DIR\" && exit 3'")
        self.assertEqual(result.returncode, 3, result.stdout)
        self.assert_nothing_left(result.stdout)

        # Ctrl-C, and the terminal closed.
        for signum in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                script = subprocess.Popen(["bash", "scripts/by-hand.sh", "sh", "-c", "echo started; exec sleep 300"],
                                          cwd=SOURCE_DIR, env=self.env, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True, start_new_session=True)
                out = []
                for line in script.stdout:
                    out.append(line)
                    if line == "started\n":
                        # As the terminal does: the whole foreground process group.
                        os.killpg(script.pid, signum)
                        break
                rest, _ = script.communicate(timeout=120)
                out = "".join(out) + rest
                self.assertEqual(script.returncode, 130, out)
                self.assert_nothing_left(out)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the simulator's private network namespace needs root")
        sys.exit(SKIPPED)
    unittest.main()
