"""The runner that puts the simulator on 127.0.0.1:443 in a private network namespace."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from simtest import SIM_DIR

WITH_SIM = os.path.join(SIM_DIR, "with_sim.py")
# Logs in on port 443 with the CA of the state directory, then exits with status 7.
PROBE = r"""
import base64, http.client, json, os, ssl, sys
info = json.load(open(os.environ["KX_SIM_INFO"]))
ctx = ssl.create_default_context(cafile=info["ca_file"])
conn = http.client.HTTPSConnection("127.0.0.1", 443, context=ctx, timeout=5)
auth = base64.b64encode(b"administrator@vsphere.local:Korvax-Sim-1!").decode()
conn.request("POST", "/api/session", headers={"Authorization": "Basic " + auth})
print(conn.getresponse().status, info["port"], info["pid"])
sys.exit(7)
"""

# Says "waiting"; on SIGINT or SIGHUP, after a while (as a clean-up may take),
# logs in on port 443, prints the answer's status and exits with status 7.
ON_SIGNAL = r"""
import base64, http.client, json, os, signal, ssl, sys, time
def answer(*_):
    time.sleep(3)
    info = json.load(open(os.environ["KX_SIM_INFO"]))
    ctx = ssl.create_default_context(cafile=info["ca_file"])
    conn = http.client.HTTPSConnection("127.0.0.1", 443, context=ctx, timeout=5)
    auth = base64.b64encode(b"administrator@vsphere.local:Korvax-Sim-1!").decode()
    conn.request("POST", "/api/session", headers={"Authorization": "Basic " + auth})
    print(conn.getresponse().status, flush=True)
    sys.exit(7)
signal.signal(signal.SIGINT, answer)
signal.signal(signal.SIGHUP, answer)
print("waiting", flush=True)
time.sleep(60)
"""


def namespaces_work():
    cmd = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"]) + ["true"]
    try:
        return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


@unittest.skipUnless(namespaces_work(), "network namespaces are not available here")
class NetnsTest(unittest.TestCase):

    def test_parallel_runs_on_port_443_and_the_status_comes_back(self):
        runs = []
        for _ in range(2):
            state = tempfile.mkdtemp(prefix="kx-sim-ns-")
            self.addCleanup(shutil.rmtree, state, True)
            runs.append(subprocess.Popen([sys.executable, WITH_SIM, "--state-dir", state, "--",
                                          sys.executable, "-c", PROBE],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        for proc in runs:
            out, err = proc.communicate(timeout=60)
            self.assertEqual(7, proc.returncode, err)
            status, port, pid = out.split()
            self.assertEqual(("201", "443"), (status, port))
            self.assertFalse(os.path.exists("/proc/%s" % pid), "simulator left running")

    def test_ctrl_c_or_a_hangup_reaches_the_command_and_the_simulator_answers_until_it_ends(self):
        for signum in (signal.SIGINT, signal.SIGHUP):  # Ctrl-C, the terminal closed
            with self.subTest(signal=signum.name):
                state = tempfile.mkdtemp(prefix="kx-sim-ns-")
                self.addCleanup(shutil.rmtree, state, True)
                proc = subprocess.Popen([sys.executable, WITH_SIM, "--state-dir", state, "--",
                                         sys.executable, "-c", ON_SIGNAL], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
                self.assertEqual(proc.stdout.readline(), "waiting\n")
                os.killpg(proc.pid, signum)  # as the terminal does: the whole foreground process group
                out, err = proc.communicate(timeout=60)
                self.assertEqual((7, "201\n"), (proc.returncode, out), err)
                with open(os.path.join(state, "sim-info.json")) as f:
                    pid = json.load(f)["pid"]
                self.assertFalse(os.path.exists("/proc/%d" % pid), "simulator left running")

    def test_the_simulator_ends_with_a_runner_that_is_killed(self):
        state = tempfile.mkdtemp(prefix="kx-sim-ns-")
        self.addCleanup(shutil.rmtree, state, True)
        proc = subprocess.Popen([sys.executable, WITH_SIM, "--state-dir", state, "--",
                                 sys.executable, "-c", ON_SIGNAL], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(os.killpg, proc.pid, signal.SIGKILL)  # the command, left without its runner
        self.assertEqual(proc.stdout.readline(), "waiting\n")
        with open(os.path.join(state, "sim-info.json")) as f:
            pid = json.load(f)["pid"]
        proc.kill()
        proc.wait(timeout=10)
        deadline = time.monotonic() + 5
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pid), "simulator left running")

    def test_setup_failures(self):
        state = tempfile.mkdtemp(prefix="kx-sim-ns-")
        self.addCleanup(shutil.rmtree, state, True)
        bad_world = os.path.join(state, "world.json")
        with open(bad_world, "w") as f:
            json.dump({"users": {}}, f)
        proc = subprocess.run([sys.executable, WITH_SIM, "--state-dir", state, "--world", bad_world,
                               "--", "true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(125, proc.returncode, proc.stderr)
        proc = subprocess.run([sys.executable, WITH_SIM, "--state-dir", state, "--", "/no/such/program"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(127, proc.returncode, proc.stderr)
        with open(os.path.join(state, "sim-info.json")) as f:
            pid = json.load(f)["pid"]
        self.assertFalse(os.path.exists("/proc/%d" % pid), "simulator left running")


if __name__ == "__main__":
    unittest.main()
