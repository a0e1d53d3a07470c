/*
 * Sets up the simulator world and the helpers shared by the machine-operation tests.
 * operations_world returns one JSON text, with kFullMachine spliced in as the first entry of its
 * machine list, and the OpsSimTest fixture hands that text to its SimServer. answer_machine_with
 * and clear_faults replace the simulator's fault rules through set_hooks. logged_post_bodies reads
 * request bodies back out of the fixture's log, so it only finds them when the client ran with
 * verbose settings. spec_fields flattens a VMSpec into "path=value" lines through a FieldLines
 * collector, so two descriptions compared as vectors point at the field that differs.
 */
#include "ops_test_support.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <sstream>

namespace kx_rest_test {

// Matches the "root" key of vm-run's guest credentials in operations_world, so a run with
// kGuestUser and kGuestPassword is accepted by the simulator.
const char* const kGuestUser = "root";
// Once the world's JSON escapes are read, the credential stored for "root" is this same text,
// pa"ss\w0rd. Its double quote and backslash must reach the simulator unchanged inside a JSON
// request body, and the power tests search the log for it and its escaped form.
const char* const kGuestPassword = "pa\"ss\\w0rd";

namespace {

// Device keys, addresses and defaults are those that the simulator itself
// gives a machine created from this machine's description, so that a copy
// can be compared with the original.
const char* const kFullMachine = R"json(
    {"vm": "vm-full", "folder": "group-v3", "resource_pool": "resgroup-2", "host": "host-1",
     "info": {
      "name": "full", "guest_OS": "OTHER_LINUX_64",
      "hardware": {"version": "VMX_19", "upgrade_policy": "NEVER", "upgrade_status": "NONE"},
      "boot": {"type": "EFI", "delay": 1500, "retry": true, "retry_delay": 7000, "enter_setup_mode": false,
               "efi_legacy_boot": false, "network_protocol": "IPV4"},
      "boot_devices": [{"type": "DISK"}, {"type": "ETHERNET"}, {"type": "CDROM"}],
      "cpu": {"count": 4, "cores_per_socket": 2, "hot_add_enabled": true, "hot_remove_enabled": false},
      "memory": {"size_MiB": 2048, "hot_add_enabled": true},
      "disks": {
       "2000": {"label": "Hard disk 1", "type": "SCSI", "scsi": {"bus": 0, "unit": 0}, "capacity": 1048576,
                "backing": {"type": "VMDK_FILE", "vmdk_file": "[ds1] full/full.vmdk"}},
       "3000": {"label": "Hard disk 2", "type": "IDE", "ide": {"primary": true, "master": true},
                "capacity": 2097152, "backing": {"type": "VMDK_FILE", "vmdk_file": "[ds1] full/full_1.vmdk"}},
       "16000": {"label": "Hard disk 3", "type": "SATA", "sata": {"bus": 0, "unit": 0}, "capacity": 1048576,
                 "backing": {"type": "VMDK_FILE", "vmdk_file": "[ds1] full/full_2.vmdk"}},
       "32000": {"label": "Hard disk 4", "type": "NVME", "nvme": {"bus": 0, "unit": 0}, "capacity": 1048576,
                 "backing": {"type": "VMDK_FILE", "vmdk_file": "[ds1] full/full_3.vmdk"}}},
      "cdroms": {
       "3001": {"label": "CD/DVD drive 1", "type": "IDE", "ide": {"primary": true, "master": false},
                "backing": {"type": "CLIENT_DEVICE", "device_access_type": "EMULATION"},
                "state": "NOT_CONNECTED", "start_connected": false, "allow_guest_control": true},
       "16001": {"label": "CD/DVD drive 2", "type": "SATA", "sata": {"bus": 0, "unit": 1},
                 "backing": {"type": "CLIENT_DEVICE", "device_access_type": "EMULATION"},
                 "state": "NOT_CONNECTED", "start_connected": true, "allow_guest_control": false}},
      "nics": {
       "4000": {"label": "Network adapter 1", "type": "VMXNET3", "mac_type": "MANUAL",
                "mac_address": "00:50:56:aa:bb:01", "wake_on_lan_enabled": true,
                "upt_compatibility_enabled": false, "pci_slot_number": 192,
                "backing": {"type": "STANDARD_PORTGROUP", "network": "network-1", "network_name": "VM Network"},
                "state": "NOT_CONNECTED", "start_connected": true, "allow_guest_control": true},
       "4001": {"label": "Network adapter 2", "type": "E1000E", "mac_type": "MANUAL",
                "mac_address": "00:50:56:aa:bb:02", "wake_on_lan_enabled": false,
                "backing": {"type": "DISTRIBUTED_PORTGROUP", "network": "dvportgroup-1",
                            "network_name": "dv pg", "distributed_port": "12",
                            "distributed_switch_uuid": "50 2a 7c 1e"},
                "state": "NOT_CONNECTED", "start_connected": false, "allow_guest_control": false}},
      "scsi_adapters": {
       "1000": {"label": "SCSI controller 0", "type": "PVSCSI", "scsi": {"bus": 0, "unit": 7},
                "sharing": "NONE", "pci_slot_number": 160, "backing": {"type": "ignored"}}},
      "sata_adapters": {
       "15000": {"label": "SATA controller 0", "type": "AHCI", "bus": 0, "pci_slot_number": 33}},
      "nvme_adapters": {
       "31000": {"label": "NVMe controller 0", "bus": 0, "pci_slot_number": 256}},
      "parallel_ports": {
       "10000": {"label": "Parallel port 1", "backing": {"type": "FILE", "file": "[ds1] full/lpt.out"},
                 "state": "NOT_CONNECTED", "start_connected": false, "allow_guest_control": false}},
      "serial_ports": {
       "9000": {"label": "Serial port 1", "yield_on_poll": true,
                "backing": {"type": "PIPE_SERVER", "pipe": "\\\\.\\pipe\\com1", "no_rx_loss": true},
                "state": "NOT_CONNECTED", "start_connected": false, "allow_guest_control": true},
       "9001": {"label": "Serial port 2", "yield_on_poll": false,
                "backing": {"type": "NETWORK_SERVER", "network_location": "telnet://:9001"},
                "state": "NOT_CONNECTED", "start_connected": true, "allow_guest_control": false}},
      "floppies": {
       "8000": {"label": "Floppy drive 1", "backing": {"type": "IMAGE_FILE", "image_file": "[ds1] full/boot.flp"},
                "state": "NOT_CONNECTED", "start_connected": false, "allow_guest_control": false}}}})json";

} // namespace

// Each machine after vm-full serves a case of the tests. vm-run has running tools, guest
// credentials, and programs with exit codes 0 and 3 plus one with a null duration. vm-quiet has no
// tools installed and vm-susp is suspended. vm-web and vm-web2 hold the names "web" and "web_2" in
// group-v2, while vm-app reuses "web" in the other datacenter's folder. vm-quote has a double
// quote in its name. The hosts, pools and datastores cover connected, unresponsive and
// disconnected, clustered and standalone, accessible and inaccessible cases.
std::string operations_world()
{
    // The first literal is wrapped in std::string so the + operators join strings instead of
    // trying to add two character pointers. The first literal ends right after "vms": [ and the
    // second begins with a comma, so kFullMachine must stay exactly one JSON object with no comma
    // of its own, or the joined text no longer parses. Inside the JSON, "pa\"ss\\w0rd" and
    // "C:\\temp\\new" read as pa"ss\w0rd and C:\temp\new.
    return std::string(R"json({
  "users": {"administrator@vsphere.local": "Secret-Pass1"},
  "datacenters": [
    {"datacenter": "datacenter-1", "name": "DC One"},
    {"datacenter": "datacenter-2", "name": "DC Two"}
  ],
  "folders": [
    {"folder": "group-v1", "name": "vm", "type": "VIRTUAL_MACHINE", "datacenter": "datacenter-1"},
    {"folder": "group-v2", "name": "prod", "type": "VIRTUAL_MACHINE", "parent": "group-v1"},
    {"folder": "group-v3", "name": "web tier", "type": "VIRTUAL_MACHINE", "parent": "group-v2"},
    {"folder": "group-v4", "name": "vCLS", "type": "VIRTUAL_MACHINE", "parent": "group-v1"},
    {"folder": "group-v5", "name": "vCLS-apps", "type": "VIRTUAL_MACHINE", "parent": "group-v1"},
    {"folder": "group-v10", "name": "vm", "type": "VIRTUAL_MACHINE", "datacenter": "datacenter-2"}
  ],
  "clusters": [
    {"cluster": "domain-c1", "name": "Cluster A", "datacenter": "datacenter-1", "ha_enabled": true, "drs_enabled": true}
  ],
  "hosts": [
    {"host": "host-1", "name": "esx1.lab", "datacenter": "datacenter-1", "cluster": "domain-c1",
     "connection_state": "CONNECTED", "power_state": "POWERED_ON"},
    {"host": "host-2", "name": "esx2.lab", "datacenter": "datacenter-1", "cluster": "domain-c1",
     "connection_state": "NOT_RESPONDING", "power_state": "POWERED_ON"},
    {"host": "host-3", "name": "esx3.lab", "datacenter": "datacenter-1",
     "connection_state": "CONNECTED", "power_state": "POWERED_ON"},
    {"host": "host-4", "name": "esx4.lab", "datacenter": "datacenter-1",
     "connection_state": "DISCONNECTED", "power_state": "POWERED_OFF"},
    {"host": "host-5", "name": "esx5.lab", "datacenter": "datacenter-2",
     "connection_state": "CONNECTED", "power_state": "POWERED_ON"}
  ],
  "resource_pools": [
    {"resource_pool": "resgroup-1", "name": "Resources", "cluster": "domain-c1"},
    {"resource_pool": "resgroup-2", "name": "gold", "parent": "resgroup-1"},
    {"resource_pool": "resgroup-3", "name": "Resources", "host": "host-3"},
    {"resource_pool": "resgroup-4", "name": "Resources", "host": "host-4"},
    {"resource_pool": "resgroup-5", "name": "Resources", "host": "host-5"}
  ],
  "networks": [
    {"network": "network-1", "name": "VM Network", "type": "STANDARD_PORTGROUP", "datacenter": "datacenter-1"},
    {"network": "dvportgroup-1", "name": "dv pg", "type": "DISTRIBUTED_PORTGROUP", "datacenter": "datacenter-1",
     "distributed_switch_uuid": "50 2a 7c 1e"}
  ],
  "datastores": [
    {"datastore": "datastore-1", "name": "ds1", "type": "VMFS", "datacenter": "datacenter-1",
     "accessible": true, "multiple_host_access": true, "thin_provisioning_supported": true,
     "capacity": 107374182400, "free_space": 53687091200},
    {"datastore": "datastore-2", "name": "ds (2)", "type": "NFS", "datacenter": "datacenter-1",
     "accessible": true, "multiple_host_access": true, "thin_provisioning_supported": false,
     "capacity": 1073741824, "free_space": 1073741824},
    {"datastore": "datastore-3", "name": "old", "type": "VMFS", "datacenter": "datacenter-1",
     "accessible": false, "multiple_host_access": false, "thin_provisioning_supported": true,
     "capacity": 1073741824, "free_space": 0},
    {"datastore": "datastore-5", "name": "local5", "type": "VMFS", "datacenter": "datacenter-2",
     "accessible": true, "multiple_host_access": false, "thin_provisioning_supported": true,
     "capacity": 1073741824, "free_space": 1073741824}
  ],
  "vms": [)json") +
           kFullMachine + R"json(,
    {"vm": "vm-run", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "power_state": "POWERED_ON", "tools": {"installed": true, "runs": true},
     "guest": {"credentials": {"root": "pa\"ss\\w0rd", "admin": "C:\\temp\\new"},
               "programs": {"/opt/kx/quiesce.sh": {"exit_code": 0, "duration_ms": 1500},
                            "/opt/kx/fail.sh": {"exit_code": 3, "duration_ms": 1500},
                            "/opt/kx/hang.sh": {"duration_ms": null}},
               "files": ["/opt/kx/quiesce.sh"]},
     "info": {"name": "app server", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}},
    {"vm": "vm-quiet", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "power_state": "POWERED_ON", "tools": {"installed": false},
     "info": {"name": "quiet", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}},
    {"vm": "vm-susp", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "power_state": "SUSPENDED",
     "info": {"name": "sleeper", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}},
    {"vm": "vm-web", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "info": {"name": "web", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}},
    {"vm": "vm-web2", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "info": {"name": "web_2", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}},
    {"vm": "vm-quote", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "info": {"name": "db \"main\"", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}},
    {"vm": "vm-app", "folder": "group-v10", "resource_pool": "resgroup-5", "host": "host-5",
     "info": {"name": "web", "cpu": {"count": 1}, "memory": {"size_MiB": 512}}}
  ]
})json";
}

// Builds a setting holding one fault rule and sends it with set_hooks, as clear_faults does with
// an empty list. The body goes through boost::json::serialize of a JSON string value, so its
// quotes, backslashes and control characters come out escaped. vm and status are written in as
// they are, so vm must hold no quote or backslash. For vm-x, 500 and {"a":1} the setting is
// {"faults":[{"method":"GET","path":"/api/vcenter/vm/vm-x","status":500,"body":"{\"a\":1}"}]}.
void OpsSimTest::answer_machine_with(const std::string& vm, int status, const std::string& body) const
{
    // A stream is used so that the integer status is formatted into the text alongside the
    // strings.
    std::ostringstream rule;
    rule << R"({"faults":[{"method":"GET","path":"/api/vcenter/vm/)" << vm << R"(","status":)" << status
         << R"(,"body":)" << boost::json::serialize(boost::json::value(body)) << "}]}";
    sim_.set_hooks(rule.str());
}

// Finds each occurrence of the marker in the log and takes the text after it up to the end of that
// line or of the log. It then cuts that text at the last single quote, which closes the logged
// body; using rfind keeps any quote inside the body. From the line ...: POST BODY: '{"n": "it's"}'
// it yields {"n": "it's"}. A line with no closing quote is kept whole, since rfind then gives npos
// and substr keeps everything.
std::vector<std::string> OpsSimTest::logged_post_bodies() const
{
    std::vector<std::string> out;
    // The log is read once, so every position found below refers to the same text.
    const std::string all = log();
    const std::string marker = ": POST BODY: '";
    // Each search starts one past the current match, so every marker is visited once and the loop
    // ends when find returns npos.
    for (auto pos = all.find(marker); pos != std::string::npos; pos = all.find(marker, pos + 1)) {
        const auto start = pos + marker.size();
        const auto end = all.find('\n', start);
        // When no line break follows, the text runs to the end of the log; otherwise end - start
        // is the length of the rest of the line.
        const std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out.push_back(line.substr(0, line.rfind('\'')));
    }
    return out;
}

namespace {

// Collects "path=value" lines.
class FieldLines {
public:
    // Holds a reference to the caller's vector, which must outlive the collector; in spec_fields
    // both are locals, and the vector is returned after the last line is added.
    explicit FieldLines(std::vector<std::string>& out) : out_(out) {}
    // Each value is taken as const std::string&, so every spec field passed in must convert to it.
    // An empty field still gives a line, ending in "=".
    void operator()(const std::string& path, const std::string& value) { out_.push_back(path + "=" + value); }

private:
    // A reference member makes the collector non-assignable, and lines go straight into the
    // caller's vector with no copy kept here.
    std::vector<std::string>& out_;
};

void ide_fields(FieldLines& add, const std::string& p, const IDE& a)
{
    add(p + ".ide.master", a.master);
    add(p + ".ide.primary", a.primary);
}

// Works for any address type with bus and unit members. The caller puts the kind into the prefix,
// so cdroms[0] with ".sata" gives cdroms[0].sata.bus and cdroms[0].sata.unit.
template <class Address>
void bus_unit_fields(FieldLines& add, const std::string& p, const Address& a)
{
    add(p + ".bus", a.bus);
    add(p + ".unit", a.unit);
}

// Writes cdroms, disks and nics in list order with the index in each path, so devices of two
// descriptions are paired by position; the same devices in another order show as differing lines.
// Every address kind is written for each device whatever its type, so a value left in an unused
// address kind also shows up.
void device_fields(FieldLines& add, const VMSpec& s)
{
    for (std::size_t i = 0; i < s.cdroms.size(); ++i) {
        const auto& d = s.cdroms[i];
        const std::string p = "cdroms[" + std::to_string(i) + "]";
        add(p + ".key", d.key);
        add(p + ".allow_guest_control", d.allow_guest_control);
        add(p + ".auto_detect", d.auto_detect);
        add(p + ".device_access_type", d.device_access_type);
        add(p + ".backing_type", d.backing_type);
        add(p + ".start_connected", d.start_connected);
        add(p + ".type", d.type);
        ide_fields(add, p, d.ide);
        bus_unit_fields(add, p + ".sata", d.sata);
    }
    for (std::size_t i = 0; i < s.disks.size(); ++i) {
        const auto& d = s.disks[i];
        const std::string p = "disks[" + std::to_string(i) + "]";
        add(p + ".key", d.key);
        add(p + ".name", d.name);
        add(p + ".vmdk_file", d.vmdk_file);
        add(p + ".vmdk_path", d.vmdk_path);
        add(p + ".backing_type", d.backing_type);
        add(p + ".type", d.type);
        add(p + ".capacity", d.capacity);
        ide_fields(add, p, d.ide);
        bus_unit_fields(add, p + ".nvme", d.nvme);
        bus_unit_fields(add, p + ".sata", d.sata);
        bus_unit_fields(add, p + ".scsi", d.scsi);
        // The datastore's identifier and name are joined with no separator into one value, so
        // "datastore-1" and "ds1" give disks[i].datastore=datastore-1ds1; a change in either part
        // changes the line.
        add(p + ".datastore", d.datastore.datastore + d.datastore.name);
    }
    for (std::size_t i = 0; i < s.nics.size(); ++i) {
        const auto& n = s.nics[i];
        const std::string p = "nics[" + std::to_string(i) + "]";
        add(p + ".key", n.key);
        add(p + ".allow_guest_control", n.allow_guest_control);
        add(p + ".mac_type", n.mac_type);
        add(p + ".mac_address", n.mac_address);
        add(p + ".pci_slot_number", n.pci_slot_number);
        add(p + ".start_connected", n.start_connected);
        add(p + ".type", n.type);
        add(p + ".wake_on_lan_enabled", n.wake_on_lan_enabled);
        add(p + ".upt_compatibility_enabled", n.upt_compatibility_enabled);
        add(p + ".backing.distributed_port", n.backing.distributed_port);
        add(p + ".backing.type", n.backing.type);
        add(p + ".backing.network", n.backing.network);
    }
}

// Writes the NVMe, SATA and SCSI adapters and the parallel ports, serial ports and floppies, each
// list in index order as in device_fields. Every backing member of a port is written, not only the
// one its backing type uses, so a serial port's file, host device, pipe, network location and
// proxy all appear even when empty.
void port_and_adapter_fields(FieldLines& add, const VMSpec& s)
{
    for (std::size_t i = 0; i < s.nvme_adapters.size(); ++i) {
        const std::string p = "nvme_adapters[" + std::to_string(i) + "]";
        add(p + ".key", s.nvme_adapters[i].key);
        add(p + ".bus", s.nvme_adapters[i].bus);
        add(p + ".pci_slot_number", s.nvme_adapters[i].pci_slot_number);
    }
    for (std::size_t i = 0; i < s.parallel_ports.size(); ++i) {
        const auto& d = s.parallel_ports[i];
        const std::string p = "parallel_ports[" + std::to_string(i) + "]";
        add(p + ".key", d.key);
        add(p + ".allow_guest_control", d.allow_guest_control);
        add(p + ".start_connected", d.start_connected);
        add(p + ".backing_type", d.backing_type);
        add(p + ".file", d.file);
        add(p + ".host_device", d.host_device);
    }
    for (std::size_t i = 0; i < s.sata_adapters.size(); ++i) {
        const std::string p = "sata_adapters[" + std::to_string(i) + "]";
        add(p + ".key", s.sata_adapters[i].key);
        add(p + ".bus", s.sata_adapters[i].bus);
        add(p + ".pci_slot_number", s.sata_adapters[i].pci_slot_number);
        add(p + ".type", s.sata_adapters[i].type);
    }
    for (std::size_t i = 0; i < s.scsi_adapters.size(); ++i) {
        const std::string p = "scsi_adapters[" + std::to_string(i) + "]";
        add(p + ".key", s.scsi_adapters[i].key);
        add(p + ".bus", s.scsi_adapters[i].bus);
        add(p + ".pci_slot_number", s.scsi_adapters[i].pci_slot_number);
        add(p + ".sharing", s.scsi_adapters[i].sharing);
        add(p + ".type", s.scsi_adapters[i].type);
    }
    for (std::size_t i = 0; i < s.serial_ports.size(); ++i) {
        const auto& d = s.serial_ports[i];
        const std::string p = "serial_ports[" + std::to_string(i) + "]";
        add(p + ".key", d.key);
        add(p + ".allow_guest_control", d.allow_guest_control);
        add(p + ".start_connected", d.start_connected);
        add(p + ".yield_on_poll", d.yield_on_poll);
        add(p + ".backing.file", d.backing.file);
        add(p + ".backing.host_device", d.backing.host_device);
        add(p + ".backing.network_location", d.backing.network_location);
        add(p + ".backing.no_rx_loss", d.backing.no_rx_loss);
        add(p + ".backing.pipe", d.backing.pipe);
        add(p + ".backing.proxy", d.backing.proxy);
        add(p + ".backing.type", d.backing.type);
    }
    for (std::size_t i = 0; i < s.floppies.size(); ++i) {
        const auto& d = s.floppies[i];
        const std::string p = "floppies[" + std::to_string(i) + "]";
        add(p + ".key", d.key);
        add(p + ".allow_guest_control", d.allow_guest_control);
        add(p + ".start_connected", d.start_connected);
        add(p + ".backing.host_device", d.backing.host_device);
        add(p + ".backing.image_file", d.backing.image_file);
        add(p + ".backing.type", d.backing.type);
    }
}

} // namespace

// Top-level members come first, then boot settings, CPU, boot devices, devices, and ports with
// adapters. Both descriptions in a comparison take this same order, so the nth line of one lines
// up with the nth of the other as long as their lists have the same lengths.
std::vector<std::string> spec_fields(const VMSpec& s)
{
    std::vector<std::string> out;
    // add writes into out, which is returned only after every line is in.
    FieldLines add(out);
    add("id", s.id);
    add("name", s.name);
    add("guest_OS", s.guest_OS);
    add("hardware_version", s.hardware_version);
    add("memory_size_MiB", s.memory_size_MiB);
    add("memory_hot_add_enabled", s.memory_hot_add_enabled);
    // The five placement members go into one line in the fixed order
    // cluster|datastore|folder|host|resource_pool, empty ones included. A placement with only
    // folder group-v3 and pool resgroup-2 gives placement=||group-v3||resgroup-2, so each part
    // keeps its position.
    add("placement", s.placement.cluster + "|" + s.placement.datastore + "|" + s.placement.folder + "|" +
                         s.placement.host + "|" + s.placement.resource_pool);
    add("boot.delay", s.boot.delay);
    add("boot.efi_legacy_boot", s.boot.efi_legacy_boot);
    add("boot.enter_setup_mode", s.boot.enter_setup_mode);
    add("boot.network_protocol", s.boot.network_protocol);
    add("boot.retry", s.boot.retry);
    add("boot.retry_delay", s.boot.retry_delay);
    add("boot.type", s.boot.type);
    add("cpu.hot_remove_enabled", s.cpu.hot_remove_enabled);
    add("cpu.count", s.cpu.count);
    add("cpu.hot_add_enabled", s.cpu.hot_add_enabled);
    add("cpu.cores_per_socket", s.cpu.cores_per_socket);
    // The index keeps the boot order part of the comparison: the same devices in another order
    // give differing lines.
    for (std::size_t i = 0; i < s.boot_devices.size(); ++i) {
        add("boot_devices[" + std::to_string(i) + "]", s.boot_devices[i]);
    }
    // Devices, then ports and adapters, are appended after the scalar lines through the same
    // collector.
    device_fields(add, s);
    port_and_adapter_fields(add, s);
    return out;
}

} // namespace kx_rest_test
