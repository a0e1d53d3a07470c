"""HTTP layer of the simulated vCenter Server: TLS, routing, sessions, answers.

"/api/..." answers bare JSON and takes unprefixed query parameters;
"/rest/..." answers {"value": ...} and takes "filter.x" parameters. Errors
come in the form of the generation that was asked. "/_sim/..." holds the
simulator's own endpoints (snapshots, inspection, hooks), with Basic
credentials of a world user.
"""

import base64
import binascii
import json
import os
import re
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit

from builder import create_machine
from errors import ApiError

LIST_KINDS = "datacenter|folder|resource-pool|host|cluster|network|datastore|vm"
APPLIANCE_DEFAULTS = {"product": "VMware vCenter Server", "version": "7.0.3.00600",
                      "build": "20395099", "type": "vCenter Server with an embedded Platform Services Controller",
                      "summary": "", "releasedate": "", "install_time": "2026-01-01T00:00:00.000Z"}


class Answer:
    def __init__(self, status, value=None, raw=None, content_type="application/json", location=None):
        self.status = status
        self.value = value
        self.raw = raw
        self.content_type = content_type
        self.location = location


def error_body(generation, error_type, message):
    messages = [{"id": "com.vmware.vapi.std.errors." + error_type.lower(),
                 "default_message": message, "args": []}]
    if generation == "rest":
        return {"type": "com.vmware.vapi.std.errors." + error_type.lower(),
                "value": {"error_type": error_type, "messages": messages}}
    if generation == "api":
        return {"error_type": error_type, "messages": messages}
    return {"error": error_type, "message": message}


_STATUS_ERROR_TYPES = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "UNAUTHORIZED",
                       404: "NOT_FOUND", 500: "ERROR", 503: "SERVICE_UNAVAILABLE"}


class Sessions:
    def __init__(self, hooks):
        self.hooks = hooks
        self.lock = threading.Lock()
        self.tokens = {}
        self.created = 0

    def _expired(self, last, now):
        return now - last > float(self.hooks.get("session_idle_timeout_s", 1800))

    def open(self, user):
        token = secrets.token_hex(16)
        with self.lock:
            self.tokens[token] = [user, time.monotonic()]
            self.created += 1
        return token

    def check(self, token):
        now = time.monotonic()
        with self.lock:
            entry = self.tokens.get(token or "")
            if entry is not None and self._expired(entry[1], now):
                del self.tokens[token]
                entry = None
            if entry is None:
                raise ApiError(401, "UNAUTHENTICATED", "Authentication required.")
            entry[1] = now
            return entry[0]

    def close(self, token):
        self.check(token)
        with self.lock:
            self.tokens.pop(token, None)

    def counters(self):
        now = time.monotonic()
        with self.lock:
            active = sum(1 for _, last in self.tokens.values() if not self._expired(last, now))
            return {"active": active, "created": self.created}


class SimServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Parallel transfers open their connections together; the default listen
    # queue of 5 drops the surplus, and each dropped client waits a second or
    # more before it tries again.
    request_queue_size = 128

    def __init__(self, address, world, hooks, trusted_ctx, untrusted_ctx, bundle):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, Handler)
        self.world = world
        self.hooks = hooks
        self.trusted_ctx = trusted_ctx
        self.untrusted_ctx = untrusted_ctx
        self.bundle = bundle
        self.sessions = Sessions(hooks)

    def get_request(self):
        sock, addr = super().get_request()
        ctx = self.untrusted_ctx if self.hooks.get("untrusted_certificate") else self.trusted_ctx
        return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        # Clients that drop the connection or refuse the certificate are normal here.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ssl.SSLError, ConnectionError, socket.timeout, OSError)):
            return
        super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KxSimVC/1.0"
    sys_version = ""
    timeout = 120

    def setup(self):
        self.request.settimeout(self.timeout)
        # Headers and body leave in separate writes; without this, Nagle's
        # algorithm and the client's delayed acknowledgement add ~40 ms to
        # every answer on a kept-alive connection.
        try:
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self.tls_ok = True
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.tls_ok = False
        super().setup()

    def handle(self):
        if self.tls_ok:
            super().handle()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):
        pass  # every request goes to the journal instead

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = lambda self: self._dispatch()

    # ----- request plumbing -------------------------------------------------

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        if not length.strip().isdigit():
            raise ValueError("bad Content-Length")
        return self.rfile.read(int(length))

    def _send(self, answer, generation, trickle_ms=None):
        if answer.raw is not None:
            data = answer.raw
        elif answer.value is None and answer.status == 204:
            data = None
        else:
            value = answer.value
            if generation == "rest" and answer.status < 300:
                value = {"value": value}
            data = json.dumps(value).encode()
        self.send_response(answer.status)
        if answer.location is not None:
            self.send_header("Location", answer.location)
        if data is not None:
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and trickle_ms:
            # A server that is slow but never silent: every byte arrives
            # well within a low-speed limit, the whole takes len(data) * trickle_ms.
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                time.sleep(trickle_ms / 1000.0)
        elif data:
            self.wfile.write(data)

    def _reset(self):
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        socket.socket.close(self.request)

    def _dispatch(self):
        server = self.server
        server.hooks.begin()
        url = urlsplit(self.path)
        path, query = unquote(url.path), url.query
        body, status, recorded = b"", None, False

        def record(final_status):
            # The journal line is written, and the request leaves the count of
            # requests in flight, before the answer leaves: a client that has
            # its answer always finds the request recorded and finished.
            nonlocal recorded, status
            status = final_status
            server.hooks.record(self.command, path, query, dict(self.headers.items()), body, status)
            server.hooks.end()
            recorded = True

        generation = "api" if path.startswith("/api/") else "rest" if path.startswith("/rest/") else "sim"
        try:
            try:
                body = self._read_body()
            except ValueError:
                self.close_connection = True
                answer = Answer(400, error_body(generation, "INVALID_REQUEST", "Malformed request body"))
                record(answer.status)
                self._send(answer, generation)
                return
            fault = server.hooks.fault_for(self.command, path)
            if fault and fault.get("latency_ms"):
                time.sleep(fault["latency_ms"] / 1000.0)
            if fault and fault.get("reset"):
                record("reset")
                self._reset()
                return
            if fault and fault.get("status"):
                code = fault["status"]
                if "body" in fault or "location" in fault:
                    answer = Answer(code, raw=str(fault.get("body", "")).encode(), location=fault.get("location"))
                else:
                    answer = Answer(code, error_body(generation, _STATUS_ERROR_TYPES.get(code, "ERROR"),
                                                     "Injected failure"))
            else:
                answer = self._route(path, query, body, generation)
            record(answer.status)
            self._send(answer, generation, fault.get("trickle_ms") if fault else None)
        finally:
            if not recorded:
                server.hooks.record(self.command, path, query, dict(self.headers.items()), body, status)
                server.hooks.end()

    def _route(self, path, query, body, generation):
        try:
            params = {}
            for name, value in parse_qsl(query, keep_blank_values=True):
                params.setdefault(name, []).append(value)
            for method, pattern, func, needs_session in ROUTES:
                m = pattern.fullmatch(path)
                if m and method == self.command:
                    if needs_session:
                        self.server.sessions.check(self.headers.get("vmware-api-session-id"))
                    with self.server.world.lock:
                        return func(self, m, params, body)
            for method, pattern, _, _ in ROUTES:
                if pattern.fullmatch(path):
                    raise ApiError(404, "OPERATION_NOT_FOUND",
                                   "Operation %s %s is not supported" % (self.command, path))
            raise ApiError(404, "NOT_FOUND", "No resource at %s" % path)
        except ApiError as e:
            return Answer(e.status, error_body(generation, e.error_type, e.message))
        except Exception:  # a fault of the simulator itself: answer, and show it
            traceback.print_exc()
            return Answer(500, error_body(generation, "ERROR", "Internal error of the simulator"))

    # ----- helpers of the handlers --------------------------------------------

    def basic_user(self):
        auth = self.headers.get("Authorization") or ""
        if auth[:6].lower() == "basic ":
            try:
                user, _, password = base64.b64decode(auth[6:].strip(), validate=True) \
                    .decode("utf-8").partition(":")
            except (binascii.Error, UnicodeDecodeError):
                user = password = None
            users = self.server.world.users
            if user in users and users[user] == password:
                return user
        raise ApiError(401, "UNAUTHENTICATED", "Authentication required.")

    def json_body(self, body, required=True):
        if not body.strip():
            if required:
                raise ApiError(400, "INVALID_ARGUMENT", "A request body is required")
            return None
        try:
            return json.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as e:
            raise ApiError(400, "INVALID_ARGUMENT", "Unable to parse the request body: %s" % e)

    def vm(self, ident):
        vm = self.server.world.vms.get(ident)
        if vm is None:
            raise ApiError(404, "NOT_FOUND", "Virtual machine with identifier '%s' does not exist." % ident)
        return vm


def _only_action(params, allowed):
    action = params.get("action", [None])
    if set(params) != {"action"} or len(action) != 1 or action[0] not in allowed:
        raise ApiError(404, "OPERATION_NOT_FOUND", "Unknown or missing action")
    return action[0]


def _no_params(params):
    if params:
        raise ApiError(400, "INVALID_ARGUMENT", "Unexpected parameter '%s'" % sorted(params)[0])


# ----- vSphere handlers ---------------------------------------------------------

def login(h, m, params, body):
    user = h.basic_user()
    return Answer(201, h.server.sessions.open(user))


def logout(h, m, params, body):
    h.server.sessions.close(h.headers.get("vmware-api-session-id"))
    return Answer(204)


def appliance_version(h, m, params, body):
    _no_params(params)
    out = dict(APPLIANCE_DEFAULTS)
    out.update(h.server.world.appliance)
    return Answer(200, out)


def cert_bundle(h, m, params, body):
    replacement = h.server.hooks.get("certificate_bundle")
    if replacement:
        with open(replacement, "rb") as f:
            return Answer(200, raw=f.read(), content_type="application/zip")
    return Answer(200, raw=h.server.bundle, content_type="application/zip")


def list_api(h, m, params, body):
    return Answer(200, h.server.world.list_objects(m.group(1), params))


def list_rest(h, m, params, body):
    filters = {}
    for name, values in params.items():
        if not name.startswith("filter."):
            raise ApiError(400, "INVALID_ARGUMENT", "Unexpected parameter '%s'" % name)
        filters[name[len("filter."):]] = values
    return Answer(200, h.server.world.list_objects(m.group(1), filters))


def datastore_rest(h, m, params, body):
    _no_params(params)
    return Answer(200, h.server.world.datastore_info(m.group(1)))


def vm_create(h, m, params, body):
    _no_params(params)
    world = h.server.world
    vm = create_machine(world, h.json_body(body))
    world.vms[vm.id] = vm
    return Answer(201, vm.id)


def vm_get(h, m, params, body):
    _no_params(params)
    return Answer(200, h.vm(m.group(1)).full_info())


def vm_delete(h, m, params, body):
    _no_params(params)
    world = h.server.world
    vm = h.vm(m.group(1))
    if vm.power_state() == "POWERED_ON":
        raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "The virtual machine is powered on")
    dirs = set()
    for path in vm.disk_paths():
        if os.path.exists(path):
            os.unlink(path)
        dirs.add(os.path.dirname(path))
    for d in dirs:
        try:
            os.rmdir(d)
        except OSError:
            pass
    del world.vms[vm.id]
    return Answer(204)


def power_get(h, m, params, body):
    _no_params(params)
    state = h.vm(m.group(1)).poll_power()
    out = {"state": state}
    if state == "POWERED_OFF":
        out["clean_power_off"] = True
    return Answer(200, out)


def power_action(h, m, params, body):
    action = _only_action(params, ("start", "stop", "reset", "suspend"))
    h.vm(m.group(1)).power_action(action)
    return Answer(204)


def guest_operations(h, m, params, body):
    _no_params(params)
    return Answer(200, h.vm(m.group(1)).guest_operations_info())


def tools_get(h, m, params, body):
    _no_params(params)
    return Answer(200, h.vm(m.group(1)).tools_info())


def guest_power(h, m, params, body):
    _only_action(params, ("shutdown",))
    h.vm(m.group(1)).guest_shutdown()
    return Answer(204)


def process_create(h, m, params, body):
    _only_action(params, ("create",))
    vm = h.vm(m.group(1))
    return Answer(201, vm.create_process(h.json_body(body)))


def process_get(h, m, params, body):
    _only_action(params, ("get",))
    vm = h.vm(m.group(1))
    if not re.fullmatch(r"[0-9]+", m.group(2)):
        raise ApiError(400, "INVALID_ARGUMENT", "Process identifier must be an integer")
    return Answer(200, vm.process_info(int(m.group(2)), h.json_body(body)))


def disks_list(h, m, params, body):
    _no_params(params)
    return Answer(200, h.vm(m.group(1)).disk_summaries())


def disk_create(h, m, params, body):
    _no_params(params)
    vm = h.vm(m.group(1))
    return Answer(201, vm.add_disk(h.json_body(body)))


def disk_delete(h, m, params, body):
    _no_params(params)
    h.vm(m.group(1)).remove_disk(m.group(2))
    return Answer(204)


# ----- simulator endpoints -------------------------------------------------------------

def _sim_vm(h, ident):
    h.basic_user()
    return h.vm(ident)


def snapshot_create(h, m, params, body):
    vm = _sim_vm(h, m.group(1))
    spec = h.json_body(body)
    if not isinstance(spec, dict) or not isinstance(spec.get("name"), str):
        raise ApiError(400, "INVALID_ARGUMENT", "A snapshot needs a name")
    world = h.server.world
    snap = {"snapshot": "snapshot-%d" % world.next_snapshot, "name": spec["name"]}
    world.next_snapshot += 1
    vm.snapshots.append(snap)
    return Answer(201, {"snapshot": snap["snapshot"]})


def snapshot_list(h, m, params, body):
    return Answer(200, list(_sim_vm(h, m.group(1)).snapshots))


def snapshot_delete(h, m, params, body):
    vm = _sim_vm(h, m.group(1))
    for snap in vm.snapshots:
        if snap["snapshot"] == m.group(2):
            vm.snapshots.remove(snap)
            return Answer(204)
    raise ApiError(404, "NOT_FOUND", "Snapshot %s not found" % m.group(2))


def sim_state(h, m, params, body):
    h.basic_user()
    world = h.server.world
    return Answer(200, {"sessions": h.server.sessions.counters(),
                        "requests": h.server.hooks.counters(),
                        "snapshots": {vm.id: list(vm.snapshots) for vm in world.vms.values()
                                      if vm.snapshots},
                        "vms": {vm.id: {"name": vm.info["name"], "power_state": vm.state}
                                for vm in world.vms.values()}})


def sim_requests(h, m, params, body):
    h.basic_user()
    return Answer(200, h.server.hooks.log())


def sim_hooks_get(h, m, params, body):
    h.basic_user()
    return Answer(200, h.server.hooks.snapshot())


def sim_hooks_put(h, m, params, body):
    h.basic_user()
    settings = h.json_body(body)
    if not isinstance(settings, dict):
        raise ApiError(400, "INVALID_ARGUMENT", "Hooks are a JSON object")
    try:
        h.server.hooks.update(settings)
    except (ValueError, re.error) as e:
        raise ApiError(400, "INVALID_ARGUMENT", str(e))
    return Answer(200, h.server.hooks.snapshot())


_ID = r"([^/]+)"
ROUTES = [(method, re.compile(pattern), func, session) for method, pattern, func, session in [
    ("POST", r"/api/session", login, False),
    ("DELETE", r"/api/session", logout, False),
    ("GET", r"/api/appliance/system/version", appliance_version, True),
    ("GET", r"/certs/download\.zip", cert_bundle, False),
    ("GET", r"/api/vcenter/(%s)" % LIST_KINDS, list_api, True),
    ("GET", r"/rest/vcenter/(%s)" % LIST_KINDS, list_rest, True),
    ("GET", r"/rest/vcenter/datastore/" + _ID, datastore_rest, True),
    ("POST", r"/api/vcenter/vm", vm_create, True),
    ("GET", r"/api/vcenter/vm/" + _ID, vm_get, True),
    ("DELETE", r"/api/vcenter/vm/" + _ID, vm_delete, True),
    ("GET", r"/api/vcenter/vm/%s/power" % _ID, power_get, True),
    ("POST", r"/api/vcenter/vm/%s/power" % _ID, power_action, True),
    ("GET", r"/api/vcenter/vm/%s/guest/operations" % _ID, guest_operations, True),
    ("GET", r"/api/vcenter/vm/%s/tools" % _ID, tools_get, True),
    ("POST", r"/api/vcenter/vm/%s/guest/power" % _ID, guest_power, True),
    ("POST", r"/api/vcenter/vm/%s/guest/processes" % _ID, process_create, True),
    ("POST", r"/api/vcenter/vm/%s/guest/processes/%s" % (_ID, _ID), process_get, True),
    ("GET", r"/api/vcenter/vm/%s/hardware/disk" % _ID, disks_list, True),
    ("POST", r"/api/vcenter/vm/%s/hardware/disk" % _ID, disk_create, True),
    ("DELETE", r"/api/vcenter/vm/%s/hardware/disk/%s" % (_ID, _ID), disk_delete, True),
    ("POST", r"/_sim/vm/%s/snapshots" % _ID, snapshot_create, False),
    ("GET", r"/_sim/vm/%s/snapshots" % _ID, snapshot_list, False),
    ("DELETE", r"/_sim/vm/%s/snapshots/%s" % (_ID, _ID), snapshot_delete, False),
    ("GET", r"/_sim/state", sim_state, False),
    ("GET", r"/_sim/requests", sim_requests, False),
    ("GET", r"/_sim/hooks", sim_hooks_get, False),
    ("PUT", r"/_sim/hooks", sim_hooks_put, False),
]]
