"""The simulated inventory: loading the world file, the listings and their filters.

All state lives in one `World` object guarded by its `lock`; the HTTP layer
takes the lock around every call. Machines, power and guest operations are in
machines.py; this file holds the inventory around them.
"""

import copy
import json
import os
import re
import threading

from errors import ApiError

POWER_STATES = ("POWERED_OFF", "POWERED_ON", "SUSPENDED")
HOST_CONNECTION_STATES = ("CONNECTED", "DISCONNECTED", "NOT_RESPONDING")
FOLDER_TYPES = ("DATACENTER", "DATASTORE", "HOST", "NETWORK", "VIRTUAL_MACHINE")
NETWORK_TYPES = ("STANDARD_PORTGROUP", "DISTRIBUTED_PORTGROUP", "OPAQUE_NETWORK")
DATASTORE_TYPES = ("VMFS", "NFS", "NFS41", "CIFS", "VSAN", "VFFS", "VVOL")

# Filters that take one value; all others take a set of values.
SINGLE_VALUED = {"type", "standalone"}

DEFAULT_HOOKS = {
    "power_polls": 1,
    "session_idle_timeout_s": 1800,
    "untrusted_certificate": False,
    "faults": [],
}


class WorldError(Exception):
    """The world file is malformed or refers to something it does not define."""


# A file name in a datastore may hold any character but "/", a line break
# too, as on the file systems of the hosts.
_DISK_PATH = re.compile(r"\[([^\]]+)\] (.+)", re.DOTALL)


def split_vmdk_path(vmdk_file):
    """'[ds] dir/name.vmdk' -> ('ds', 'dir/name.vmdk'); None when malformed or unsafe."""
    m = _DISK_PATH.fullmatch(vmdk_file or "")
    if not m:
        return None
    ds, rel = m.group(1), m.group(2)
    parts = rel.split("/")
    if "/" in ds or ds in (".", "..") or rel.startswith("/") or ".." in parts or "" in parts:
        return None
    return ds, rel


class World:
    def __init__(self, data, datastores_dir):
        self.lock = threading.RLock()
        self.datastores_dir = datastores_dir
        self.users = dict(data.get("users") or {})
        if not self.users:
            raise WorldError("the world defines no users")
        self.appliance = dict(data.get("appliance") or {})
        self.hooks = dict(DEFAULT_HOOKS)
        self.hooks.update(data.get("sim") or {})
        self.datacenters = self._index(data, "datacenters", "datacenter")
        self.folders = self._index(data, "folders", "folder")
        self.clusters = self._index(data, "clusters", "cluster")
        self.hosts = self._index(data, "hosts", "host")
        self.resource_pools = self._index(data, "resource_pools", "resource_pool")
        self.networks = self._index(data, "networks", "network")
        self.datastores = self._index(data, "datastores", "datastore")
        self._check_references()
        # Imported late: machines.py builds on the helpers of this module.
        from machines import Machine
        self.vms = {}
        for entry in data.get("vms") or []:
            vm = Machine.from_world(self, entry)
            if vm.id in self.vms:
                raise WorldError("duplicate vm %s" % vm.id)
            self.vms[vm.id] = vm
        self.next_id = 5000
        self.next_snapshot = 1

    @staticmethod
    def load(path, datastores_dir):
        with open(path) as f:
            try:
                data = json.load(f)
            except ValueError as e:
                raise WorldError("%s: %s" % (path, e))
        return World(data, datastores_dir)

    @staticmethod
    def _index(data, section, key):
        out = {}
        for entry in data.get(section) or []:
            ident = entry.get(key)
            if not isinstance(ident, str) or not ident or ident in out:
                raise WorldError("%s: missing or duplicate '%s' in %r" % (section, key, entry))
            if not isinstance(entry.get("name"), str):
                raise WorldError("%s %s has no name" % (section, ident))
            out[ident] = copy.deepcopy(entry)
        return out

    def _need(self, table, ident, what, owner):
        if ident not in table:
            raise WorldError("%s refers to unknown %s %r" % (owner, what, ident))

    def _check_references(self):
        for f in self.folders.values():
            if f.get("type") not in FOLDER_TYPES:
                raise WorldError("folder %s has no valid type" % f["folder"])
            if f.get("parent"):
                self._need(self.folders, f["parent"], "folder", f["folder"])
            else:
                self._need(self.datacenters, f.get("datacenter"), "datacenter", f["folder"])
        for c in self.clusters.values():
            self._need(self.datacenters, c.get("datacenter"), "datacenter", c["cluster"])
        for h in self.hosts.values():
            self._need(self.datacenters, h.get("datacenter"), "datacenter", h["host"])
            if h.get("cluster"):
                self._need(self.clusters, h["cluster"], "cluster", h["host"])
            if h.get("connection_state") not in HOST_CONNECTION_STATES:
                raise WorldError("host %s has no valid connection_state" % h["host"])
        for p in self.resource_pools.values():
            if p.get("parent"):
                self._need(self.resource_pools, p["parent"], "resource pool", p["resource_pool"])
            elif p.get("cluster"):
                self._need(self.clusters, p["cluster"], "cluster", p["resource_pool"])
            else:
                self._need(self.hosts, p.get("host"), "host", p["resource_pool"])
        for owner in list(self.clusters) + [h for h in self.hosts if not self.hosts[h].get("cluster")]:
            if self.root_pool(owner) is None:
                raise WorldError("%s has no root resource pool" % owner)
        for n in self.networks.values():
            self._need(self.datacenters, n.get("datacenter"), "datacenter", n["network"])
            if n.get("type") not in NETWORK_TYPES:
                raise WorldError("network %s has no valid type" % n["network"])
        for d in self.datastores.values():
            self._need(self.datacenters, d.get("datacenter"), "datacenter", d["datastore"])
            if "/" in d["name"] or d["name"] in (".", ".."):
                raise WorldError("datastore name %r cannot be a directory" % d["name"])

    # ----- inventory relations -------------------------------------------

    def folder_datacenter(self, folder_id):
        seen = set()
        while folder_id and folder_id not in seen:
            seen.add(folder_id)
            f = self.folders.get(folder_id)
            if f is None:
                return None
            if not f.get("parent"):
                return f.get("datacenter")
            folder_id = f["parent"]
        return None

    def pool_owner(self, pool_id):
        """('cluster', id) or ('host', id) of the compute resource that holds the pool."""
        seen = set()
        while pool_id and pool_id not in seen:
            seen.add(pool_id)
            p = self.resource_pools.get(pool_id)
            if p is None:
                return None
            if not p.get("parent"):
                return ("cluster", p["cluster"]) if p.get("cluster") else ("host", p["host"])
            pool_id = p["parent"]
        return None

    def root_pool(self, owner_id):
        for p in self.resource_pools.values():
            if not p.get("parent") and owner_id in (p.get("cluster"), p.get("host")):
                return p["resource_pool"]
        return None

    def pool_datacenter(self, pool_id):
        owner = self.pool_owner(pool_id)
        if owner is None:
            return None
        table = self.clusters if owner[0] == "cluster" else self.hosts
        return table[owner[1]]["datacenter"]

    def datastore_by_name(self, name):
        for d in self.datastores.values():
            if d["name"] == name:
                return d
        return None

    def disk_file(self, vmdk_file):
        """Local path of a disk named '[ds] dir/name.vmdk'; None when it cannot be one."""
        parts = split_vmdk_path(vmdk_file)
        if parts is None or self.datastore_by_name(parts[0]) is None:
            return None
        return os.path.join(self.datastores_dir, parts[0], *parts[1].split("/"))

    def new_id(self, prefix):
        """A machine identifier that no machine of the world has."""
        with self.lock:
            while True:
                self.next_id += 1
                ident = "%s-%d" % (prefix, self.next_id)
                if ident not in self.vms:
                    return ident

    # ----- listings ---------------------------------------------------------

    def list_objects(self, kind, filters):
        """Summaries of the objects of one kind that pass every filter.

        `filters` maps a filter name to the list of its values; different
        filters combine with AND, the values of one filter with OR.
        """
        spec = LISTINGS[kind]
        known = spec["filters"]
        checks = []
        for name, values in filters.items():
            if name not in known:
                raise ApiError(400, "INVALID_ARGUMENT", "Unexpected filter '%s'" % name)
            kind_of, test = known[name]
            if name in SINGLE_VALUED:
                if len(values) != 1:
                    raise ApiError(400, "INVALID_ARGUMENT",
                                   "Filter '%s' takes exactly one value" % name)
            if kind_of == "bool":
                if len(values) != 1 or values[0].lower() not in ("true", "false"):
                    raise ApiError(400, "INVALID_ARGUMENT",
                                   "Filter '%s' takes true or false" % name)
                values = [values[0].lower() == "true"]
            elif isinstance(kind_of, tuple):
                bad = [v for v in values if v not in kind_of]
                if bad:
                    raise ApiError(400, "INVALID_ARGUMENT",
                                   "Invalid value '%s' for filter '%s'" % (bad[0], name))
            checks.append((test, set(values) if kind_of != "bool" else values[0]))
        out = []
        for obj in spec["objects"](self):
            if all(test(self, obj, wanted) for test, wanted in checks):
                out.append(spec["summary"](self, obj))
        return out

    def datastore_info(self, ds_id):
        d = self.datastores.get(ds_id)
        if d is None:
            raise ApiError(404, "NOT_FOUND", "Datastore '%s' not found" % ds_id)
        info = {k: d[k] for k in ("name", "type", "accessible", "multiple_host_access",
                                  "thin_provisioning_supported") if k in d}
        if "free_space" in d:
            info["free_space"] = d["free_space"]
        return info


def _ids(key):
    return lambda w, o, wanted: o.get(key) in wanted


def _names(w, o, wanted):
    return o["name"] in wanted


def _folder_dc(w, o, wanted):
    return w.folder_datacenter(o["folder"]) in wanted


def _host_standalone(w, o, wanted):
    return (not o.get("cluster")) == wanted


def _pool_hosts(w, o, wanted):
    kind, ident = w.pool_owner(o["resource_pool"])
    if kind == "host":
        return ident in wanted
    return any(w.hosts[h].get("cluster") == ident for h in wanted if h in w.hosts)


def _pool_clusters(w, o, wanted):
    kind, ident = w.pool_owner(o["resource_pool"])
    return kind == "cluster" and ident in wanted


def _vm_summary(w, vm):
    return vm.summary()


def _summary(*keys):
    def make(w, o):
        return {k: o[k] for k in keys if k in o}
    return make


_COMMON = {"names": ("multi", _names), "folders": ("multi", _ids("parent_folder"))}

LISTINGS = {
    "datacenter": {
        "objects": lambda w: w.datacenters.values(),
        "summary": _summary("datacenter", "name"),
        "filters": {"datacenters": ("multi", _ids("datacenter")), **_COMMON},
    },
    "folder": {
        "objects": lambda w: w.folders.values(),
        "summary": _summary("folder", "name", "type"),
        "filters": {
            "folders": ("multi", _ids("folder")),
            "names": ("multi", _names),
            "type": (FOLDER_TYPES, lambda w, o, wanted: o["type"] in wanted),
            "parent_folders": ("multi", _ids("parent")),
            "datacenters": ("multi", _folder_dc),
        },
    },
    "resource-pool": {
        "objects": lambda w: w.resource_pools.values(),
        "summary": _summary("resource_pool", "name"),
        "filters": {
            "resource_pools": ("multi", _ids("resource_pool")),
            "names": ("multi", _names),
            "parent_resource_pools": ("multi", _ids("parent")),
            "datacenters": ("multi", lambda w, o, wanted:
                            w.pool_datacenter(o["resource_pool"]) in wanted),
            "hosts": ("multi", _pool_hosts),
            "clusters": ("multi", _pool_clusters),
        },
    },
    "host": {
        "objects": lambda w: w.hosts.values(),
        "summary": _summary("host", "name", "connection_state", "power_state"),
        "filters": {
            "hosts": ("multi", _ids("host")),
            "datacenters": ("multi", _ids("datacenter")),
            "standalone": ("bool", _host_standalone),
            "clusters": ("multi", _ids("cluster")),
            "connection_states": (HOST_CONNECTION_STATES,
                                  lambda w, o, wanted: o["connection_state"] in wanted),
            **_COMMON,
        },
    },
    "cluster": {
        "objects": lambda w: w.clusters.values(),
        "summary": _summary("cluster", "name", "ha_enabled", "drs_enabled"),
        "filters": {"clusters": ("multi", _ids("cluster")),
                    "datacenters": ("multi", _ids("datacenter")), **_COMMON},
    },
    "network": {
        "objects": lambda w: w.networks.values(),
        "summary": _summary("network", "name", "type"),
        "filters": {"networks": ("multi", _ids("network")),
                    "types": (NETWORK_TYPES, lambda w, o, wanted: o["type"] in wanted),
                    "datacenters": ("multi", _ids("datacenter")), **_COMMON},
    },
    "datastore": {
        "objects": lambda w: w.datastores.values(),
        "summary": _summary("datastore", "name", "type", "free_space", "capacity"),
        "filters": {"datastores": ("multi", _ids("datastore")),
                    "types": (DATASTORE_TYPES, lambda w, o, wanted: o["type"] in wanted),
                    "datacenters": ("multi", _ids("datacenter")), **_COMMON},
    },
    "vm": {
        "objects": lambda w: list(w.vms.values()),
        "summary": _vm_summary,
        "filters": {
            "vms": ("multi", lambda w, vm, wanted: vm.id in wanted),
            "names": ("multi", lambda w, vm, wanted: vm.info["name"] in wanted),
            "folders": ("multi", lambda w, vm, wanted: vm.folder in wanted),
            "datacenters": ("multi", lambda w, vm, wanted:
                            w.folder_datacenter(vm.folder) in wanted),
            "hosts": ("multi", lambda w, vm, wanted: vm.host in wanted),
            "clusters": ("multi", lambda w, vm, wanted:
                         w.hosts[vm.host].get("cluster") in wanted),
            "resource_pools": ("multi", lambda w, vm, wanted: vm.resource_pool in wanted),
            "power_states": (POWER_STATES, lambda w, vm, wanted: vm.power_state() in wanted),
        },
    },
}
