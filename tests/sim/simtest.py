"""Shared pieces of the simulator tests: the import path, fixtures, request bodies."""

import copy
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.abspath(os.path.join(HERE, "..", "..", "sim", "vcenter"))
sys.path.insert(0, SIM_DIR)

from simctl import ADMIN, Simulator, load_world  # noqa: E402,F401

GUEST = {"interactive_session": False, "type": "USERNAME_PASSWORD",
         "user_name": "root", "password": "Guest-Pass-1"}


def world(**sim_settings):
    """The default world with some hook settings changed."""
    w = load_world()
    w["sim"].update(sim_settings)
    return w


def create_body(name="restored", folder="group-v103", pool="resgroup-31",
                datastore="datastore-14", **changes):
    """A creation request as the module composes it from a saved description."""
    body = {
        "placement": {"datastore": datastore, "folder": folder, "resource_pool": pool},
        "boot": {"delay": 0, "efi_legacy_boot": False, "enter_setup_mode": False,
                 "network_protocol": "IPV4", "type": "EFI"},
        "boot_devices": [{"type": "DISK"}],
        "cdroms": [{"allow_guest_control": False, "start_connected": False, "type": "SATA",
                    "sata": {"bus": 0, "unit": 1}}],
        "cpu": {"hot_remove_enabled": False, "count": 4, "hot_add_enabled": False,
                "cores_per_socket": 2},
        "disks": [
            {"new_vmdk": {"capacity": 8388608, "name": name}, "type": "SATA",
             "sata": {"bus": 0, "unit": 0}},
            {"new_vmdk": {"capacity": 16777216, "name": name + "_1"}, "type": "NVME",
             "nvme": {"bus": 0, "unit": 0}},
            {"new_vmdk": {"capacity": 2097152, "name": name + "_2"}, "type": "IDE",
             "ide": {"master": True, "primary": True}},
        ],
        "floppies": [{"allow_guest_control": True, "start_connected": False,
                      "backing": {"type": "IMAGE_FILE", "image_file": "[datastore1] db-01/boot.flp"}}],
        "guest_OS": "RHEL_8_64",
        "hardware_version": "VMX_19",
        "memory": {"size_MiB": 8192, "hot_add_enabled": False},
        "name": name,
        "nics": [{"allow_guest_control": True, "start_connected": True,
                  "wake_on_lan_enabled": False, "upt_compatibility_enabled": True,
                  "mac_type": "MANUAL", "mac_address": "00:50:56:a1:00:99",
                  "pci_slot_number": 192, "type": "VMXNET3",
                  "backing": {"type": "DISTRIBUTED_PORTGROUP", "network": "dvportgroup-40"}},
                 {"allow_guest_control": True, "start_connected": False, "mac_type": "ASSIGNED",
                  "type": "E1000E",
                  "backing": {"type": "STANDARD_PORTGROUP", "network": "network-15"}}],
        "nvme_adapters": [{"bus": 0, "pci_slot_number": 224}],
        "parallel_ports": [{"allow_guest_control": False, "start_connected": False,
                            "backing": {"type": "FILE", "file": "[datastore1] x/lpt.out"}}],
        "sata_adapters": [{"type": "AHCI"}],
        "scsi_adapters": [],
        "serial_ports": [{"allow_guest_control": True, "start_connected": False,
                          "yield_on_poll": True,
                          "backing": {"type": "PIPE_SERVER", "pipe": "\\\\.\\pipe\\x",
                                      "no_rx_loss": False}}],
    }
    body = copy.deepcopy(body)
    body.update(changes)
    return body


class SimTestCase(unittest.TestCase):
    """One simulator for the whole class; `world` and `hooks` select its setup."""

    world_settings = None

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(world(**cls.world_settings) if cls.world_settings is not None else None)
        cls.sim.start()
        cls.token = cls.sim.login()

    @classmethod
    def tearDownClass(cls):
        cls.sim.cleanup()

    def get(self, path, token=None):
        return self.sim.call("GET", path, token=token or self.token)

    def post(self, path, body=None, token=None):
        return self.sim.call("POST", path, body, token=token or self.token)

    def delete(self, path, token=None):
        return self.sim.call("DELETE", path, token=token or self.token)
