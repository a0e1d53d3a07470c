"""Inventory listings: filter semantics in both API generations, and their errors."""

import unittest
from urllib.parse import quote

from simtest import SimTestCase

ID_KEYS = {"vm": "vm", "folder": "folder", "resource-pool": "resource_pool", "host": "host",
           "cluster": "cluster", "network": "network", "datastore": "datastore",
           "datacenter": "datacenter"}
DC1_VMS = ["vm-101", "vm-102", "vm-103", "vm-104", "vm-1001"]
VCLS = "vCLS-2f8a1b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b"

# kind, query in the /api form, identifiers expected in world order
FILTER_CASES = [
    ("vm", "", DC1_VMS + ["vm-201"]),
    ("vm", "folders=group-v101", ["vm-102", "vm-103"]),              # direct parent only
    ("vm", "folders=group-v4", ["vm-104"]),
    ("vm", "datacenters=datacenter-3", DC1_VMS),                     # recursive
    ("vm", "resource_pools=resgroup-9", ["vm-103", "vm-1001"]),      # direct parent only
    ("vm", "resource_pools=resgroup-31", ["vm-102"]),
    ("vm", "names=web-01", ["vm-101"]),
    ("vm", "names=web", []),                                         # exact names
    ("vm", "names=WEB-01", []),
    ("vm", "names=web-01&names=test-01", ["vm-101", "vm-201"]),      # OR within a filter
    ("vm", "folders=group-v101&power_states=POWERED_ON", ["vm-103"]),  # AND across filters
    ("vm", "power_states=POWERED_ON&folders=group-v101", ["vm-103"]),  # any order
    ("vm", "datacenters=datacenter-3&folders=group-v102&resource_pools=resgroup-30", ["vm-101"]),
    ("vm", "datacenters=datacenter-50&folders=group-v102", []),
    ("vm", "vms=vm-201&vms=vm-101", ["vm-101", "vm-201"]),
    ("vm", "hosts=host-20", ["vm-104"]),
    ("vm", "clusters=domain-c8", ["vm-101", "vm-102", "vm-103", "vm-1001"]),
    ("vm", "names=" + quote(VCLS), ["vm-1001"]),
    ("vm", "datacenters=", []),
    ("folder", "type=VIRTUAL_MACHINE&datacenters=datacenter-50", ["group-v52", "group-v53"]),
    ("folder", "parent_folders=group-v4", ["group-v1010", "group-v101", "group-v103"]),
    ("folder", "datacenters=datacenter-3&type=HOST", ["group-h5"]),
    ("resource-pool", "clusters=domain-c8",
     ["resgroup-9", "resgroup-30", "resgroup-31", "resgroup-32"]),
    ("resource-pool", "hosts=host-12",                               # a host in a cluster
     ["resgroup-9", "resgroup-30", "resgroup-31", "resgroup-32"]),
    ("resource-pool", "datacenters=datacenter-3&hosts=host-20", ["resgroup-21"]),
    ("resource-pool", "datacenters=datacenter-50", ["resgroup-60", "resgroup-56"]),
    ("resource-pool", "parent_resource_pools=resgroup-9", ["resgroup-30", "resgroup-31"]),
    ("host", "datacenters=datacenter-3&standalone=true", ["host-20", "host-21"]),
    ("host", "datacenters=datacenter-3&clusters=domain-c8&standalone=false", ["host-12", "host-13"]),
    ("host", "connection_states=CONNECTED", ["host-12", "host-20", "host-60"]),
    ("host", "folders=group-h5", ["host-20", "host-21"]),
    ("cluster", "datacenters=datacenter-50", ["domain-c55"]),
    ("cluster", "names=Cluster-A&names=Lab", ["domain-c8"]),
    ("cluster", "datacenters=datacenter-3", ["domain-c8"]),
    ("network", "types=DISTRIBUTED_PORTGROUP&types=OPAQUE_NETWORK", ["dvportgroup-40", "network-o70"]),
    ("network", "names=VM%20Network", ["network-15"]),
    ("network", "datacenters=datacenter-50", ["network-62"]),
    ("datastore", "datacenters=datacenter-3",
     ["datastore-14", "datastore-16", "datastore-17", "datastore-18"]),
    ("datastore", "types=NFS", ["datastore-16"]),
    ("datacenter", "names=Lab", ["datacenter-50"]),
]


def rest_query(query):
    return "&".join("filter." + part for part in query.split("&")) if query else ""


class FilterTest(SimTestCase):

    def test_filter_table_in_both_generations(self):
        for kind, query, expected in FILTER_CASES:
            key = ID_KEYS[kind]
            with self.subTest(kind=kind, query=query, generation="api"):
                status, body = self.get("/api/vcenter/%s?%s" % (kind, query))
                self.assertEqual(200, status, body)
                self.assertEqual(expected, [o[key] for o in body])
            with self.subTest(kind=kind, query=query, generation="rest"):
                status, body = self.get("/rest/vcenter/%s?%s" % (kind, rest_query(query)))
                self.assertEqual(200, status, body)
                self.assertEqual(["value"], list(body))
                self.assertEqual(expected, [o[key] for o in body["value"]])

    def test_summaries_carry_what_the_client_reads(self):
        _, vms = self.get("/api/vcenter/vm?vms=vm-1001&vms=vm-101")
        self.assertEqual([{"vm": "vm-101", "name": "web-01", "power_state": "POWERED_ON",
                           "cpu_count": 2, "memory_size_MiB": 2048},
                          {"vm": "vm-1001", "name": VCLS, "power_state": "POWERED_ON",
                           "cpu_count": 1, "memory_size_MiB": 128}], vms)
        _, hosts = self.get("/rest/vcenter/host?filter.hosts=host-21")
        self.assertEqual({"host": "host-21", "name": "esx-04.lab.local",
                          "connection_state": "DISCONNECTED"}, hosts["value"][0])
        _, ds = self.get("/rest/vcenter/datastore/datastore-17")
        self.assertIs(False, ds["value"]["accessible"])
        _, clusters = self.get("/api/vcenter/cluster")
        self.assertEqual([{"cluster": "domain-c8", "name": "Cluster-A", "ha_enabled": True, "drs_enabled": True},
                          {"cluster": "domain-c55", "name": "Lab-Cluster", "ha_enabled": False,
                           "drs_enabled": False}], clusters)

    def test_bad_queries_are_refused_in_the_generation_form(self):
        cases = [
            ("/api/vcenter/vm?filter.names=web-01", "api"),          # /rest parameter on /api
            ("/rest/vcenter/vm?names=web-01", "rest"),               # /api parameter on /rest
            ("/api/vcenter/vm?power_states=RUNNING", "api"),
            ("/api/vcenter/host?standalone=maybe", "api"),
            ("/rest/vcenter/folder?filter.type=HOST&filter.type=NETWORK", "rest"),
            ("/api/vcenter/datastore?colour=blue", "api"),
        ]
        for path, generation in cases:
            with self.subTest(path=path):
                status, body = self.get(path)
                self.assertEqual(400, status)
                if generation == "api":
                    self.assertEqual("INVALID_ARGUMENT", body["error_type"])
                    self.assertTrue(body["messages"][0]["default_message"])
                else:
                    self.assertEqual("com.vmware.vapi.std.errors.invalid_argument", body["type"])
                    self.assertTrue(body["value"]["messages"])

    def test_errors_of_each_generation(self):
        status, body = self.get("/rest/vcenter/datastore/datastore-404")
        self.assertEqual(404, status)
        self.assertEqual("com.vmware.vapi.std.errors.not_found", body["type"])
        status, body = self.get("/api/vcenter/vm/vm-404")
        self.assertEqual((404, "NOT_FOUND"), (status, body["error_type"]))
        status, body = self.get("/rest/vcenter/vm", token="f" * 32)
        self.assertEqual(401, status)
        self.assertEqual("com.vmware.vapi.std.errors.unauthenticated", body["type"])
        status, body = self.get("/api/vcenter/nothing")
        self.assertEqual((404, "NOT_FOUND"), (status, body["error_type"]))

    def test_path_pieces_are_percent_decoded(self):
        status, body = self.get("/api/vcenter/vm/vm%2D101/power")
        self.assertEqual((200, "POWERED_ON"), (status, body["state"]))


if __name__ == "__main__":
    unittest.main()
