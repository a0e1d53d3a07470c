"""Sessions, the certificate bundle, the server certificate and sim-info.json."""

import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import simtest
from simtest import ADMIN, Simulator


def peer_certificate(port, context=None):
    if context is None:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return tls.getpeercert(binary_form=True)


def colon_sha1(der):
    digest = hashlib.sha1(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 40, 2))


class SessionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(simtest.world(session_idle_timeout_s=1)).start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.cleanup()

    def test_login_forms(self):
        # The module posts its credential as the body too, with an XML content type.
        status, _, body = self.sim.raw("POST", "/api/session", body="Authorization: " + Simulator.basic(*ADMIN),
                                       headers={"Authorization": Simulator.basic(*ADMIN),
                                                "Content-Type": "application/xml"})
        self.assertEqual(201, status)
        self.assertRegex(json.loads(body), r"^[0-9a-f]{32}$")
        refusals = [{"Authorization": Simulator.basic(ADMIN[0], "wrong")},
                    {"Authorization": Simulator.basic("nobody", ADMIN[1])},
                    {"Authorization": "Basic %%%not-base64"},
                    {}]
        for headers in refusals:
            with self.subTest(headers=headers):
                status, _, body = self.sim.raw("POST", "/api/session", headers=headers)
                self.assertEqual(401, status)
                self.assertEqual("UNAUTHENTICATED", json.loads(body)["error_type"])

    def test_logout_ends_the_session(self):
        token = self.sim.login()
        self.assertEqual(200, self.sim.call("GET", "/rest/vcenter/datacenter", token=token)[0])
        self.assertEqual((204, None), self.sim.call("DELETE", "/api/session", token=token))
        for path in ("/api/vcenter/datacenter", "/rest/vcenter/datacenter"):
            self.assertEqual(401, self.sim.call("GET", path, token=token)[0])
        self.assertEqual(401, self.sim.call("DELETE", "/api/session", token=token)[0])

    def test_idle_sessions_expire(self):
        busy, idle = self.sim.login(), self.sim.login()
        for _ in range(3):
            time.sleep(0.5)
            self.assertEqual(200, self.sim.call("GET", "/api/vcenter/datacenter", token=busy)[0])
        status, body = self.sim.call("GET", "/api/vcenter/datacenter", token=idle)
        self.assertEqual((401, "UNAUTHENTICATED"), (status, body["error_type"]))

    def test_session_counters(self):
        before = self.sim.sim("GET", "/state")[1]["sessions"]
        token = self.sim.login()
        after = self.sim.sim("GET", "/state")[1]["sessions"]
        self.assertEqual(before["created"] + 1, after["created"])
        self.sim.call("DELETE", "/api/session", token=token)
        self.assertEqual(after["active"] - 1, self.sim.sim("GET", "/state")[1]["sessions"]["active"])


class CertificateTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.cleanup()

    def test_bundle_unpacks_and_its_ca_verifies_the_server(self):
        status, headers, data = self.sim.raw("GET", "/certs/download.zip")  # no session
        self.assertEqual(200, status)
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "cert.zip")
            with open(archive, "wb") as f:
                f.write(data)
            subprocess.run(["/usr/bin/unzip", "-o", archive, "-d", tmp], check=True,
                           stdout=subprocess.DEVNULL)
            lin = sorted(os.listdir(os.path.join(tmp, "certs", "lin")))
            self.assertEqual(2, len(lin))
            self.assertRegex(lin[0], r"^[0-9a-f]{8}\.0$")
            self.assertEqual(lin[0][:-2] + ".r0", lin[1])
            for sub in ("win", "mac"):
                self.assertEqual(2, len(os.listdir(os.path.join(tmp, "certs", sub))))
            ca = os.path.join(tmp, "certs", "lin", lin[0])
            kind = subprocess.run(["/usr/bin/file", ca], stdout=subprocess.PIPE, text=True).stdout
            self.assertIn("PEM certificate", kind)
            hashed = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", ca],
                                    stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
            self.assertEqual(hashed + ".0", lin[0])
            crl = subprocess.run(["openssl", "crl", "-noout", "-CAfile", ca, "-in",
                                  os.path.join(tmp, "certs", "lin", lin[1])],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(0, crl.returncode, crl.stdout)
            for host in ("localhost", "127.0.0.1"):
                ctx = ssl.create_default_context(cafile=ca)
                with socket.create_connection(("127.0.0.1", self.sim.port), timeout=5) as raw:
                    with ctx.wrap_socket(raw, server_hostname=host) as tls:
                        self.assertTrue(tls.getpeercert())

    def test_sim_info_describes_the_running_server(self):
        with open(os.path.join(self.sim.state_dir, "sim-info.json")) as f:
            info = json.load(f)
        self.assertEqual(("127.0.0.1", self.sim.port), (info["host"], info["port"]))
        self.assertRegex(info["thumbprint"], r"^([0-9A-F]{2}:){19}[0-9A-F]{2}$")
        self.assertEqual(colon_sha1(peer_certificate(self.sim.port)), info["thumbprint"])
        self.assertEqual(os.path.join(self.sim.state_dir, "tls", "ca.pem"), info["ca_file"])
        self.assertTrue(os.path.isdir(os.path.join(info["datastores_dir"], "datastore1")))
        self.assertEqual(ADMIN[1], info["users"][ADMIN[0]])
        self.assertEqual([], [n for n in os.listdir(self.sim.state_dir) if n.startswith(".tmp")])

    def test_untrusted_certificate_switch(self):
        trusted = self.sim.ssl_context()
        self.sim.set_hooks(untrusted_certificate=True)
        with self.assertRaises(ssl.SSLCertVerificationError):
            peer_certificate(self.sim.port, trusted)
        self.assertEqual(self.sim.info["untrusted_thumbprint"], colon_sha1(peer_certificate(self.sim.port)))
        # While the switch is on, only a client that trusts the other CA gets through.
        other = ssl.create_default_context(cafile=os.path.join(self.sim.state_dir, "tls-untrusted", "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.sim.port, context=other, timeout=5)
        status, _ = self.sim.call("PUT", "/_sim/hooks", {"untrusted_certificate": False}, auth=ADMIN, conn=conn)
        conn.close()
        self.assertEqual(200, status)
        self.assertEqual(self.sim.info["thumbprint"], colon_sha1(peer_certificate(self.sim.port, trusted)))

    def test_certificates_are_kept_across_restarts(self):
        state = tempfile.mkdtemp(prefix="kx-sim-")
        self.addCleanup(shutil.rmtree, state, True)
        first = Simulator(state_dir=state).start()
        thumb = first.info["thumbprint"]
        self.assertEqual(0, first.stop())
        second = Simulator(state_dir=state).start()
        self.addCleanup(second.cleanup)
        self.assertEqual(thumb, second.info["thumbprint"])
        self.assertTrue(re.match(r"^[0-9A-F:]+$", thumb))


if __name__ == "__main__":
    unittest.main()
