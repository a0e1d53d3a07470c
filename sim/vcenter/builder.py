"""Creation of a machine from the body of POST /api/vcenter/vm.

The request is checked the way vCenter Server checks it (placement objects
exist and fit together, the NIC backings match their networks, the name is
free in the folder, addresses are unique); a disk or CD-ROM gets the key that
its controller and unit give, as in vCenter Server, other devices keys in the
order of the request; the new disks become flat files of the requested
capacity.
"""

import os
import random
import uuid

from errors import ApiError
from machines import Machine, _make_flat_file

# First device key of each kind of device. Devices that share a bus share a
# range, as in vCenter Server (an IDE disk and an IDE CD-ROM never get one key).
KEY_BASE = {"SCSI": 2000, "IDE": 3000, "SATA": 16000, "NVME": 32000, "nic": 4000,
            "floppy": 8000, "serial": 9000, "parallel": 10000, "scsi_adapter": 1000,
            "sata_adapter": 15000, "nvme_adapter": 31000}
DISK_TYPES = ("IDE", "SCSI", "SATA", "NVME")
NIC_TYPES = ("E1000", "E1000E", "PCNET32", "VMXNET", "VMXNET2", "VMXNET3")
BOOT_DEVICE_TYPES = ("CDROM", "DISK", "ETHERNET", "FLOPPY")
BACKINGS = {
    "cdrom": {"ISO_FILE": ("iso_file",), "HOST_DEVICE": ("host_device", "auto_detect", "device_access_type"),
              "CLIENT_DEVICE": ("device_access_type",)},
    "floppy": {"IMAGE_FILE": ("image_file",), "HOST_DEVICE": ("host_device", "auto_detect"),
               "CLIENT_DEVICE": ()},
    "parallel": {"FILE": ("file",), "HOST_DEVICE": ("host_device", "auto_detect")},
    "serial": {"FILE": ("file",), "HOST_DEVICE": ("host_device", "auto_detect"),
               "PIPE_SERVER": ("pipe", "no_rx_loss"), "PIPE_CLIENT": ("pipe", "no_rx_loss"),
               "NETWORK_SERVER": ("network_location", "proxy"),
               "NETWORK_CLIENT": ("network_location", "proxy")},
}
SLOTS = {"SCSI": (4, 16), "SATA": (4, 30), "NVME": (4, 15)}


def address_key(member, address):
    """The key of a device on a bus, from its controller and unit, as vCenter
    Server gives it: the bus's first key + units per controller x bus + unit
    (an IDE channel has two units: primary or secondary, master or slave)."""
    if member == "ide":
        return KEY_BASE["IDE"] + 2 * (0 if address["primary"] else 1) + (0 if address["master"] else 1)
    bus_type = member.upper()
    return KEY_BASE[bus_type] + SLOTS[bus_type][1] * address["bus"] + address["unit"]


def bad(message, error_type="INVALID_ARGUMENT"):
    return ApiError(400, error_type, message)


def _obj(value, what):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise bad("%s must be an object" % what)
    return value


def _list(value, what):
    if value is None:
        return []
    if not isinstance(value, list):
        raise bad("%s must be a list" % what)
    return value


def _int(d, key, default, what, minimum=0):
    v = d.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int) or v < minimum:
        raise bad("%s.%s must be an integer of at least %d" % (what, key, minimum))
    return v


def _bool(d, key, default, what):
    v = d.get(key, default)
    if not isinstance(v, bool):
        raise bad("%s.%s must be true or false" % (what, key))
    return v


def _enum(d, key, allowed, default, what):
    v = d.get(key, default)
    if v not in allowed:
        raise bad("%s.%s: invalid value %r" % (what, key, v))
    return v


class DeviceBuilder:
    """Turns create specs of devices into the info form, allocating keys and addresses."""

    def __init__(self, world, vm_name, ds_name, directory, info):
        self.world = world
        self.vm_name = vm_name
        self.ds_name = ds_name
        self.directory = directory
        self.used_keys = set()
        self.used_addr = set()
        self.files = set()
        for kind in ("disks", "cdroms", "nics", "floppies", "serial_ports", "parallel_ports",
                     "scsi_adapters", "sata_adapters", "nvme_adapters"):
            for key, dev in (info.get(kind) or {}).items():
                if key.isdigit():
                    self.used_keys.add(int(key))
                self._note_address(dev)

    def _note_address(self, dev):
        for bus in ("scsi", "sata", "nvme"):
            if isinstance(dev.get(bus), dict):
                self.used_addr.add((bus.upper(), dev[bus].get("bus"), dev[bus].get("unit")))
        if isinstance(dev.get("ide"), dict):
            self.used_addr.add(("IDE", dev["ide"].get("primary"), dev["ide"].get("master")))

    def key(self, kind):
        k = KEY_BASE[kind]
        while k in self.used_keys:
            k += 1
        self.used_keys.add(k)
        return str(k)

    def bus_key(self, member, address):
        k = address_key(member, address)
        self.used_keys.add(k)
        return str(k)

    def address(self, bus_type, given, what):
        """The address member of a device on `bus_type`, given or the next free one."""
        if bus_type == "IDE":
            given = _obj(given, what + ".ide")
            if given:
                slot = (_bool(given, "primary", True, what + ".ide"),
                        _bool(given, "master", True, what + ".ide"))
            else:
                free = [s for s in ((True, True), (True, False), (False, True), (False, False))
                        if ("IDE",) + s not in self.used_addr]
                if not free:
                    raise bad("%s: no free IDE slot" % what)
                slot = free[0]
            if ("IDE",) + slot in self.used_addr:
                raise bad("%s: IDE slot already in use" % what)
            self.used_addr.add(("IDE",) + slot)
            return "ide", {"primary": slot[0], "master": slot[1]}
        member = bus_type.lower()
        given = _obj(given, what + "." + member)
        buses, units = SLOTS[bus_type]
        bus = _int(given, "bus", 0, what + "." + member)
        if given and "unit" in given:
            unit = _int(given, "unit", 0, what + "." + member)
        else:
            unit = next((u for u in range(units) if (bus_type, bus, u) not in self.used_addr
                         and not (bus_type == "SCSI" and u == 7)), None)
            if unit is None:
                raise bad("%s: no free unit on %s bus %d" % (what, bus_type, bus))
        if bus >= buses or unit >= units or (bus_type == "SCSI" and unit == 7):
            raise bad("%s: invalid %s address %d:%d" % (what, bus_type, bus, unit))
        if (bus_type, bus, unit) in self.used_addr:
            raise bad("%s: %s address %d:%d already in use" % (what, bus_type, bus, unit))
        self.used_addr.add((bus_type, bus, unit))
        return member, {"bus": bus, "unit": unit}

    def disk(self, spec, index, label):
        what = "disks[%d]" % index
        spec = _obj(spec, what)
        bus_type = _enum(spec, "type", DISK_TYPES, "SCSI", what)
        new = spec.get("new_vmdk")
        if not isinstance(new, dict):
            raise bad("%s: only new disks (new_vmdk) can be created" % what, "UNSUPPORTED")
        if "capacity" not in new:
            raise bad("%s.new_vmdk.capacity is required" % what)
        capacity = _int(new, "capacity", None, what + ".new_vmdk", 1)
        name = new.get("name", self.vm_name if index == 0 else "%s_%d" % (self.vm_name, index))
        if not isinstance(name, str) or not name or "/" in name or name in (".", ".."):
            raise bad("%s.new_vmdk.name is not a valid file name" % what)
        vmdk = "[%s] %s/%s.vmdk" % (self.ds_name, self.directory, name)
        path = self.world.disk_file(vmdk)
        if path is None or path in self.files:
            raise bad("%s: disk file %s is not possible" % (what, vmdk), "ALREADY_EXISTS")
        self.files.add(path)
        member, addr = self.address(bus_type, spec.get(bus_type.lower()), what)
        disk = {"label": "Hard disk %d" % label, "type": bus_type, member: addr,
                "backing": {"type": "VMDK_FILE", "vmdk_file": vmdk}, "capacity": capacity}
        return self.bus_key(member, addr), disk, path, capacity

    def connectable(self, spec, what):
        return {"state": "NOT_CONNECTED",
                "start_connected": _bool(spec, "start_connected", False, what),
                "allow_guest_control": _bool(spec, "allow_guest_control", False, what)}

    def backing(self, kind, spec, what, default=None):
        given = spec.get("backing", default)
        given = _obj(given, what + ".backing")
        kinds = BACKINGS[kind]
        btype = _enum(given, "type", tuple(kinds), None, what + ".backing")
        out = {"type": btype}
        for member in kinds[btype]:
            if member in given:
                flag = member in ("auto_detect", "no_rx_loss")
                if not isinstance(given[member], bool if flag else str):
                    raise bad("%s.backing.%s must be %s" % (what, member, "true or false" if flag else "a string"))
                out[member] = given[member]
        if kind == "cdrom" and btype == "CLIENT_DEVICE":
            out.setdefault("device_access_type", "EMULATION")
        return out

    def cdrom(self, spec, index, label):
        what = "cdroms[%d]" % index
        spec = _obj(spec, what)
        bus_type = _enum(spec, "type", ("IDE", "SATA"), "IDE", what)
        member, addr = self.address(bus_type, spec.get(bus_type.lower()), what)
        out = {"type": bus_type, "label": "CD/DVD drive %d" % label, member: addr,
               "backing": self.backing("cdrom", spec, what, {"type": "CLIENT_DEVICE"})}
        out.update(self.connectable(spec, what))
        return self.bus_key(member, addr), out

    def nic(self, spec, index, datacenter):
        what = "nics[%d]" % index
        spec = _obj(spec, what)
        backing = _obj(spec.get("backing"), what + ".backing")
        btype = _enum(backing, "type", ("STANDARD_PORTGROUP", "HOST_DEVICE",
                                        "DISTRIBUTED_PORTGROUP", "OPAQUE_NETWORK"), None,
                      what + ".backing")
        info_backing = {"type": btype}
        if btype == "HOST_DEVICE":
            info_backing["host_device"] = backing.get("host_device", "")
        else:
            net = self.world.networks.get(backing.get("network"))
            if net is None:
                raise ApiError(404, "NOT_FOUND", "Network %r was not found" % backing.get("network"))
            if net["type"] != btype:
                raise bad("%s: backing %s does not match network %s of type %s"
                          % (what, btype, net["network"], net["type"]))
            if net["datacenter"] != datacenter:
                raise bad("%s: network %s is in another datacenter" % (what, net["network"]))
            info_backing.update({"network": net["network"], "network_name": net["name"]})
            for extra in ("distributed_switch_uuid", "opaque_network_type", "opaque_network_id"):
                if extra in net:
                    info_backing[extra] = net[extra]
        mac_type = _enum(spec, "mac_type", ("MANUAL", "GENERATED", "ASSIGNED"), "GENERATED", what)
        if mac_type == "MANUAL":
            mac = spec.get("mac_address")
            if not isinstance(mac, str) or len(mac.split(":")) != 6:
                raise bad("%s.mac_address is required for MANUAL" % what)
        else:
            mac = "00:50:56:%02x:%02x:%02x" % tuple(random.randrange(256) for _ in range(3))
        nic_type = _enum(spec, "type", NIC_TYPES, "VMXNET3", what)
        out = {"label": "Network adapter %d" % (index + 1), "type": nic_type,
               "mac_type": mac_type, "mac_address": mac,
               "wake_on_lan_enabled": _bool(spec, "wake_on_lan_enabled", False, what),
               "backing": info_backing}
        if nic_type == "VMXNET3":
            out["upt_compatibility_enabled"] = _bool(spec, "upt_compatibility_enabled", False, what)
        if "pci_slot_number" in spec:
            out["pci_slot_number"] = _int(spec, "pci_slot_number", 0, what)
        out.update(self.connectable(spec, what))
        return self.key("nic"), out

    def port(self, kind, spec, index):
        names = {"floppy": ("floppies", "Floppy drive"), "serial": ("serial_ports", "Serial port"),
                 "parallel": ("parallel_ports", "Parallel port")}
        what = "%s[%d]" % (names[kind][0], index)
        spec = _obj(spec, what)
        default = {"type": "CLIENT_DEVICE"} if kind == "floppy" else None
        out = {"label": "%s %d" % (names[kind][1], index + 1),
               "backing": self.backing(kind, spec, what, default)}
        if kind == "serial":
            out["yield_on_poll"] = _bool(spec, "yield_on_poll", False, what)
        out.update(self.connectable(spec, what))
        return self.key(kind), out

    def adapter(self, kind, spec, index, buses):
        what = "%s_adapters[%d]" % (kind, index)
        spec = _obj(spec, what)
        bus = _int(spec, "bus", next(b for b in range(4) if b not in buses) if len(buses) < 4 else 0,
                   what)
        if bus in buses or bus > 3:
            raise bad("%s: bus %d is not free" % (what, bus))
        buses.add(bus)
        labels = {"scsi": "SCSI controller", "sata": "SATA controller", "nvme": "NVMe controller"}
        out = {"label": "%s %d" % (labels[kind], bus)}
        if kind == "scsi":
            out["type"] = _enum(spec, "type", ("BUSLOGIC", "LSILOGIC", "LSILOGICSAS", "PVSCSI"),
                                "PVSCSI", what)
            out["scsi"] = {"bus": bus, "unit": 7}
            out["sharing"] = _enum(spec, "sharing", ("NONE", "VIRTUAL", "PHYSICAL"), "NONE", what)
        else:
            if kind == "sata":
                out["type"] = _enum(spec, "type", ("AHCI",), "AHCI", what)
            out["bus"] = bus
        if "pci_slot_number" in spec:
            out["pci_slot_number"] = _int(spec, "pci_slot_number", 0, what)
        return self.key(kind + "_adapter"), out


class Placement:
    def __init__(self, world, spec, name):
        p = _obj(spec, "placement")
        for member in ("folder", "datastore", "resource_pool", "host", "cluster"):
            if member in p and not isinstance(p[member], str):
                raise bad("placement.%s must be a string" % member)
        if not p.get("folder") or not p.get("datastore"):
            raise bad("placement.folder and placement.datastore are required")
        if not any(p.get(m) for m in ("resource_pool", "host", "cluster")):
            raise bad("placement needs a resource_pool, a host or a cluster")
        self.folder = self._get(world.folders, p["folder"], "Folder")
        if self.folder["type"] != "VIRTUAL_MACHINE":
            raise bad("Folder %s cannot hold virtual machines" % p["folder"])
        self.datacenter = world.folder_datacenter(p["folder"])
        self.datastore = self._get(world.datastores, p["datastore"], "Datastore")
        if not self.datastore.get("accessible", True):
            raise bad("Datastore %s is not accessible" % p["datastore"])
        computes = set()
        host = cluster = pool = None
        if p.get("host"):
            host = self._get(world.hosts, p["host"], "Host")
            computes.add(("cluster", host["cluster"]) if host.get("cluster") else ("host", host["host"]))
        if p.get("cluster"):
            cluster = self._get(world.clusters, p["cluster"], "Cluster")
            computes.add(("cluster", cluster["cluster"]))
        if p.get("resource_pool"):
            pool = self._get(world.resource_pools, p["resource_pool"], "Resource pool")
            computes.add(world.pool_owner(pool["resource_pool"]))
        if len(computes) != 1:
            raise bad("placement: host, cluster and resource pool do not belong together")
        kind, ident = computes.pop()
        compute = (world.clusters if kind == "cluster" else world.hosts)[ident]
        if compute["datacenter"] != self.datacenter or self.datastore["datacenter"] != self.datacenter:
            raise bad("placement: folder, datastore and compute resource are in different datacenters")
        if host is None:
            members = [h for h in world.hosts.values()
                       if (h.get("cluster") == ident if kind == "cluster" else h["host"] == ident)
                       and h["connection_state"] == "CONNECTED"]
            if not members:
                raise bad("placement: no connected host to run the machine")
            host = members[0]
        elif host["connection_state"] != "CONNECTED":
            raise bad("Host %s is not connected" % host["host"])
        self.host = host["host"]
        self.resource_pool = pool["resource_pool"] if pool else world.root_pool(ident)
        for vm in world.vms.values():
            if vm.folder == p["folder"] and vm.info["name"] == name:
                raise bad("A virtual machine named '%s' already exists in folder %s"
                          % (name, p["folder"]), "ALREADY_EXISTS")

    @staticmethod
    def _get(table, ident, what):
        if ident not in table:
            raise ApiError(404, "NOT_FOUND", "%s %s was not found" % (what, ident))
        return table[ident]


def _home_directory(world, ds_name, name):
    base = name.replace("%", "%25").replace("/", "%2f")
    if base in (".", ".."):
        base = base.replace(".", "%2e")
    candidate, n = base, 0
    taken = {vm.home()[1] for vm in world.vms.values() if vm.home()[0] == ds_name}
    while candidate in taken or os.path.exists(os.path.join(world.datastores_dir, ds_name, candidate)):
        n += 1
        candidate = "%s_%d" % (base, n)
    return candidate


def _add_basics(info, spec):
    """CPU, memory, boot options and boot order, with their defaults."""
    cpu = _obj(spec.get("cpu"), "cpu")
    info["cpu"] = {"count": _int(cpu, "count", 1, "cpu", 1),
                   "cores_per_socket": _int(cpu, "cores_per_socket", 1, "cpu", 1),
                   "hot_add_enabled": _bool(cpu, "hot_add_enabled", False, "cpu"),
                   "hot_remove_enabled": _bool(cpu, "hot_remove_enabled", False, "cpu")}
    mem = _obj(spec.get("memory"), "memory")
    info["memory"] = {"size_MiB": _int(mem, "size_MiB", 1024, "memory", 4),
                      "hot_add_enabled": _bool(mem, "hot_add_enabled", False, "memory")}
    boot = _obj(spec.get("boot"), "boot")
    info["boot"] = {"type": _enum(boot, "type", ("BIOS", "EFI"), "BIOS", "boot"),
                    "delay": _int(boot, "delay", 0, "boot"),
                    "retry": _bool(boot, "retry", False, "boot"),
                    "retry_delay": _int(boot, "retry_delay", 10000, "boot"),
                    "enter_setup_mode": _bool(boot, "enter_setup_mode", False, "boot")}
    if "efi_legacy_boot" in boot:
        info["boot"]["efi_legacy_boot"] = _bool(boot, "efi_legacy_boot", False, "boot")
    if "network_protocol" in boot:
        info["boot"]["network_protocol"] = _enum(boot, "network_protocol", ("IPV4", "IPV6"), None, "boot")
    info["boot_devices"] = [{"type": _enum(_obj(e, "boot_devices[]"), "type", BOOT_DEVICE_TYPES, None,
                                           "boot_devices[%d]" % i)}
                            for i, e in enumerate(_list(spec.get("boot_devices"), "boot_devices"))]


def create_machine(world, spec):
    """Checks a create spec, makes the machine and its disk files; returns the machine."""
    spec = _obj(spec, "spec")
    name = spec.get("name")
    if not isinstance(name, str) or not name:
        raise bad("name is required")
    guest_os = spec.get("guest_OS")
    if not isinstance(guest_os, str) or not guest_os:
        raise bad("guest_OS is required")
    version = spec.get("hardware_version", "VMX_19")
    if not (isinstance(version, str) and version.startswith("VMX_") and version[4:].isdigit()):
        raise bad("hardware_version: invalid value %r" % (version,))
    place = Placement(world, spec.get("placement"), name)
    ds_name = place.datastore["name"]
    directory = _home_directory(world, ds_name, name)
    info = {"name": name, "guest_OS": guest_os,
            "identity": {"name": name, "bios_uuid": str(uuid.uuid4()),
                         "instance_uuid": str(uuid.uuid4())},
            "instant_clone_frozen": False,
            "hardware": {"version": version, "upgrade_policy": "NEVER", "upgrade_status": "NONE"}}
    b = DeviceBuilder(world, name, ds_name, directory, {})
    files = []
    info["disks"] = {}
    # A server may name disks as it likes: a test hook renames the keys given.
    renamed = world.hooks.get("created_disk_keys") or {}
    for i, d in enumerate(_list(spec.get("disks"), "disks")):
        key, disk, path, capacity = b.disk(d, i, i + 1)
        info["disks"][renamed.get(key, key)] = disk
        files.append((path, capacity))
    info["cdroms"] = dict(b.cdrom(c, i, i + 1) for i, c in enumerate(_list(spec.get("cdroms"), "cdroms")))
    dc = place.datacenter
    info["nics"] = dict(b.nic(n, i, dc) for i, n in enumerate(_list(spec.get("nics"), "nics")))
    for kind, member in (("floppy", "floppies"), ("serial", "serial_ports"), ("parallel", "parallel_ports")):
        info[member] = dict(b.port(kind, s, i) for i, s in enumerate(_list(spec.get(member), member)))
    for kind in ("scsi", "sata", "nvme"):
        buses = set()
        member = kind + "_adapters"
        info[member] = dict(b.adapter(kind, a, i, buses)
                            for i, a in enumerate(_list(spec.get(member), member)))
    _add_basics(info, spec)
    vm = Machine(world, world.new_id("vm"), info, place.folder["folder"], place.resource_pool,
                 place.host, "POWERED_OFF")
    vm.home_dir = (ds_name, directory)
    for path, capacity in files:
        _make_flat_file(path, capacity)
    return vm
