"""Power state changes and guest operations (readiness, tools, processes)."""

import os
import shutil
import tempfile
import unittest

import simtest
from simtest import GUEST, SimTestCase, Simulator


class PowerTest(SimTestCase):
    world_settings = {"power_polls": 2}

    def power(self, vm):
        status, body = self.get("/api/vcenter/vm/%s/power" % vm)
        self.assertEqual(200, status, body)
        return body["state"]

    def test_stop_lands_after_the_configured_polls(self):
        self.assertEqual(204, self.post("/api/vcenter/vm/vm-101/power?action=stop")[0])
        status, body = self.post("/api/vcenter/vm/vm-101/power?action=stop")
        self.assertEqual((400, "ALREADY_IN_DESIRED_STATE"), (status, body["error_type"]))
        self.assertEqual(400, self.delete("/api/vcenter/vm/vm-101")[0])  # still running
        listed = self.get("/api/vcenter/vm?vms=vm-101")[1][0]["power_state"]
        # The first two polls still see the old state.
        self.assertEqual(["POWERED_ON", "POWERED_ON", "POWERED_ON", "POWERED_OFF"],
                         [listed, self.power("vm-101"), self.power("vm-101"), self.power("vm-101")])
        self.assertEqual("POWERED_OFF", self.get("/api/vcenter/vm/vm-101")[1]["power_state"])
        status, body = self.post("/api/vcenter/vm/vm-101/power?action=stop")
        self.assertEqual((400, "ALREADY_IN_DESIRED_STATE"), (status, body["error_type"]))

    def test_action_table(self):
        # machine, action, expected status, error type, state after the polls
        cases = [
            ("vm-102", "suspend", 400, "NOT_ALLOWED_IN_CURRENT_STATE", "POWERED_OFF"),
            ("vm-102", "reset", 400, "NOT_ALLOWED_IN_CURRENT_STATE", "POWERED_OFF"),
            ("vm-102", "start", 204, None, "POWERED_ON"),
            ("vm-102", "start", 400, "ALREADY_IN_DESIRED_STATE", "POWERED_ON"),
            ("vm-102", "reset", 204, None, "POWERED_ON"),
            ("vm-102", "suspend", 204, None, "SUSPENDED"),
            ("vm-102", "suspend", 400, "ALREADY_IN_DESIRED_STATE", "SUSPENDED"),
            ("vm-102", "stop", 204, None, "POWERED_OFF"),
            ("vm-104", "start", 204, None, "POWERED_ON"),
            ("vm-102", "halt", 404, None, "POWERED_OFF"),
            ("vm-404", "start", 404, "NOT_FOUND", None),
        ]
        for vm, action, status, error_type, after in cases:
            with self.subTest(vm=vm, action=action):
                got, body = self.post("/api/vcenter/vm/%s/power?action=%s" % (vm, action))
                self.assertEqual(status, got, body)
                if error_type:
                    self.assertEqual(error_type, body["error_type"])
                if after:
                    for _ in range(3):
                        state = self.power(vm)
                    self.assertEqual(after, state)


class GuestTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kx_guest_")
        # The test ends this program by creating the file.
        cls.quiesce_done = os.path.join(cls.dir, "quiesce.done")
        world = simtest.world(power_polls=0)
        world["vms"][0]["guest"]["programs"] = {
            "/opt/app/quiesce": {"exit_code": 3, "until_file": cls.quiesce_done},
            "/opt/app/hang": {"exit_code": 0, "duration_ms": None},
            "/opt/korvax/scripts/vmware_vm.sh": {"exit_code": 0, "duration_ms": 0,
                                                 "by_arguments": {"after": {"exit_code": 5}}}}
        cls.sim = Simulator(world).start()
        cls.token = cls.sim.login()

    @classmethod
    def tearDownClass(cls):
        cls.sim.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def call(self, method, path, body=None):
        return self.sim.call(method, path, body, token=self.token)

    def ready(self, vm):
        ops = self.call("GET", "/api/vcenter/vm/%s/guest/operations" % vm)[1]
        tools = self.call("GET", "/api/vcenter/vm/%s/tools" % vm)[1]
        return ops["guest_operations_ready"], tools["run_state"]

    def run_process(self, path, arguments="", creds=GUEST, vm="vm-101"):
        return self.call("POST", "/api/vcenter/vm/%s/guest/processes?action=create" % vm,
                         {"credentials": creds, "spec": {"path": path, "arguments": arguments}})

    def process(self, pid, creds=GUEST, vm="vm-101"):
        return self.call("POST", "/api/vcenter/vm/%s/guest/processes/%s?action=get" % (vm, pid),
                         {"credentials": creds})

    def test_readiness_needs_a_running_machine_with_running_tools(self):
        cases = [("vm-101", (True, "RUNNING")), ("vm-103", (False, "NOT_RUNNING")),
                 ("vm-102", (False, "NOT_RUNNING")), ("vm-104", (False, "NOT_RUNNING")),
                 ("vm-201", (False, "NOT_RUNNING"))]
        for vm, expected in cases:
            with self.subTest(vm=vm):
                self.assertEqual(expected, self.ready(vm))
        self.assertEqual(404, self.call("GET", "/api/vcenter/vm/vm-404/guest/operations")[0])

    def test_process_lifecycle(self):
        status, pid = self.run_process("/opt/app/quiesce", "--now")
        self.assertEqual(201, status)
        self.assertIsInstance(pid, int)
        status, info = self.process(pid)
        self.assertEqual(200, status)
        self.assertEqual(("quiesce", "root", "/opt/app/quiesce --now"),
                         (info["name"], info["owner"], info["command"]))
        self.assertNotIn("finished", info)
        self.assertNotIn("exit_code", info)
        with open(self.quiesce_done, "w"):
            pass
        info = self.process(pid)[1]
        self.assertEqual(3, info["exit_code"])
        self.assertGreaterEqual(info["finished"], info["started"])
        _, hang = self.run_process("/opt/app/hang")
        self.assertNotIn("exit_code", self.process(hang)[1])

    def test_exit_codes(self):
        cases = [("/usr/bin/test", "-f /opt/korvax/scripts/vmware_vm.sh", 0),
                 ("/usr/bin/test", "-f /opt/korvax/scripts/other.sh", 1),
                 ("/opt/korvax/scripts/vmware_vm.sh", "before", 0),
                 ("/opt/korvax/scripts/vmware_vm.sh", "after", 5)]
        for path, arguments, code in cases:
            with self.subTest(path=path, arguments=arguments):
                status, pid = self.run_process(path, arguments)
                self.assertEqual(201, status, pid)
                self.assertEqual(code, self.process(pid)[1]["exit_code"])

    def test_refusals(self):
        _, pid = self.run_process("/opt/app/hang")
        cases = [
            ("wrong password", lambda: self.run_process("/opt/app/hang", creds=dict(GUEST, password="x")),
             401, "UNAUTHENTICATED"),
            ("unknown user", lambda: self.run_process("/opt/app/hang", creds=dict(GUEST, user_name="bob")),
             401, "UNAUTHENTICATED"),
            ("other credential type", lambda: self.run_process("/opt/app/hang",
                                                               creds=dict(GUEST, type="SAML_BEARER_TOKEN")),
             401, "UNAUTHENTICATED"),
            ("unknown program", lambda: self.run_process("/opt/app/missing"), 404, "NOT_FOUND"),
            ("tools not running", lambda: self.run_process("/opt/app/hang", vm="vm-103"),
             503, "SERVICE_UNAVAILABLE"),
            ("machine off", lambda: self.run_process("/opt/app/hang", vm="vm-102"),
             503, "SERVICE_UNAVAILABLE"),
            ("status with a wrong password", lambda: self.process(pid, creds=dict(GUEST, password="x")),
             401, "UNAUTHENTICATED"),
            ("unknown process", lambda: self.process(424242), 404, "NOT_FOUND"),
            ("process id not a number", lambda: self.process("12a"), 400, "INVALID_ARGUMENT"),
            ("body that is not JSON", lambda: self.call(
                "POST", "/api/vcenter/vm/vm-101/guest/processes?action=create",
                '{"credentials": {"password": "a"b"}}'), 400, "INVALID_ARGUMENT"),
        ]
        for what, request, status, error_type in cases:
            with self.subTest(what):
                got, body = request()
                self.assertEqual((status, error_type), (got, body["error_type"]))

    def test_guest_shutdown_and_restart(self):
        self.assertEqual(204, self.call("POST", "/api/vcenter/vm/vm-101/guest/power?action=shutdown")[0])
        self.assertEqual((False, "NOT_RUNNING"), self.ready("vm-101"))
        self.assertEqual(503, self.run_process("/opt/app/hang")[0])
        self.assertEqual(503, self.call("POST", "/api/vcenter/vm/vm-101/guest/power?action=shutdown")[0])
        self.assertEqual(204, self.call("POST", "/api/vcenter/vm/vm-101/power?action=start")[0])
        self.assertEqual((True, "RUNNING"), self.ready("vm-101"))


if __name__ == "__main__":
    unittest.main()
