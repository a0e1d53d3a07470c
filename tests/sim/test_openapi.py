"""Every answer on the module's paths conforms to the published OpenAPI description."""

import json
import os
import unittest
from urllib.parse import parse_qsl, urlsplit

import simtest
from openapi import Api, Validator, spec_dir
from simtest import GUEST, Simulator, create_body


# Every request that the module sends, by the operation of the description it falls on.
MODULE_OPERATIONS = {
    ("POST", "/api/session"), ("DELETE", "/api/session"),
    ("GET", "/api/appliance/system/version"),
    ("GET", "/api/vcenter/datacenter"), ("GET", "/api/vcenter/datastore"), ("GET", "/api/vcenter/host"),
    ("GET", "/api/vcenter/cluster"), ("GET", "/api/vcenter/network"),
    ("GET", "/api/vcenter/vm"), ("POST", "/api/vcenter/vm"),
    ("GET", "/api/vcenter/vm/{vm}"), ("DELETE", "/api/vcenter/vm/{vm}"),
    ("GET", "/api/vcenter/vm/{vm}/power"),
    ("POST", "/api/vcenter/vm/{vm}/power?action=start"), ("POST", "/api/vcenter/vm/{vm}/power?action=stop"),
    ("POST", "/api/vcenter/vm/{vm}/power?action=reset"), ("POST", "/api/vcenter/vm/{vm}/power?action=suspend"),
    ("GET", "/api/vcenter/vm/{vm}/guest/operations"), ("GET", "/api/vcenter/vm/{vm}/tools"),
    ("POST", "/api/vcenter/vm/{vm}/guest/power?action=shutdown"),
    ("POST", "/api/vcenter/vm/{vm}/guest/processes?action=create"),
    ("POST", "/api/vcenter/vm/{vm}/guest/processes/{pid}?action=get"),
    ("GET", "/api/vcenter/vm/{vm}/hardware/disk"), ("POST", "/api/vcenter/vm/{vm}/hardware/disk"),
    ("DELETE", "/api/vcenter/vm/{vm}/hardware/disk/{disk}"),
    ("GET", "/rest/vcenter/datacenter"), ("GET", "/rest/vcenter/folder"), ("GET", "/rest/vcenter/resource-pool"),
    ("GET", "/rest/vcenter/host"), ("GET", "/rest/vcenter/cluster"), ("GET", "/rest/vcenter/network"),
    ("GET", "/rest/vcenter/datastore"), ("GET", "/rest/vcenter/vm"),
    ("GET", "/rest/vcenter/datastore/{datastore}"),
}


class ValidatorTest(unittest.TestCase):
    """The validator itself must catch the faults it is there to catch."""

    DEFS = {
        "Info": {"type": "object", "required": ["name", "state"],
                 "properties": {"name": {"type": "string"},
                                "state": {"$ref": "#/definitions/State"},
                                "count": {"type": "integer", "format": "int64"},
                                "when": {"type": "string", "format": "date-time"},
                                "disks": {"type": "object",
                                          "additionalProperties": {"$ref": "#/definitions/Disk"}},
                                "tags": {"type": "array", "uniqueItems": True,
                                         "items": {"type": "string"}},
                                "data": {"type": "object"}}},
        "State": {"type": "string", "enum": ["ON", "OFF"]},
        "Disk": {"type": "object", "required": ["capacity"],
                 "properties": {"capacity": {"type": "integer"}}},
    }

    def test_cases(self):
        v = Validator(self.DEFS)
        ref = {"$ref": "#/definitions/Info"}
        good = {"name": "a", "state": "ON", "count": 3, "when": "2026-01-01T00:00:00.000Z",
                "disks": {"2000": {"capacity": 1}}, "tags": ["x"], "data": {"any": [1]}}
        self.assertEqual([], v.errors(ref, good))
        cases = [
            ({"state": "ON"}, "missing required member 'name'"),
            (dict(good, state="UNKNOWN"), "is not one of"),
            (dict(good, name=5), "expected string"),
            (dict(good, count=True), "expected integer"),
            (dict(good, count=1 << 63), "does not fit int64"),
            (dict(good, when="yesterday"), "is not a date-time"),
            (dict(good, disks={"2000": {}}), "$.disks.2000: missing required member 'capacity'"),
            (dict(good, tags=["x", "x"]), "not unique"),
            (dict(good, memory_size_MB=1), "$.memory_size_MB: member not in the schema"),
            ([good], "expected object"),
        ]
        for value, expected in cases:
            with self.subTest(expected=expected):
                errors = v.errors(ref, value)
                self.assertTrue(any(expected in e for e in errors), errors)


def api_error(error_type):
    return {"error_type": error_type,
            "messages": [{"id": "x", "default_message": "m", "args": []}]}


def rest_error(name):
    return {"type": "com.vmware.vapi.std.errors." + name,
            "value": {"messages": [{"id": "x", "default_message": "m", "args": []}]}}


class NeedsDescription(unittest.TestCase):
    """A test held to the published description.

    Without the description the test is skipped, with a reason that CTest
    reports as a skip; when KX_REQUIRE_API_SPEC is set (CI, which always
    has the description) a missing description fails it instead.
    """

    def setUp(self):
        if os.path.isdir(spec_dir()):
            return
        if os.environ.get("KX_REQUIRE_API_SPEC"):
            self.fail("KX_REQUIRE_API_SPEC is set and there is no OpenAPI description at %s" % spec_dir())
        self.skipTest("OpenAPI description not found at %s" % spec_dir())


class DescriptionTest(NeedsDescription):
    """Answers of the module's operations, held to the real description: wrong ones fail."""

    def test_wrong_answers_fail_and_right_ones_pass(self):
        api = Api()
        info = {"name": "ds", "type": "VMFS", "accessible": True, "multiple_host_access": True,
                "thin_provisioning_supported": True}
        create = [("action", "create")]
        # method, path, query, status, body (None: no body), what the problem says ("" when none)
        cases = [
            ("GET", "/api/vcenter/vm/vm-1/power", [], 200, {"state": "POWERED_ON"}, ""),
            ("GET", "/api/vcenter/vm/vm-1/power", [], 200, {"state": "RUNNING"}, "is not one of"),
            ("GET", "/api/vcenter/vm", [], 200, [{"vm": "vm-1", "name": "a"}], "'power_state'"),
            ("GET", "/rest/vcenter/datastore/ds-1", [], 200, {"value": info}, ""),
            ("GET", "/rest/vcenter/datastore/ds-1", [], 200, info, "missing required member 'value'"),
            ("POST", "/api/vcenter/vm", [], 201, {"vm": "vm-1"}, "expected string"),
            ("POST", "/api/vcenter/vm", [], 200, "vm-1", "status 200 is not declared"),
            ("POST", "/api/vcenter/vm/vm-1/guest/processes", create, 201, "12", "expected integer"),
            ("DELETE", "/api/session", [], 204, None, ""),
            ("DELETE", "/api/session", [], 204, "", "has no body"),
            ("GET", "/api/vcenter/vm/vm-1/snapshots", [], 200, [], "no operation"),
            ("GET", "/api/vcenter/vm/vm-1", [], 404, api_error("NOT_FOUND"), ""),
            ("GET", "/api/vcenter/vm/vm-1", [], 404, api_error("ALREADY_EXISTS"), "goes with status"),
            ("GET", "/api/vcenter/vm/vm-1", [], 404, {"messages": []}, "without error_type"),
            ("GET", "/api/vcenter/vm/vm-1", [], 404, rest_error("not_found"), "missing required member"),
            ("GET", "/rest/vcenter/datastore/ds-1", [], 404, rest_error("not_found"), ""),
            ("GET", "/rest/vcenter/datastore/ds-1", [], 404, rest_error("unauthenticated"), "goes with status"),
            ("GET", "/rest/vcenter/vm", [], 401, api_error("UNAUTHENTICATED"), "not in the schema"),
        ]
        for method, path, query, status, body, expected in cases:
            with self.subTest(method=method, path=path, status=status, expected=expected):
                data = b"" if body is None else json.dumps(body).encode()
                problems = api.check(method, path, query, status, data)
                if expected:
                    self.assertTrue(any(expected in p for p in problems), problems)
                else:
                    self.assertEqual([], problems)


class Recorder(Simulator):
    """A simulator client that keeps every request and answer for validation."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def raw(self, method, path, body=None, headers=None, conn=None):
        status, hdrs, data = super().raw(method, path, body, headers, conn)
        url = urlsplit(path)
        self.seen.append((method, url.path, parse_qsl(url.query, keep_blank_values=True),
                          status, data))
        return status, hdrs, data


class ConformanceTest(NeedsDescription):

    def test_every_answer_of_a_full_session_conforms(self):
        api = Api()
        sim = Recorder(simtest.world(power_polls=0))
        sim.start()
        self.addCleanup(sim.cleanup)
        self.drive(sim)
        problems = []
        routes = set()
        for method, path, query, status, data in sim.seen:
            if path.startswith("/_sim/") or path == "/certs/download.zip":
                continue
            routes.add((method, api.operation(method, path, query)[0]
                        if api.operation(method, path, query) else path, status))
            problems += api.check(method, path, query, status, data)
        self.assertEqual([], problems)
        # The scenario really reached every operation the module uses, with its errors.
        reached = {(m, t) for m, t, _ in routes}
        self.assertEqual([], sorted(MODULE_OPERATIONS - reached))
        statuses = {s for _, _, s in routes}
        self.assertTrue({200, 201, 204, 400, 401, 404, 503} <= statuses, statuses)

    def drive(self, sim):
        c = sim.call
        self.assertEqual(401, c("POST", "/api/session", auth=("administrator@vsphere.local", "bad"))[0])
        t = sim.login()
        c("GET", "/api/appliance/system/version", token=t)
        c("GET", "/api/appliance/system/version", token="0" * 32)
        for kind in ("datacenter", "folder", "resource-pool", "host", "cluster", "network",
                     "datastore", "vm"):
            c("GET", "/api/vcenter/" + kind, token=t)
            c("GET", "/rest/vcenter/" + kind, token=t)
            c("GET", "/rest/vcenter/%s?filter.datacenters=datacenter-3" % kind, token=t)
        c("GET", "/api/vcenter/vm?datacenters=datacenter-3&folders=group-v102&resource_pools=resgroup-30", token=t)
        c("GET", "/api/vcenter/vm?power_states=BROKEN", token=t)
        c("GET", "/api/vcenter/datastore?types=TAPE", token=t)
        c("GET", "/api/vcenter/host?connection_states=GONE", token=t)
        c("GET", "/rest/vcenter/vm?filter.vms=vm-101", token=t)
        c("GET", "/rest/vcenter/vm?filter.folders=group-v103&filter.names=web-01", token=t)
        c("GET", "/rest/vcenter/host?filter.datacenters=datacenter-3&filter.standalone=false", token=t)
        c("GET", "/rest/vcenter/host?filter.standalone=maybe", token=t)
        c("GET", "/rest/vcenter/resource-pool?filter.hosts=host-12", token=t)
        c("GET", "/api/vcenter/vm", token="0" * 32)
        c("GET", "/rest/vcenter/vm", token="0" * 32)
        for ds in ("datastore-14", "datastore-17", "datastore-404"):
            c("GET", "/rest/vcenter/datastore/" + ds, token=t)
        for vm in list(sim.sim("GET", "/state")[1]["vms"]) + ["vm-404"]:
            for suffix in ("", "/power", "/guest/operations", "/tools", "/hardware/disk"):
                c("GET", "/api/vcenter/vm/%s%s" % (vm, suffix), token=t)
        # power
        c("POST", "/api/vcenter/vm/vm-102/power?action=stop", token=t)       # already off: 400
        c("POST", "/api/vcenter/vm/vm-102/power?action=suspend", token=t)    # off: 400
        c("POST", "/api/vcenter/vm/vm-102/power?action=start", token=t)
        c("POST", "/api/vcenter/vm/vm-102/power?action=reset", token=t)
        c("POST", "/api/vcenter/vm/vm-102/power?action=suspend", token=t)
        c("POST", "/api/vcenter/vm/vm-102/power?action=stop", token=t)
        c("POST", "/api/vcenter/vm/vm-404/power?action=start", token=t)
        # guest operations
        creds = {"credentials": GUEST}
        run = dict(creds, spec={"path": "/usr/local/bin/flush-db", "arguments": "", "working_directory": "/usr/local/bin"})
        _, pid = c("POST", "/api/vcenter/vm/vm-101/guest/processes?action=create", run, token=t)
        c("POST", "/api/vcenter/vm/vm-101/guest/processes/%d?action=get" % pid, creds, token=t)
        _, quick = c("POST", "/api/vcenter/vm/vm-101/guest/processes?action=create",
                     dict(creds, spec={"path": "/usr/bin/test", "arguments": "-f /etc/hostname"}), token=t)
        c("POST", "/api/vcenter/vm/vm-101/guest/processes/%d?action=get" % quick, creds, token=t)
        bad = {"credentials": dict(GUEST, password="wrong")}
        c("POST", "/api/vcenter/vm/vm-101/guest/processes?action=create", dict(bad, spec=run["spec"]), token=t)
        c("POST", "/api/vcenter/vm/vm-101/guest/processes/%d?action=get" % pid, bad, token=t)
        c("POST", "/api/vcenter/vm/vm-101/guest/processes/99999?action=get", creds, token=t)
        c("POST", "/api/vcenter/vm/vm-101/guest/processes?action=create",
          dict(creds, spec={"path": "/no/such/program"}), token=t)
        c("POST", "/api/vcenter/vm/vm-101/guest/processes?action=create", "{not json", token=t)
        c("POST", "/api/vcenter/vm/vm-103/guest/processes?action=create", run, token=t)   # tools off: 503
        c("POST", "/api/vcenter/vm/vm-404/guest/processes?action=create", run, token=t)
        c("POST", "/api/vcenter/vm/vm-103/guest/power?action=shutdown", token=t)          # 503
        # machines and disks
        _, new = c("POST", "/api/vcenter/vm", create_body(), token=t)
        c("GET", "/api/vcenter/vm/" + new, token=t)
        c("POST", "/api/vcenter/vm", create_body(), token=t)                              # duplicate: 400
        c("POST", "/api/vcenter/vm", create_body(name="x", folder="group-v999"), token=t)  # 404
        c("POST", "/api/vcenter/vm", create_body(name="x", datastore="datastore-17"), token=t)  # inaccessible
        c("POST", "/api/vcenter/vm", create_body(name="x", placement={
            "folder": "group-v103", "datastore": "datastore-14", "host": "host-13"}), token=t)   # not responding
        _, disk = c("POST", "/api/vcenter/vm/%s/hardware/disk" % new,
                    {"new_vmdk": {"capacity": 1048576, "name": "extra"}, "type": "SATA"}, token=t)
        c("GET", "/api/vcenter/vm/%s/hardware/disk" % new, token=t)
        c("DELETE", "/api/vcenter/vm/%s/hardware/disk/%s" % (new, disk), token=t)
        c("DELETE", "/api/vcenter/vm/%s/hardware/disk/9999" % new, token=t)
        c("DELETE", "/api/vcenter/vm/vm-101", token=t)                                    # running: 400
        c("DELETE", "/api/vcenter/vm/" + new, token=t)
        c("DELETE", "/api/vcenter/vm/" + new, token=t)                                    # 404
        c("POST", "/api/vcenter/vm/vm-101/guest/power?action=shutdown", token=t)
        c("DELETE", "/api/session", token=t)
        c("DELETE", "/api/session", token=t)                                              # 401


if __name__ == "__main__":
    unittest.main()
