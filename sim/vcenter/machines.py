"""Virtual machines of the simulated vCenter Server: hardware, power, guest.

A machine keeps its hardware exactly in the form that GET /api/vcenter/vm/{vm}
answers (`info`, without the power state); its disks are flat files under the
datastore directories, and a disk's capacity is the size of its file.
"""

import copy
import datetime
import os
import posixpath
import time

from errors import ApiError
from world import WorldError, split_vmdk_path

TOOLS_BUILTIN_TEST = "/usr/bin/test"


def _bad(message):
    return ApiError(400, "INVALID_ARGUMENT", message)


def _iso(ts):
    t = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def _make_flat_file(path, capacity):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(capacity)


class Process:
    def __init__(self, pid, path, arguments, user, exit_code, duration_s, until_file=None):
        self.pid = pid
        self.path = path
        self.arguments = arguments
        self.user = user
        self.exit_code = exit_code
        self.duration_s = duration_s  # None: never ends
        self.until_file = until_file  # when given, the program ends once this file exists
        self.started = time.time()

    def finished_at(self):
        """The time the program ended, or None while it runs."""
        if self.until_file is not None:
            try:
                return max(self.started, os.stat(self.until_file).st_mtime)
            except FileNotFoundError:
                return None
        if self.duration_s is not None and time.time() >= self.started + self.duration_s:
            return self.started + self.duration_s
        return None

    def info(self):
        out = {"name": posixpath.basename(self.path), "owner": self.user,
               "command": self.path + (" " + self.arguments if self.arguments else ""),
               "started": _iso(self.started)}
        finished = self.finished_at()
        if finished is not None:
            out["finished"] = _iso(finished)
            out["exit_code"] = self.exit_code
        return out


class Machine:
    def __init__(self, world, ident, info, folder, resource_pool, host, power_state):
        self.world = world
        self.id = ident
        self.info = info
        self.folder = folder
        self.resource_pool = resource_pool
        self.host = host
        self.state = power_state
        self.pending = None          # [target state, GET power polls left]
        self.tools = {"installed": False, "runs": False}
        self.guest_credentials = {}
        self.guest_files = set()
        self.guest_programs = {}
        self.processes = {}
        self.next_pid = 1000
        self.snapshots = []

    # ----- construction ---------------------------------------------------

    @staticmethod
    def from_world(world, entry):
        ident = entry.get("vm")
        info = copy.deepcopy(entry.get("info"))
        if not isinstance(ident, str) or not ident or not isinstance(info, dict):
            raise WorldError("a vm needs 'vm' and 'info': %r" % (entry,))
        if not isinstance(info.get("name"), str):
            raise WorldError("vm %s has no name" % ident)
        folder, pool, host = entry.get("folder"), entry.get("resource_pool"), entry.get("host")
        if world.folders.get(folder, {}).get("type") != "VIRTUAL_MACHINE":
            raise WorldError("vm %s: %r is not a VM folder" % (ident, folder))
        if pool not in world.resource_pools or host not in world.hosts:
            raise WorldError("vm %s: unknown resource pool or host" % ident)
        owner = world.pool_owner(pool)
        h = world.hosts[host]
        if owner != (("cluster", h["cluster"]) if h.get("cluster") else ("host", host)):
            raise WorldError("vm %s: pool %s does not belong to host %s" % (ident, pool, host))
        state = entry.get("power_state", "POWERED_OFF")
        if state not in ("POWERED_OFF", "POWERED_ON", "SUSPENDED"):
            raise WorldError("vm %s: bad power_state" % ident)
        vm = Machine(world, ident, info, folder, pool, host, state)
        vm.tools.update(entry.get("tools") or {})
        guest = entry.get("guest") or {}
        vm.guest_credentials = dict(guest.get("credentials") or {})
        vm.guest_files = set(guest.get("files") or [])
        vm.guest_programs = dict(guest.get("programs") or {})
        for key, disk in (info.get("disks") or {}).items():
            vmdk = (disk.get("backing") or {}).get("vmdk_file")
            path = world.disk_file(vmdk)
            if path is None:
                raise WorldError("vm %s disk %s: bad vmdk_file %r" % (ident, key, vmdk))
            if not os.path.exists(path):
                _make_flat_file(path, int(disk.get("capacity") or 0))
        return vm

    # ----- views --------------------------------------------------------------

    def power_state(self):
        return self.state

    def full_info(self):
        out = copy.deepcopy(self.info)
        out["power_state"] = self.state
        for disk in (out.get("disks") or {}).values():
            path = self.world.disk_file((disk.get("backing") or {}).get("vmdk_file"))
            if path and os.path.exists(path):
                disk["capacity"] = os.path.getsize(path)
        return out

    def summary(self):
        out = {"vm": self.id, "name": self.info["name"], "power_state": self.state}
        if "count" in (self.info.get("cpu") or {}):
            out["cpu_count"] = self.info["cpu"]["count"]
        if "size_MiB" in (self.info.get("memory") or {}):
            out["memory_size_MiB"] = self.info["memory"]["size_MiB"]
        return out

    def datacenter(self):
        return self.world.folder_datacenter(self.folder)

    def disk_paths(self):
        out = []
        for disk in (self.info.get("disks") or {}).values():
            path = self.world.disk_file((disk.get("backing") or {}).get("vmdk_file"))
            if path:
                out.append(path)
        return out

    # ----- power ---------------------------------------------------------------

    def poll_power(self):
        """The state that GET .../power reports; a pending change lands after its polls."""
        state = self.state
        if self.pending:
            self.pending[1] -= 1
            if self.pending[1] <= 0:
                self.state, self.pending = self.pending[0], None
        return state

    def _target(self):
        return self.pending[0] if self.pending else self.state

    def _go(self, target):
        polls = int(self.world.hooks.get("power_polls") or 0)
        if target == self.state:
            self.pending = None
        elif polls <= 0:
            self.state, self.pending = target, None
        else:
            self.pending = [target, polls]

    def power_action(self, action):
        now = self._target()
        if action == "start":
            if now == "POWERED_ON":
                raise ApiError(400, "ALREADY_IN_DESIRED_STATE", "Virtual machine is already powered on")
            self._go("POWERED_ON")
        elif action == "stop":
            if now == "POWERED_OFF":
                raise ApiError(400, "ALREADY_IN_DESIRED_STATE", "Virtual machine is already powered off")
            self._go("POWERED_OFF")
        elif action == "suspend":
            if now == "SUSPENDED":
                raise ApiError(400, "ALREADY_IN_DESIRED_STATE", "Virtual machine is already suspended")
            if now == "POWERED_OFF":
                raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "Virtual machine is powered off")
            self._go("SUSPENDED")
        elif action == "reset":
            if now != "POWERED_ON":
                raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "Virtual machine is not powered on")
        else:
            raise ApiError(404, "OPERATION_NOT_FOUND", "Unknown power action '%s'" % action)

    def guest_shutdown(self):
        if not self.tools_running():
            raise ApiError(503, "SERVICE_UNAVAILABLE", "VMware Tools is not running")
        if self._target() != "POWERED_ON":
            raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "Virtual machine is not powered on")
        self._go("POWERED_OFF")

    # ----- tools and guest operations --------------------------------------------

    def tools_running(self):
        return self.state == "POWERED_ON" and bool(self.tools.get("installed")) \
            and bool(self.tools.get("runs"))

    def tools_info(self):
        installed = bool(self.tools.get("installed"))
        out = {"auto_update_supported": False, "upgrade_policy": "MANUAL",
               "run_state": "RUNNING" if self.tools_running() else "NOT_RUNNING",
               "version_status": "CURRENT" if installed else "NOT_INSTALLED"}
        if installed:
            out["version"] = str(self.tools.get("version", "12352"))
            out["version_number"] = int(self.tools.get("version_number", 12352))
        return out

    def guest_operations_info(self):
        return {"guest_operations_ready": self.tools_running(),
                "interactive_guest_operations_ready": False}

    def _check_guest(self, body):
        if not self.tools_running():
            raise ApiError(503, "SERVICE_UNAVAILABLE", "Guest operations are not ready")
        creds = body.get("credentials") if isinstance(body, dict) else None
        if not isinstance(creds, dict) or creds.get("type") != "USERNAME_PASSWORD" \
                or creds.get("user_name") not in self.guest_credentials \
                or self.guest_credentials[creds.get("user_name")] != creds.get("password"):
            raise ApiError(401, "UNAUTHENTICATED", "Failed to authenticate with the guest operating system")
        return creds["user_name"]

    def _program(self, path, arguments):
        prog = self.guest_programs.get(path)
        if prog is None and path == TOOLS_BUILTIN_TEST:
            args = arguments.split()
            if len(args) == 2 and args[0] in ("-f", "-e"):
                return (0 if args[1] in self.guest_files else 1), 0.0, None
            return 2, 0.0, None
        if prog is None:
            raise ApiError(404, "NOT_FOUND", "File %s was not found" % path)
        prog = dict(prog)
        prog.update((prog.get("by_arguments") or {}).get(arguments) or {})
        duration = prog.get("duration_ms", 0)
        return (int(prog.get("exit_code", 0)), (None if duration is None else duration / 1000.0),
                prog.get("until_file"))

    def create_process(self, body):
        user = self._check_guest(body)
        spec = body.get("spec")
        if not isinstance(spec, dict) or not isinstance(spec.get("path"), str) or not spec["path"]:
            raise _bad("spec.path is required")
        arguments = spec.get("arguments") or ""
        if not isinstance(arguments, str):
            raise _bad("spec.arguments must be a string")
        exit_code, duration, until_file = self._program(spec["path"], arguments)
        self.next_pid += 1
        proc = Process(self.next_pid, spec["path"], arguments, user, exit_code, duration, until_file)
        self.processes[proc.pid] = proc
        return proc.pid

    def process_info(self, pid, body):
        self._check_guest(body)
        proc = self.processes.get(pid)
        if proc is None:
            raise ApiError(404, "NOT_FOUND", "Process %d was not found" % pid)
        return proc.info()

    # ----- disks --------------------------------------------------------------------

    def home(self):
        """(datastore name, directory) that holds the machine's files."""
        for disk in (self.info.get("disks") or {}).values():
            parts = split_vmdk_path((disk.get("backing") or {}).get("vmdk_file"))
            if parts:
                return parts[0], posixpath.dirname(parts[1])
        return getattr(self, "home_dir", (None, None))

    def disk_summaries(self):
        return [{"disk": key} for key in (self.info.get("disks") or {})]

    def add_disk(self, spec):
        from builder import DeviceBuilder
        if self.state == "SUSPENDED":
            raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "Virtual machine is suspended")
        ds_name, directory = self.home()
        if ds_name is None:
            raise _bad("the machine has no home directory")
        b = DeviceBuilder(self.world, self.info["name"], ds_name, directory, self.info)
        count = len(self.info.get("disks") or {})
        key, disk, path, capacity = b.disk(spec, count, count + 1)
        if disk["type"] == "IDE" and self.state == "POWERED_ON":
            raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "IDE disks cannot be added while powered on")
        if os.path.exists(path):
            raise ApiError(400, "ALREADY_EXISTS", "File %s already exists" % disk["backing"]["vmdk_file"])
        _make_flat_file(path, capacity)
        self.info.setdefault("disks", {})[key] = disk
        return key

    def remove_disk(self, key):
        disk = (self.info.get("disks") or {}).get(key)
        if disk is None:
            raise ApiError(404, "NOT_FOUND", "Disk %s was not found" % key)
        if self.state == "SUSPENDED" or (self.state == "POWERED_ON" and disk.get("type") == "IDE"):
            raise ApiError(400, "NOT_ALLOWED_IN_CURRENT_STATE", "The disk cannot be removed now")
        # Like the real operation, the disk file stays on the datastore.
        del self.info["disks"][key]
