#!/usr/bin/python3
"""The stand-in connector, run as the module runs it, in a root of its own."""

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
SIMULATOR = os.path.join(SOURCE_DIR, "sim/vcenter/server.py")


def auth(user, password):
    return base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Root:
    def __init__(self, sim_info=None):
        self.base = tempfile.mkdtemp(prefix="kx_conn_")
        self.path = os.path.join(self.base, "root")
        self.sim_info = sim_info or os.path.join(self.base, "sim-info.json")
        subprocess.run(["/bin/bash", os.path.join(SOURCE_DIR, "scripts/make-test-root.sh"), self.path,
                        self.sim_info], check=True)
        self.connector = os.path.join(self.path, "modules/kx_vmware_connector")

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def switch(self, line):
        with open(os.path.join(self.path, "var/standin/connector.conf"), "a") as f:
            f.write(line + "\n")

    def journal(self):
        with open(os.path.join(self.path, "var/standin/connector.journal")) as f:
            return [json.loads(line) for line in f]

    def run(self, command, login=None):
        """Runs a command line through /bin/sh for the test's convenience (the module starts the
        connector from an argument vector, without a shell), with the login in the environment only."""
        env = {k: v for k, v in os.environ.items() if k != "VMWARE_CONNECTOR_AUTH"}
        if login is not None:
            env["VMWARE_CONNECTOR_AUTH"] = login
        return subprocess.run(["/bin/sh", "-c", command.replace("CONNECTOR", self.connector) + " 2>&1"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class ConnectorWithoutServer(unittest.TestCase):
    """Checks made before the connector talks to the server."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.remove)
        with open(self.root.sim_info, "w") as f:
            json.dump({"host": "vc.test", "port": 9, "thumbprint": "AA", "ca_file": "/nonexistent",
                       "datastores_dir": "/nonexistent", "users": {"administrator@vsphere.local": "pa:ss w"}}, f)

    def test_version_answers_one_line_and_can_be_told_to_fail(self):
        result = self.root.run("CONNECTOR -version")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode().count("\n"), 1)
        self.root.switch("version.exit=1")
        self.assertEqual(self.root.run("CONNECTOR -version").returncode, 1)

    def test_refuses_bad_logins_and_command_lines_and_never_journals_the_login(self):
        good = auth("administrator@vsphere.local", "pa:ss w")
        snap = 'CONNECTOR -url "vc.test/sdk" -vmref "vm-42" -snap'
        cases = {
            "no login": (snap, None),
            "empty login": (snap, ""),
            "not Base64": (snap, "%%%"),
            "no colon": (snap, base64.b64encode(b"administrator").decode()),
            "wrong password": (snap, auth("administrator@vsphere.local", "pa")),
            "unknown user": (snap, auth("root", "pa:ss w")),
            "other server": ('CONNECTOR -url "vc.other/sdk" -vmref "vm-42" -snap', good),
            "url with a scheme": ('CONNECTOR -url "https://vc.test/sdk" -vmref "vm-42" -snap', good),
            "url without /sdk": ('CONNECTOR -url "vc.test" -vmref "vm-42" -snap', good),
            "no machine": ('CONNECTOR -url "vc.test/sdk" -snap', good),
            "both actions": ('CONNECTOR -url "vc.test/sdk" -vmref "vm-42" -snap -del', good),
            "no action": ('CONNECTOR -url "vc.test/sdk" -vmref "vm-42"', good),
            "unknown option": (snap + " -force", good),
            "told to fail": (snap, good),
        }
        for name, (command, login) in cases.items():
            with self.subTest(name):
                if name == "told to fail":
                    self.root.switch("snap.exit=1")
                result = self.root.run(command, login)
                self.assertEqual(result.returncode, 1, result.stdout)
                entry = self.root.journal()[-1]
                self.assertEqual(entry["auth_set"], login is not None)
                self.assertEqual(entry["exit"], 1)
        with open(os.path.join(self.root.path, "var/standin/connector.journal")) as f:
            text = f.read()
        self.assertNotIn("pa:ss", text)
        self.assertNotIn(good, text)

    def test_a_misspelt_setting_ends_the_run_with_status_2(self):
        good = auth("administrator@vsphere.local", "pa:ss w")
        settings = os.path.join(self.root.path, "var/standin/connector.conf")
        with open(settings) as f:
            text = f.read()
        for line in ("snap.exti=1", "snap.exit=one", "del.exit=256", "delay=-1", "delay=inf", "del.delay=x",
                     "snap.delay_after=-1", "snap.exit_after=x", "del.delay_after=-1", "version.exit"):
            with self.subTest(line):
                with open(settings, "w") as f:
                    f.write(text + line + "\n")
                for command in ('CONNECTOR -url "vc.test/sdk" -vmref "vm-42" -snap', "CONNECTOR -version"):
                    result = self.root.run(command, good)
                    self.assertEqual(result.returncode, 2, result.stdout)
                    self.assertIn(line, result.stdout.decode())
                    self.assertEqual(self.root.journal()[-1]["exit"], 2)

    def test_journal_records_the_arguments_as_the_module_composes_them(self):
        self.root.switch("del.exit=3")
        result = self.root.run('CONNECTOR -url "vc.test/sdk" -vmref "vm-42" -del -datacenter "DC 2"',
                               auth("administrator@vsphere.local", "pa:ss w"))
        self.assertEqual(result.returncode, 3)
        entry = self.root.journal()[-1]
        del entry["pid"]
        self.assertEqual(entry, {"argv": ["-url", "vc.test/sdk", "-vmref", "vm-42", "-del", "-datacenter", "DC 2"],
                                 "auth_set": True, "exit": 3})


@unittest.skipUnless(os.path.isfile(SIMULATOR), "the simulated vCenter Server is not there yet")
class ConnectorWithSimulator(unittest.TestCase):
    """Snapshots made and removed on the simulated vCenter Server."""

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="kx_sim_")
        self.addCleanup(shutil.rmtree, self.state, True)
        self.server = subprocess.Popen(["/usr/bin/python3", SIMULATOR, "--state-dir", self.state, "--listen",
                                        "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop)
        line = self.server.stdout.readline().decode()
        self.assertTrue(line.startswith("ready "), line)
        self.sim_info = os.path.join(self.state, "sim-info.json")
        with open(self.sim_info) as f:
            self.info = json.load(f)
        self.root = Root(self.sim_info)
        self.addCleanup(self.root.remove)
        user, password = next(iter(self.info["users"].items()))
        self.login = auth(user, password)
        self.vm = "vm-101"

    def stop(self):
        self.server.terminate()
        self.server.wait(10)
        self.server.stdout.close()

    def snapshots(self):
        import http.client
        import ssl
        conn = http.client.HTTPSConnection(self.info["host"], int(self.info["port"]),
                                           context=ssl.create_default_context(cafile=self.info["ca_file"]))
        conn.request("GET", "/_sim/vm/%s/snapshots" % self.vm, headers={"Authorization": "Basic " + self.login})
        answer = conn.getresponse()
        body = answer.read()
        conn.close()
        self.assertEqual(answer.status, 200)
        return json.loads(body)

    def command(self, action):
        return 'CONNECTOR -url "%s/sdk" -vmref "%s" %s' % (self.info["host"], self.vm, action)

    def test_snap_then_del_leaves_no_snapshot(self):
        result = self.root.run(self.command("-snap"), self.login)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual([s["name"] for s in self.snapshots()], ["kx_vmware_connector"])
        result = self.root.run(self.command("-del"), self.login)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.snapshots(), [])
        self.assertEqual(self.root.run(self.command("-del"), self.login).returncode, 1)

    def test_unknown_machine_and_failing_switch_make_no_snapshot(self):
        self.vm = "vm-404"
        self.assertEqual(self.root.run(self.command("-snap"), self.login).returncode, 1)
        self.vm = "vm-101"
        self.root.switch("snap.exit=1")
        self.assertEqual(self.root.run(self.command("-snap"), self.login).returncode, 1)
        self.assertEqual(self.snapshots(), [])

    def test_snap_that_fails_after_creating_leaves_the_snapshot(self):
        self.root.switch("snap.exit_after=1")
        result = self.root.run(self.command("-snap"), self.login)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual([s["name"] for s in self.snapshots()], ["kx_vmware_connector"])
        # What the module reads from a deletion that finds nothing to delete.
        self.assertEqual(self.root.run(self.command("-del"), self.login).returncode, 0)
        result = self.root.run(self.command("-del"), self.login)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"has no snapshot", result.stdout)

    def test_del_ended_while_it_waits_after_deleting_has_deleted(self):
        self.assertEqual(self.root.run(self.command("-snap"), self.login).returncode, 0)
        self.root.switch("del.delay_after=30")
        env = dict(os.environ, VMWARE_CONNECTOR_AUTH=self.login)
        child = subprocess.Popen([self.root.connector, "-url", self.info["host"] + "/sdk", "-vmref", self.vm,
                                  "-del"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(child.stdout.close)
        deadline = time.monotonic() + 20
        while self.snapshots() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.snapshots(), [])
        child.terminate()
        self.assertEqual(child.wait(10), -signal.SIGTERM)
        self.assertEqual([(e["argv"][-1], e["exit"]) for e in self.root.journal()], [("-snap", 0), ("-del", -15)])

    def test_snap_ended_while_it_waits_after_creating_leaves_the_snapshot_and_journals_the_signal(self):
        self.root.switch("snap.delay_after=30")
        env = dict(os.environ, VMWARE_CONNECTOR_AUTH=self.login)
        child = subprocess.Popen([self.root.connector, "-url", self.info["host"] + "/sdk", "-vmref", self.vm,
                                  "-snap"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(child.stdout.close)
        deadline = time.monotonic() + 20
        while not self.snapshots() and time.monotonic() < deadline:
            time.sleep(0.05)
        child.terminate()
        self.assertEqual(child.wait(10), -signal.SIGTERM)
        self.assertEqual([s["name"] for s in self.snapshots()], ["kx_vmware_connector"])
        self.assertEqual([(e["argv"][-1], e["exit"]) for e in self.root.journal()], [("-snap", -15)])


if __name__ == "__main__":
    unittest.main()
