"""Creating, reading and deleting machines and disks; the disks are flat files."""

import copy
import os
import unittest

import simtest
from simtest import SimTestCase, Simulator, create_body

MiB = 1024 * 1024


def tree(root):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files)


class CreateTest(SimTestCase):

    def test_create_then_get_returns_the_requested_hardware(self):
        status, vm = self.post("/api/vcenter/vm", create_body(name="db-restored"))
        self.assertEqual(201, status, vm)
        self.assertIsInstance(vm, str)
        status, info = self.get("/api/vcenter/vm/" + vm)
        self.assertEqual(200, status)
        self.assertEqual(("db-restored", "RHEL_8_64", "POWERED_OFF", "VMX_19"),
                         (info["name"], info["guest_OS"], info["power_state"],
                          info["hardware"]["version"]))
        self.assertEqual({"count": 4, "cores_per_socket": 2, "hot_add_enabled": False,
                          "hot_remove_enabled": False}, info["cpu"])
        self.assertEqual({"size_MiB": 8192, "hot_add_enabled": False}, info["memory"])
        self.assertEqual({"type": "EFI", "delay": 0, "efi_legacy_boot": False, "network_protocol": "IPV4",
                          "enter_setup_mode": False, "retry": False, "retry_delay": 10000}, info["boot"])
        self.assertEqual([{"type": "DISK"}], info["boot_devices"])
        # Disks keep the request's order, addresses and capacities, and get the
        # keys of the machine they were saved from, so that a restore finds its images.
        disks = info["disks"]
        self.assertEqual(["16000", "32000", "3000"], list(disks))
        _, original = self.get("/api/vcenter/vm/vm-102")
        self.assertEqual(sorted(original["disks"]), sorted(disks))
        self.assertEqual(({"bus": 0, "unit": 0}, {"bus": 0, "unit": 0}, {"primary": True, "master": True}),
                         (disks["16000"]["sata"], disks["32000"]["nvme"], disks["3000"]["ide"]))
        self.assertEqual(["Hard disk 1", "Hard disk 2", "Hard disk 3"], [d["label"] for d in disks.values()])
        for key, name, size in (("16000", "db-restored", 8 * MiB), ("32000", "db-restored_1", 16 * MiB),
                                ("3000", "db-restored_2", 2 * MiB)):
            vmdk = "[datastore1] db-restored/%s.vmdk" % name
            self.assertEqual({"type": "VMDK_FILE", "vmdk_file": vmdk}, disks[key]["backing"])
            self.assertEqual(size, disks[key]["capacity"])
            self.assertEqual(size, os.path.getsize(self.sim.disk_path(vmdk)))
        self.assertEqual({"type": "SATA", "sata": {"bus": 0, "unit": 1}},
                         {k: info["cdroms"]["16001"][k] for k in ("type", "sata")})
        nic = info["nics"]["4000"]
        self.assertEqual(("VMXNET3", "MANUAL", "00:50:56:a1:00:99", 192, True),
                         (nic["type"], nic["mac_type"], nic["mac_address"], nic["pci_slot_number"],
                          nic["start_connected"]))
        self.assertEqual(("DISTRIBUTED_PORTGROUP", "dvportgroup-40", "DPortGroup"),
                         (nic["backing"]["type"], nic["backing"]["network"], nic["backing"]["network_name"]))
        self.assertEqual(("E1000E", "network-15"), (info["nics"]["4001"]["type"],
                                                    info["nics"]["4001"]["backing"]["network"]))
        self.assertEqual({"type": "IMAGE_FILE", "image_file": "[datastore1] db-01/boot.flp"},
                         info["floppies"]["8000"]["backing"])
        self.assertEqual({"type": "PIPE_SERVER", "pipe": "\\\\.\\pipe\\x", "no_rx_loss": False},
                         info["serial_ports"]["9000"]["backing"])
        self.assertTrue(info["serial_ports"]["9000"]["yield_on_poll"])
        self.assertEqual({"type": "FILE", "file": "[datastore1] x/lpt.out"},
                         info["parallel_ports"]["10000"]["backing"])
        self.assertEqual(("AHCI", 0), (info["sata_adapters"]["15000"]["type"], info["sata_adapters"]["15000"]["bus"]))
        self.assertEqual({"label": "NVMe controller 0", "bus": 0, "pci_slot_number": 224},
                         info["nvme_adapters"]["31000"])
        # The new machine is in the inventory where it was placed.
        _, listed = self.get("/api/vcenter/vm?folders=group-v103&resource_pools=resgroup-31")
        self.assertEqual([vm], [v["vm"] for v in listed])
        _, named = self.get("/rest/vcenter/vm?filter.folders=group-v103&filter.names=db-restored")
        self.assertEqual([vm], [v["vm"] for v in named["value"]])

    def test_keys_follow_the_controller_and_unit(self):
        # As vCenter Server numbers them: a machine created from a saved
        # description whose disks leave a gap gets the keys it was saved with.
        def disk(name, bus_type, address=None):
            d = {"new_vmdk": {"capacity": MiB, "name": name}, "type": bus_type}
            if address is not None:
                d[bus_type.lower()] = address
            return d
        body = create_body(name="order", sata_adapters=[], nvme_adapters=[],
                           scsi_adapters=[{"type": "PVSCSI", "sharing": "NONE"}],
                           disks=[disk("b", "SCSI", {"bus": 0, "unit": 2}),
                                  disk("a", "SCSI", {"bus": 0, "unit": 0}),
                                  disk("c", "SCSI", {"bus": 1, "unit": 3}),
                                  disk("d", "SCSI"),
                                  disk("e", "SATA", {"bus": 1, "unit": 2}),
                                  disk("f", "NVME", {"bus": 1, "unit": 4}),
                                  disk("g", "IDE", {"primary": False, "master": False})],
                           cdroms=[{"type": "SATA", "sata": {"bus": 0, "unit": 5}},
                                   {"type": "IDE", "ide": {"primary": True, "master": False}}])
        status, vm = self.post("/api/vcenter/vm", body)
        self.assertEqual(201, status, vm)
        _, info = self.get("/api/vcenter/vm/" + vm)
        addresses = {k: d.get(d["type"].lower()) for k, d in info["disks"].items()}
        self.assertEqual({"2002": {"bus": 0, "unit": 2}, "2000": {"bus": 0, "unit": 0},
                          "2019": {"bus": 1, "unit": 3}, "2001": {"bus": 0, "unit": 1},
                          "16032": {"bus": 1, "unit": 2}, "32019": {"bus": 1, "unit": 4},
                          "3003": {"primary": False, "master": False}}, addresses)
        self.assertEqual(["2002", "2000", "2019", "2001", "16032", "32019", "3003"], list(info["disks"]))
        self.assertEqual({"16005": {"bus": 0, "unit": 5}, "3001": {"primary": True, "master": False}},
                         {k: d.get(d["type"].lower()) for k, d in info["cdroms"].items()})
        self.assertEqual({"bus": 0, "unit": 7}, info["scsi_adapters"]["1000"]["scsi"])
        # A server that names disks as it likes: the keys renamed, in their places.
        self.sim.set_hooks(created_disk_keys={"2002": "../x"})
        self.addCleanup(self.sim.set_hooks, created_disk_keys=None)
        status, vm = self.post("/api/vcenter/vm", dict(body, name="renamed"))
        self.assertEqual(201, status, vm)
        _, info = self.get("/api/vcenter/vm/" + vm)
        self.assertEqual(["../x", "2000", "2019", "2001", "16032", "32019", "3003"], list(info["disks"]))
        self.assertEqual({"bus": 0, "unit": 2}, info["disks"]["../x"]["scsi"])
        # A disk added later takes the next free unit, and the key of it.
        status, key = self.post("/api/vcenter/vm/%s/hardware/disk" % vm,
                                {"new_vmdk": {"capacity": MiB, "name": "h"}, "type": "SCSI"})
        self.assertEqual((201, "2003"), (status, key))

    def test_refused_creations_leave_nothing_behind(self):
        def nics(btype, network):
            return [{"mac_type": "GENERATED", "type": "VMXNET3",
                     "backing": {"type": btype, "network": network}}]
        disk = {"new_vmdk": {"capacity": MiB}, "type": "SCSI", "scsi": {"bus": 0, "unit": 0}}
        cases = [
            ("unknown folder", create_body(folder="group-v999"), 404, "NOT_FOUND"),
            ("unknown datastore", create_body(datastore="datastore-999"), 404, "NOT_FOUND"),
            ("unknown pool", create_body(pool="resgroup-999"), 404, "NOT_FOUND"),
            ("inaccessible datastore", create_body(datastore="datastore-17"), 400, None),
            ("host folder", create_body(folder="group-h5"), 400, None),
            ("no compute resource", create_body(placement={"folder": "group-v103", "datastore": "datastore-14"}),
             400, None),
            ("pool of another datacenter", create_body(pool="resgroup-60"), 400, None),
            ("host that does not respond", create_body(placement={"folder": "group-v103",
                                                                  "datastore": "datastore-14", "host": "host-13"}),
             400, None),
            ("cluster without hosts", create_body(placement={"folder": "group-v52", "datastore": "datastore-61",
                                                             "cluster": "domain-c55"}, nics=[]), 400, None),
            ("host and pool apart", create_body(placement={"folder": "group-v103", "datastore": "datastore-14",
                                                           "host": "host-20", "resource_pool": "resgroup-30"}),
             400, None),
            ("standard backing on a distributed group", create_body(nics=nics("STANDARD_PORTGROUP", "dvportgroup-40")),
             400, None),
            ("distributed backing on a standard group", create_body(nics=nics("DISTRIBUTED_PORTGROUP", "network-15")),
             400, None),
            ("opaque backing on a standard group", create_body(nics=nics("OPAQUE_NETWORK", "network-15")), 400, None),
            ("network of another datacenter", create_body(nics=nics("STANDARD_PORTGROUP", "network-62")), 400, None),
            ("unknown network", create_body(nics=nics("STANDARD_PORTGROUP", "network-999")), 404, "NOT_FOUND"),
            ("name taken in the folder", create_body(name="web-01", folder="group-v102", pool="resgroup-30"),
             400, "ALREADY_EXISTS"),
            ("disk without new_vmdk", create_body(disks=[{"type": "SCSI"}]), 400, None),
            ("zero capacity", create_body(disks=[dict(disk, new_vmdk={"capacity": 0})]), 400, None),
            ("address used twice", create_body(disks=[disk, copy.deepcopy(disk)]), 400, None),
            ("no guest OS", dict(create_body(), guest_OS=None), 400, None),
            ("count as text", create_body(cpu={"count": "4"}), 400, None),
            ("backing member of the wrong type",
             create_body(floppies=[{"backing": {"type": "IMAGE_FILE", "image_file": 5}}]), 400, None),
        ]
        before = tree(self.sim.state_dir + "/datastores")
        _, vms_before = self.get("/api/vcenter/vm")
        for what, body, status, error_type in cases:
            with self.subTest(what):
                got, answer = self.post("/api/vcenter/vm", body)
                self.assertEqual(status, got, answer)
                if error_type:
                    self.assertEqual(error_type, answer["error_type"])
        self.assertEqual(400, self.sim.call("POST", "/api/vcenter/vm", "{\"name\": ", token=self.token)[0])
        self.assertEqual(before, tree(self.sim.state_dir + "/datastores"))
        self.assertEqual(vms_before, self.get("/api/vcenter/vm")[1])
        # The same name in another folder is fine.
        self.assertEqual(201, self.post("/api/vcenter/vm", create_body(name="web-01"))[0])


class IdentifierTest(unittest.TestCase):

    def test_new_identifiers_skip_those_of_the_world(self):
        w = simtest.world()
        self.assertEqual("test-01", w["vms"][-1]["info"]["name"])
        w["vms"][-1]["vm"] = "vm-5001"   # the first identifier a creation would take
        with Simulator(w) as sim:
            token = sim.login()
            status, vm = sim.call("POST", "/api/vcenter/vm", create_body(), token=token)
            self.assertEqual(201, status, vm)
            self.assertNotEqual("vm-5001", vm)
            self.assertEqual("test-01", sim.call("GET", "/api/vcenter/vm/vm-5001", token=token)[1]["name"])


class DeleteAndDiskTest(SimTestCase):
    world_settings = {"power_polls": 0}

    def test_delete_semantics(self):
        _, vm = self.post("/api/vcenter/vm", create_body(name="gone"))
        _, info = self.get("/api/vcenter/vm/" + vm)
        files = [self.sim.disk_path(d["backing"]["vmdk_file"]) for d in info["disks"].values()]
        self.assertTrue(all(os.path.exists(f) for f in files))
        self.assertEqual(204, self.post("/api/vcenter/vm/%s/power?action=start" % vm)[0])
        status, body = self.delete("/api/vcenter/vm/" + vm)
        self.assertEqual((400, "NOT_ALLOWED_IN_CURRENT_STATE"), (status, body["error_type"]))
        self.assertTrue(all(os.path.exists(f) for f in files))
        self.assertEqual(204, self.post("/api/vcenter/vm/%s/power?action=stop" % vm)[0])
        self.assertEqual((204, None), self.delete("/api/vcenter/vm/" + vm))
        self.assertFalse(any(os.path.exists(f) for f in files))
        self.assertFalse(os.path.exists(os.path.dirname(files[0])))
        self.assertEqual(404, self.get("/api/vcenter/vm/" + vm)[0])
        self.assertEqual([], self.get("/rest/vcenter/vm?filter.vms=" + vm)[1]["value"])
        self.assertEqual(404, self.delete("/api/vcenter/vm/" + vm)[0])

    def test_disks_of_a_machine(self):
        status, key = self.post("/api/vcenter/vm/vm-102/hardware/disk",
                                {"new_vmdk": {"capacity": 3 * MiB, "name": "extra"}, "type": "SCSI"})
        self.assertEqual(201, status, key)
        _, info = self.get("/api/vcenter/vm/vm-102")
        vmdk = info["disks"][key]["backing"]["vmdk_file"]
        self.assertEqual("[datastore1] db-01/extra.vmdk", vmdk)
        self.assertEqual(3 * MiB, os.path.getsize(self.sim.disk_path(vmdk)))
        self.assertIn({"disk": key}, self.get("/api/vcenter/vm/vm-102/hardware/disk")[1])
        self.assertEqual(204, self.delete("/api/vcenter/vm/vm-102/hardware/disk/" + key)[0])
        self.assertNotIn(key, self.get("/api/vcenter/vm/vm-102")[1]["disks"])
        self.assertTrue(os.path.exists(self.sim.disk_path(vmdk)))  # detached, not destroyed
        self.assertEqual(404, self.delete("/api/vcenter/vm/vm-102/hardware/disk/" + key)[0])
        status, _ = self.post("/api/vcenter/vm/vm-101/hardware/disk",
                              {"new_vmdk": {"capacity": MiB, "name": "hot"}, "type": "IDE"})
        self.assertEqual(400, status)  # IDE while powered on

    def test_capacity_is_the_size_of_the_flat_file(self):
        _, info = self.get("/api/vcenter/vm/vm-103")
        path = self.sim.disk_path(info["disks"]["2000"]["backing"]["vmdk_file"])
        self.assertEqual(4 * MiB, os.path.getsize(path))
        os.truncate(path, 5 * MiB)
        self.assertEqual(5 * MiB, self.get("/api/vcenter/vm/vm-103")[1]["disks"]["2000"]["capacity"])


if __name__ == "__main__":
    unittest.main()
