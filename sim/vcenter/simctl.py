"""Starting and talking to the simulated vCenter Server from Python tests.

    with Simulator() as sim:                  # default world, port 0, temporary state dir
        token = sim.login()
        status, body = sim.call("GET", "/api/vcenter/vm", token=token)

The simulator runs as a real program (server.py) in a subprocess; `stop`
sends SIGTERM to its process id and waits for it.
"""

import base64
import http.client
import json
import os
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")
DEFAULT_WORLD = os.path.join(HERE, "worlds", "default.json")
ADMIN = ("administrator@vsphere.local", "Korvax-Sim-1!")


def load_world(path=DEFAULT_WORLD):
    with open(path) as f:
        return json.load(f)


class Simulator:
    def __init__(self, world=None, state_dir=None, listen="127.0.0.1:0", tls_dir=None):
        """`world`: a path, or a dict that is written to the state directory.

        `tls_dir`: a directory whose "tls" and "tls-untrusted" sets are copied
        into the state directory, so that a test run generates them once.
        """
        self.own_state = state_dir is None
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="kx-sim-")
        if isinstance(world, dict):
            path = os.path.join(self.state_dir, "world.json")
            with open(path, "w") as f:
                json.dump(world, f)
            world = path
        self.world = world or DEFAULT_WORLD
        self.listen = listen
        if tls_dir:
            for name in ("tls", "tls-untrusted"):
                src, dst = os.path.join(tls_dir, name), os.path.join(self.state_dir, name)
                if os.path.isdir(src) and not os.path.exists(dst):
                    shutil.copytree(src, dst)
        self.proc = None
        self.port = None
        self.info = None

    # ----- lifecycle ------------------------------------------------------------

    def start(self, timeout=20):
        self.proc = subprocess.Popen(
            [sys.executable, "-B", SERVER, "--world", self.world, "--state-dir", self.state_dir,
             "--listen", self.listen],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + timeout
        line = ""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                line = self.proc.stdout.readline()
                break
            if self.proc.poll() is not None:
                break
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("simulator did not start: %r %s" % (line, self.stderr()))
        self.port = int(line.split()[1])
        with open(os.path.join(self.state_dir, "sim-info.json")) as f:
            self.info = json.load(f)
        return self

    def stop(self, timeout=10):
        """SIGTERM, wait; returns the exit status. Standard error is kept in `stderr_text`."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if not self.proc.stderr.closed:
            self.stderr_text = self.proc.stderr.read()
            self.proc.stderr.close()
            self.proc.stdout.close()
        return self.proc.returncode

    def stderr(self):
        return getattr(self, "stderr_text", "")

    def cleanup(self):
        self.stop()
        if self.own_state:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # ----- requests ----------------------------------------------------------------

    @property
    def ca_file(self):
        return os.path.join(self.state_dir, "tls", "ca.pem")

    def ssl_context(self):
        return ssl.create_default_context(cafile=self.ca_file)

    def connection(self, timeout=10):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=self.ssl_context())

    @staticmethod
    def basic(user, password):
        return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

    def raw(self, method, path, body=None, headers=None, conn=None):
        """One request; returns (status, headers dict, body bytes)."""
        own = conn is None
        conn = conn or self.connection()
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            if own:
                conn.close()

    def call(self, method, path, body=None, token=None, auth=None, conn=None):
        """A JSON request; returns (status, decoded body or None)."""
        headers = {}
        if token:
            headers["vmware-api-session-id"] = token
        if auth:
            headers["Authorization"] = self.basic(*auth)
        if body is not None:
            headers["Content-Type"] = "application/json"
        status, _, data = self.raw(method, path, body, headers, conn)
        return status, (json.loads(data) if data else None)

    def login(self, user=ADMIN[0], password=ADMIN[1]):
        status, token = self.call("POST", "/api/session", auth=(user, password))
        if status != 201:
            raise RuntimeError("login failed: %s %r" % (status, token))
        return token

    def sim(self, method, path, body=None):
        """A request to the simulator's own endpoints (/_sim/...)."""
        return self.call(method, "/_sim" + path, body, auth=ADMIN)

    def set_hooks(self, **settings):
        status, body = self.sim("PUT", "/hooks", settings)
        if status != 200:
            raise RuntimeError("hooks refused: %s %r" % (status, body))
        return body

    def requests(self):
        return self.sim("GET", "/requests")[1]

    def disk_path(self, vmdk_file):
        """Local flat file of a disk named '[ds] dir/name.vmdk'."""
        ds, rel = vmdk_file[1:].split("] ", 1)
        return os.path.join(self.state_dir, "datastores", ds, rel)
