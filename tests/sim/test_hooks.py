"""Test hooks (faults, request log, counters), snapshots, HTTP handling, stopping."""

import http.client
import json
import os
import socket
import tempfile
import threading
import time
import unittest

import simtest
from simtest import ADMIN, GUEST, SimTestCase, Simulator


class FaultTest(SimTestCase):

    def setUp(self):
        self.sim.set_hooks(faults=[])

    def test_status_overrides(self):
        self.sim.set_hooks(faults=[
            {"path": "/api/vcenter/vm/vm-101", "status": 503},
            {"path": "/rest/vcenter/folder", "status": 503},
            {"path": "/certs/download\\.zip", "status": 200, "body": ""},
            {"path": "/api/appliance/system/version", "status": 200, "body": "<html>maintenance</html>"},
            {"path": "/api/vcenter/host", "status": 307, "location": "https://127.0.0.2:8443/api/vcenter/host"},
        ])
        status, body = self.get("/api/vcenter/vm/vm-101")
        self.assertEqual((503, "SERVICE_UNAVAILABLE"), (status, body["error_type"]))
        status, body = self.get("/rest/vcenter/folder")
        self.assertEqual((503, "com.vmware.vapi.std.errors.service_unavailable"), (status, body["type"]))
        self.assertEqual((200, b""), self.sim.raw("GET", "/certs/download.zip")[::2])
        status, _, data = self.sim.raw("GET", "/api/appliance/system/version",
                                       headers={"vmware-api-session-id": self.token})
        self.assertEqual((200, b"<html>maintenance</html>"), (status, data))
        self.assertEqual(200, self.get("/api/vcenter/vm/vm-102")[0])  # whole path must match
        status, headers, data = self.sim.raw("GET", "/api/vcenter/host", headers={"vmware-api-session-id": self.token})
        self.assertEqual((307, "https://127.0.0.2:8443/api/vcenter/host", b""),
                         (status, dict(headers).get("Location"), data))

    def test_certificate_bundle_replacement(self):
        made = self.sim.raw("GET", "/certs/download.zip")[2]
        with tempfile.NamedTemporaryFile(suffix=".zip") as other:
            other.write(b"PK\x05\x06" + bytes(18))
            other.flush()
            self.sim.set_hooks(certificate_bundle=other.name)
            self.assertEqual((200, b"PK\x05\x06" + bytes(18)), self.sim.raw("GET", "/certs/download.zip")[::2])
            self.sim.set_hooks(certificate_bundle=None)
        self.assertEqual(made, self.sim.raw("GET", "/certs/download.zip")[2])

    def test_nth_and_times(self):
        self.sim.set_hooks(faults=[
            {"method": "GET", "path": "/api/vcenter/vm/[^/]+/power", "nth": 2, "status": 500},
            {"method": "GET", "path": "/api/vcenter/datastore", "times": 1, "status": 404},
        ])
        self.assertEqual([200, 500, 200], [self.get("/api/vcenter/vm/vm-10%d/power" % i)[0] for i in (1, 2, 3)])
        self.assertEqual([404, 200], [self.get("/api/vcenter/datastore")[0] for _ in range(2)])
        self.assertEqual(204, self.post("/api/vcenter/vm/vm-102/power?action=start")[0])  # method differs
        rules = self.sim.sim("GET", "/hooks")[1]["faults"]
        self.assertEqual([(3, 1), (2, 1)], [(r["matched"], r["applied"]) for r in rules])

    def test_latency_and_requests_in_flight(self):
        self.sim.set_hooks(faults=[{"path": "/api/vcenter/datacenter", "latency_ms": 400}])
        results = []

        def slow():
            results.append(self.get("/api/vcenter/datacenter")[0])
        started = time.monotonic()
        threads = [threading.Thread(target=slow) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        during = self.sim.sim("GET", "/state")[1]["requests"]
        for t in threads:
            t.join()
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertLess(time.monotonic() - started, 1.5)   # in parallel, not one after another
        self.assertEqual([200] * 3, results)
        self.assertGreaterEqual(during["in_flight"], 4)     # three slow ones and the state request
        self.assertGreaterEqual(during["max_in_flight"], 4)
        self.assertEqual(1, self.sim.sim("GET", "/state")[1]["requests"]["in_flight"])

    def test_requests_are_recorded_and_finished_before_the_answer(self):
        # A client that has its answer finds the request in the journal and no
        # longer counted in flight, even when it asks at once on another connection.
        journal = os.path.join(self.sim.state_dir, "journal.log")
        calls, probe = self.sim.connection(), self.sim.connection()
        self.addCleanup(calls.close)
        self.addCleanup(probe.close)
        for i in range(300):
            query = "names=probe-%d" % i
            self.sim.call("GET", "/api/vcenter/datacenter?" + query, token=self.token, conn=calls)
            with open(journal) as f:
                self.assertEqual(query, json.loads(f.readlines()[-1])["query"])
            state = self.sim.call("GET", "/_sim/state", auth=ADMIN, conn=probe)[1]
            self.assertEqual(1, state["requests"]["in_flight"], "after request %d" % i)

    def test_connection_reset(self):
        self.sim.set_hooks(faults=[{"path": "/api/vcenter/host", "reset": True}])
        with self.assertRaises((ConnectionError, http.client.RemoteDisconnected)):
            self.get("/api/vcenter/host")
        self.assertEqual(200, self.get("/api/vcenter/cluster")[0])
        self.assertIn({"method": "GET", "path": "/api/vcenter/host", "status": "reset"},
                      [{k: r[k] for k in ("method", "path", "status")} for r in self.sim.requests()])

    def test_bad_hook_settings_are_refused(self):
        for settings in ({"faults": {"path": "x"}}, {"faults": [{"path": "("}]},
                         {"faults": [{"status": 500}]}, {"power_polls": "two"}, ["x"],
                         {"power_poll": 0}, {"faults": [{"path": "/api/session", "stauts": 500}]},
                         {"untrusted_certificate": "yes"}, {"faults": [{"path": "x", "status": 302, "location": 5}]},
                         {"certificate_bundle": "relative.zip"}, {"certificate_bundle": "/nonexistent/bundle.zip"},
                         {"certificate_bundle": 5}, {"created_disk_keys": ["2000"]},
                         {"created_disk_keys": {"2000": ""}}, {"created_disk_keys": {"2000": 7}}):
            with self.subTest(settings=settings):
                self.assertEqual(400, self.sim.sim("PUT", "/hooks", settings)[0])
        self.assertEqual(401, self.sim.call("GET", "/_sim/hooks", auth=(ADMIN[0], "wrong"))[0])
        self.assertEqual(401, self.sim.call("GET", "/_sim/requests")[0])


class RequestLogTest(SimTestCase):

    def test_log_keeps_requests_without_secrets(self):
        run = {"credentials": GUEST, "spec": {"path": "/usr/bin/test", "arguments": "-f /etc/hostname"}}
        self.post("/api/vcenter/vm/vm-101/guest/processes?action=create", run)
        self.sim.raw("POST", "/api/vcenter/vm/vm-101/guest/processes?action=create",
                     body='{"credentials": {"password": "Guest-Pass-1"x}}',
                     headers={"vmware-api-session-id": self.token})
        self.get("/rest/vcenter/vm?filter.names=web-01")
        basic = Simulator.basic(*ADMIN)
        self.sim.raw("POST", "/api/session", body="Authorization: " + basic,
                     headers={"Authorization": basic, "Content-Type": "application/xml"})
        log = self.sim.requests()
        with open(os.path.join(self.sim.state_dir, "journal.log")) as f:
            journal = f.read()
        for text in (json.dumps(log), journal):
            for secret in (self.token, ADMIN[1], "Guest-Pass-1",
                           Simulator.basic(*ADMIN).split()[1]):
                self.assertNotIn(secret, text)
        entries = [json.loads(line) for line in journal.splitlines()]
        self.assertEqual(entries[:len(log)], log)
        first = log[0]
        self.assertEqual(("POST", "/api/session", 201), (first["method"], first["path"], first["status"]))
        self.assertEqual("Basic XXX", first["headers"]["Authorization"])
        create = log[1]
        self.assertEqual("action=create", create["query"])
        self.assertEqual("XXX", json.loads(create["body"])["credentials"]["password"])
        self.assertEqual("-f /etc/hostname", json.loads(create["body"])["spec"]["arguments"])
        self.assertEqual(("filter.names=web-01", 200), (log[3]["query"], log[3]["status"]))
        self.assertEqual("Authorization: Basic XXX", log[4]["body"])


class SnapshotTest(SimTestCase):

    def test_snapshot_endpoints(self):
        status, made = self.sim.sim("POST", "/vm/vm-101/snapshots", {"name": "kx-backup"})
        self.assertEqual(201, status)
        self.assertRegex(made["snapshot"], r"^snapshot-\d+$")
        self.assertEqual([{"snapshot": made["snapshot"], "name": "kx-backup"}],
                         self.sim.sim("GET", "/vm/vm-101/snapshots")[1])
        self.assertEqual({"vm-101": [{"snapshot": made["snapshot"], "name": "kx-backup"}]},
                         self.sim.sim("GET", "/state")[1]["snapshots"])
        cases = [
            ("DELETE", "/vm/vm-101/snapshots/snapshot-999", None, 404),
            ("DELETE", "/vm/vm-404/snapshots/" + made["snapshot"], None, 404),
            ("POST", "/vm/vm-404/snapshots", {"name": "x"}, 404),
            ("GET", "/vm/vm-404/snapshots", None, 404),
            ("POST", "/vm/vm-101/snapshots", {"label": "x"}, 400),
        ]
        for method, path, body, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(status, self.sim.sim(method, path, body)[0])
        self.assertEqual(401, self.sim.call("POST", "/_sim/vm/vm-101/snapshots", {"name": "x"},
                                            auth=(ADMIN[0], "wrong"))[0])
        self.assertEqual(401, self.sim.call("GET", "/_sim/vm/vm-101/snapshots", token=self.token)[0])
        self.assertEqual((204, None), self.sim.sim("DELETE", "/vm/vm-101/snapshots/" + made["snapshot"]))
        self.assertEqual([], self.sim.sim("GET", "/vm/vm-101/snapshots")[1])
        self.assertEqual({}, self.sim.sim("GET", "/state")[1]["snapshots"])


def raw_exchange(port, ca_file, request):
    """Sends bytes as they are and reads one answer (status line and body)."""
    import ssl
    ctx = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        with ctx.wrap_socket(sock, server_hostname="localhost") as tls:
            tls.sendall(request)
            resp = http.client.HTTPResponse(tls)
            resp.begin()
            return resp.status, resp.read()


class HttpTest(SimTestCase):
    world_settings = {"power_polls": 0}

    def test_keep_alive(self):
        conn = self.sim.connection()
        self.addCleanup(conn.close)
        statuses, sockets = [], []
        for path in ("/api/vcenter/vm/vm-101", "/api/vcenter/vm/vm-404", "/api/vcenter/vm/vm-101/power"):
            statuses.append(self.sim.call("GET", path, token=self.token, conn=conn)[0])
            sockets.append(conn.sock)
        self.assertEqual([200, 404, 200], statuses)
        self.assertIsNotNone(sockets[0])
        self.assertEqual([sockets[0]] * 3, sockets)  # one connection served all three

    def test_a_burst_of_new_connections_is_taken_at_once(self):
        started = time.monotonic()
        for _ in range(20):
            sock = socket.create_connection(("127.0.0.1", self.sim.port), timeout=10)
            self.addCleanup(sock.close)
        self.assertLess(time.monotonic() - started, 0.8)   # a dropped connection waits 1 s

    def test_kept_alive_answers_leave_without_delay(self):
        # Headers and body leave in two writes; with Nagle's algorithm on, the
        # client's delayed acknowledgement would hold each answer ~40 ms.
        conn = self.sim.connection()
        self.addCleanup(conn.close)
        self.sim.call("GET", "/api/vcenter/vm/vm-102", token=self.token, conn=conn)
        started = time.monotonic()
        for _ in range(20):
            self.assertEqual(200, self.sim.call("GET", "/api/vcenter/vm/vm-102", token=self.token, conn=conn)[0])
        self.assertLess(time.monotonic() - started, 0.4)

    def test_bodies_without_length_chunked_and_on_delete(self):
        head = "Host: localhost\r\nvmware-api-session-id: %s\r\n" % self.token
        status, _ = raw_exchange(self.sim.port, self.sim.ca_file,
                                 ("POST /api/vcenter/vm/vm-102/power?action=start HTTP/1.1\r\n%s\r\n"
                                  % head).encode())
        self.assertEqual(204, status)
        body = json.dumps({"credentials": GUEST, "spec": {"path": "/usr/bin/test", "arguments": "-f /x"}})
        chunked = "%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (10, body[:10], len(body) - 10, body[10:])
        status, data = raw_exchange(self.sim.port, self.sim.ca_file,
                                    ("POST /api/vcenter/vm/vm-101/guest/processes?action=create HTTP/1.1\r\n"
                                     "%sTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n%s"
                                     % (head, chunked)).encode())
        self.assertEqual(201, status, data)
        status, _ = raw_exchange(self.sim.port, self.sim.ca_file,
                                 ("DELETE /api/vcenter/vm/vm-102/hardware/disk/3000 HTTP/1.1\r\n%s"
                                  "Content-Length: 2\r\n\r\n{}" % head).encode())
        self.assertEqual(400, status)  # running IDE disk: the request was read and understood
        self.assertEqual(204, self.post("/api/vcenter/vm/vm-102/power?action=stop")[0])
        self.assertEqual(204, self.sim.call("DELETE", "/api/vcenter/vm/vm-102/hardware/disk/3000", token=self.token)[0])


class StartStopTest(unittest.TestCase):

    def test_hooks_from_the_world_file(self):
        sim = Simulator(simtest.world(power_polls=0, faults=[
            {"method": "GET", "path": "/api/vcenter/network", "status": 500}])).start()
        self.addCleanup(sim.cleanup)
        token = sim.login()
        status, body = sim.call("GET", "/api/vcenter/network", token=token)
        self.assertEqual((500, "ERROR"), (status, body["error_type"]))
        self.assertEqual(204, sim.call("POST", "/api/vcenter/vm/vm-101/power?action=stop", token=token)[0])
        self.assertEqual("POWERED_OFF", sim.call("GET", "/api/vcenter/vm/vm-101/power", token=token)[1]["state"])

    def test_sigterm_stops_cleanly_with_an_idle_connection_open(self):
        sim = Simulator().start()
        self.addCleanup(sim.cleanup)
        conn = sim.connection()
        self.addCleanup(conn.close)
        self.assertEqual(201, sim.call("POST", "/api/session", auth=ADMIN, conn=conn)[0])
        started = time.monotonic()
        self.assertEqual(0, sim.stop())
        self.assertLess(time.monotonic() - started, 3)

    def test_bad_worlds_are_refused(self):
        def change(edit):
            w = simtest.world()
            edit(w)
            return w
        cases = [
            ("not a VM folder", lambda w: w["vms"][0].update(folder="group-h5")),
            ("does not belong to host", lambda w: w["vms"][0].update(resource_pool="resgroup-21")),
            ("bad vmdk_file", lambda w: w["vms"][0]["info"]["disks"]["2000"]["backing"].update(
                vmdk_file="[nowhere] web-01/web-01.vmdk")),
            ("bad vmdk_file", lambda w: w["vms"][0]["info"]["disks"]["2000"]["backing"].update(
                vmdk_file="[datastore1] ../../etc/passwd")),
            ("host-21 has no root resource pool", lambda w: w.update(resource_pools=[
                p for p in w["resource_pools"] if p["resource_pool"] != "resgroup-22"])),
            ("sim", lambda w: w["sim"].update(faults=[{"path": "("}])),
            ("unknown hook setting 'power_poll'", lambda w: w["sim"].update(power_poll=0)),
            ("no users", lambda w: w.update(users={})),
        ]
        for reason, edit in cases:
            with self.subTest(reason):
                sim = Simulator(change(edit))
                self.addCleanup(sim.cleanup)
                with self.assertRaisesRegex(RuntimeError, reason):
                    sim.start()
                self.assertEqual(2, sim.proc.returncode)

    def test_malformed_chunked_body_is_refused(self):
        sim = Simulator().start()
        self.addCleanup(sim.cleanup)
        status, _ = raw_exchange(sim.port, sim.ca_file,
                                 b"POST /api/session HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
        self.assertEqual(400, status)

if __name__ == "__main__":
    unittest.main()
