// curlAPI: creating a machine from its description, adding a disk, deleting
// a machine and a disk.
//
// The creation body is composed as text from the stored field texts (see
// json_body.h): strings are JSON-escaped unless already in their stored
// escaped form, bare values must be numbers or switches, lists are joined
// element by element.
#include "curlapi.h"

#include "json_body.h"
#include "json_text.h"
#include "rest_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

using kx_rest::BodyValueError;
using kx_rest::guarded_with;
using kx_rest::GuardTexts;
using kx_rest::JsonList;
using kx_rest::JsonObject;
using kx_rest::log_error;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kCreateVmSignature = "int curlAPI::create_vm(const VMSpec&, std::string&, bool)";
const char* const kCreateDiskSignature = "int curlAPI::create_vm_disk(const string&, const DiskSpec&)";
const char* const kDeleteVmSignature = "int curlAPI::delete_vm(const string&)";
const char* const kDeleteDiskSignature = "int curlAPI::delete_vm_disk(const string&, const string&)";

// The three prefixes that both creation functions pass to guarded_with; like the signatures above
// they are log output, so their wording and spacing stay exactly as written.
const GuardTexts kCreateTexts = {": json parsing failed: ", ": boost::json: ", ": std exception: "};
// Prefixes shared by both deletions; the first and third texts are identical, so those two cases
// of guarded_with log with the same prefix.
const GuardTexts kDeleteTexts = {": exception:", ": json: ", ": exception:"};

// Separator of the detail members of some backings: a blank, a comma and a
// blank.
const char* const kWideSeparator = " , ";

// Datastore and folder are always written, even when empty, while resource pool, cluster and host
// appear only when non-empty, so an unset optional target is left out rather than sent as an empty
// string.
std::string placement(const VMPlacementSpec& p)
{
    JsonObject object;
    object.quoted("datastore", p.datastore).quoted("folder", p.folder);
    if (!p.resource_pool.empty()) {
        object.quoted("resource_pool", p.resource_pool);
    }
    if (!p.cluster.empty()) {
        object.quoted("cluster", p.cluster);
    }
    if (!p.host.empty()) {
        object.quoted("host", p.host);
    }
    return object.str();
}

// The delay and the two switches are written bare, so a stored text that is not a number or switch
// makes composition fail with BodyValueError. retry_delay is written only together with retry and
// depends on retry alone: when retry is absent, any retry_delay is dropped.
std::string boot(const VMBootSpec& b)
{
    JsonObject object;
    object.bare("delay", b.delay)
        .bare("efi_legacy_boot", b.efi_legacy_boot)
        .bare("enter_setup_mode", b.enter_setup_mode);
    if (!kx_rest::is_absent_value(b.network_protocol)) {
        object.quoted("network_protocol", b.network_protocol);
    }
    if (!kx_rest::is_absent_value(b.retry)) {
        object.bare("retry", b.retry).bare("retry_delay", b.retry_delay);
    }
    object.quoted("type", b.type);
    return object.str();
}

// All four members are bare and none is optional, so each must hold a number or switch text for
// the body to be written at all.
std::string cpu(const VMCpuSpec& c)
{
    return JsonObject()
        .bare("hot_remove_enabled", c.hot_remove_enabled)
        .bare("count", c.count)
        .bare("hot_add_enabled", c.hot_add_enabled)
        .bare("cores_per_socket", c.cores_per_socket)
        .str();
}

// The IDE address is two bare switches; used for both CD-ROM and disk addresses.
std::string ide(const IDE& a)
{
    return JsonObject().bare("master", a.master).bare("primary", a.primary).str();
}

// Shared by the SATA, SCSI and NVMe addresses: any type with bus and unit members fits, both
// written bare.
template <class Address>
std::string bus_unit(const Address& a)
{
    return JsonObject().bare("bus", a.bus).bare("unit", a.unit).str();
}

// Each device type becomes its own object holding only "type"; an empty vector yields an empty
// list, not an omitted member.
std::string boot_devices(const std::vector<std::string>& devices)
{
    JsonList list;
    for (const auto& type : devices) {
        list.add(JsonObject().quoted("type", type).str());
    }
    return list.str();
}

// The type is always written, but an address object is nested only for exactly "IDE" or "SATA";
// any other type text gets no address member.
std::string cdroms(const std::vector<CDromSpec>& drives)
{
    JsonList list;
    for (const auto& d : drives) {
        JsonObject object;
        object.bare("allow_guest_control", d.allow_guest_control)
            .bare("start_connected", d.start_connected)
            .quoted("type", d.type);
        if (d.type == "IDE") {
            object.nested("ide", ide(d.ide));
        } else if (d.type == "SATA") {
            object.nested("sata", bus_unit(d.sata));
        }
        list.add(object.str());
    }
    return list.str();
}

// Each entry is a new disk: capacity, written bare, and a generated name go into "new_vmdk", and
// the address member is chosen by an exact match on the type, with no address for any other type.
// The DiskSpec's own name is not used here.
std::string disks(const std::vector<DiskSpec>& disks, const std::string& vm_name)
{
    JsonList list;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const DiskSpec& d = disks[i];
        // New disk files are named after the machine: name, name_1, name_2...
        const std::string name = i == 0 ? vm_name : vm_name + "_" + std::to_string(i);
        JsonObject object;
        // Example: machine "web" with three disks gives vmdk names "web", "web_1" and "web_2",
        // each paired with that disk's capacity.
        object.nested("new_vmdk", JsonObject().bare("capacity", d.capacity).quoted("name", name).str())
            .quoted("type", d.type);
        if (d.type == "IDE") {
            object.nested("ide", ide(d.ide));
        } else if (d.type == "SATA") {
            object.nested("sata", bus_unit(d.sata));
        } else if (d.type == "SCSI") {
            object.nested("scsi", bus_unit(d.scsi));
        } else if (d.type == "NVME") {
            object.nested("nvme", bus_unit(d.nvme));
        }
        list.add(object.str());
    }
    return list.str();
}

// The backing always carries its type; image_file or host_device is added, joined with the wide
// separator, only for the matching backing type, and any other backing type carries its type
// alone.
std::string floppies(const std::vector<VmFloppySpec>& drives)
{
    JsonList list;
    for (const auto& d : drives) {
        JsonObject backing;
        backing.quoted("type", d.backing.type);
        if (d.backing.type == "IMAGE_FILE") {
            backing.quoted("image_file", d.backing.image_file, kWideSeparator);
        } else if (d.backing.type == "HOST_DEVICE") {
            backing.quoted("host_device", d.backing.host_device, kWideSeparator);
        }
        list.add(JsonObject()
                     .bare("allow_guest_control", d.allow_guest_control)
                     .bare("start_connected", d.start_connected)
                     .nested("backing", backing.str())
                     .str());
    }
    return list.str();
}

// The optional bare members are written only when their stored text is non-empty. mac_address is
// sent only when mac_type is exactly "MANUAL", so an address stored with any other mac type is
// dropped. The backing always carries both type and network.
std::string nic(const VmEthernetSpec& n)
{
    JsonObject object;
    object.bare("allow_guest_control", n.allow_guest_control).bare("start_connected", n.start_connected);
    if (!n.wake_on_lan_enabled.empty()) {
        object.bare("wake_on_lan_enabled", n.wake_on_lan_enabled);
    }
    if (!n.upt_compatibility_enabled.empty()) {
        object.bare("upt_compatibility_enabled", n.upt_compatibility_enabled);
    }
    object.quoted("mac_type", n.mac_type);
    if (n.mac_type == "MANUAL") {
        object.quoted("mac_address", n.mac_address);
    }
    if (!n.pci_slot_number.empty()) {
        object.bare("pci_slot_number", n.pci_slot_number);
    }
    object.quoted("type", n.type)
        .nested("backing", JsonObject().quoted("type", n.backing.type).quoted("network", n.backing.network).str());
    return object.str();
}

// Without `allow_distributed_portgroup` the list ends before the first
// adapter on a distributed port group.
std::string nics(const std::vector<VmEthernetSpec>& adapters, bool allow_distributed_portgroup)
{
    JsonList list;
    for (const auto& n : adapters) {
        // This is a break, not a skip: with the flag off, adapters STANDARD,
        // DISTRIBUTED_PORTGROUP, STANDARD yield a list holding only the first adapter.
        if (!allow_distributed_portgroup && n.backing.type == "DISTRIBUTED_PORTGROUP") {
            break;
        }
        list.add(nic(n));
    }
    return list.str();
}

// The bus is always written bare; the PCI slot is added only when its text is non-empty.
std::string nvme_adapters(const std::vector<VMNvmeSpec>& adapters)
{
    JsonList list;
    for (const auto& a : adapters) {
        JsonObject object;
        object.bare("bus", a.bus);
        if (!a.pci_slot_number.empty()) {
            object.bare("pci_slot_number", a.pci_slot_number);
        }
        list.add(object.str());
    }
    return list.str();
}

// Like the floppies, only the backing member matching the type is added, but these members are
// written without the wide separator.
std::string parallel_ports(const std::vector<VmParallelPortSpec>& ports)
{
    JsonList list;
    for (const auto& p : ports) {
        JsonObject backing;
        backing.quoted("type", p.backing_type);
        if (p.backing_type == "FILE") {
            backing.quoted("file", p.file);
        } else if (p.backing_type == "HOST_DEVICE") {
            backing.quoted("host_device", p.host_device);
        }
        list.add(JsonObject()
                     .bare("allow_guest_control", p.allow_guest_control)
                     .bare("start_connected", p.start_connected)
                     .nested("backing", backing.str())
                     .str());
    }
    return list.str();
}

std::string sata_adapters(const std::vector<VmSataAdapterSpec>& adapters)
{
    JsonList list;
    for (const auto& a : adapters) {
        list.add(JsonObject().quoted("type", a.type).str());
    }
    return list.str();
}

std::string scsi_adapters(const std::vector<VmScsiAdapterSpec>& adapters)
{
    JsonList list;
    for (const auto& a : adapters) {
        list.add(JsonObject().quoted("type", a.type).quoted("sharing", a.sharing).str());
    }
    return list.str();
}

// Each backing type adds only its own members. The two network types share proxy and
// network_location, and the two pipe types share pipe and no_rx_loss, which is bare and so must be
// a switch. An unlisted type yields an object with only "type".
std::string serial_backing(const SerialBackingSpec& b)
{
    JsonObject backing;
    backing.quoted("type", b.type);
    if (b.type == "HOST_DEVICE") {
        backing.quoted("host_device", b.host_device);
    } else if (b.type == "FILE") {
        backing.quoted("file", b.file, kWideSeparator);
    } else if (b.type == "NETWORK_SERVER" || b.type == "NETWORK_CLIENT") {
        backing.quoted("proxy", b.proxy).quoted("network_location", b.network_location, kWideSeparator);
    } else if (b.type == "PIPE_SERVER" || b.type == "PIPE_CLIENT") {
        backing.quoted("pipe", b.pipe, kWideSeparator).bare("no_rx_loss", b.no_rx_loss, kWideSeparator);
    }
    return backing.str();
}

// The three switches are written bare for every port, so a non-switch text in any port makes the
// whole creation body fail.
std::string serial_ports(const std::vector<VmSerialPortSpec>& ports)
{
    JsonList list;
    for (const auto& p : ports) {
        list.add(JsonObject()
                     .bare("allow_guest_control", p.allow_guest_control)
                     .bare("start_connected", p.start_connected)
                     .bare("yield_on_poll", p.yield_on_poll)
                     .nested("backing", serial_backing(p.backing))
                     .str());
    }
    return list.str();
}

// Members appear in the order written. Any helper may throw BodyValueError, which send_vm_creation
// catches before anything is sent. spec.name serves both as the machine name and as the stem of
// the new disk file names.
std::string create_body(const VMSpec& spec, bool allow_distributed_portgroup)
{
    return JsonObject()
        .nested("placement", placement(spec.placement))
        .nested("boot", boot(spec.boot))
        .nested("boot_devices", boot_devices(spec.boot_devices))
        .nested("cdroms", cdroms(spec.cdroms))
        .nested("cpu", cpu(spec.cpu))
        .nested("disks", disks(spec.disks, spec.name))
        .nested("floppies", floppies(spec.floppies))
        .quoted("guest_OS", spec.guest_OS)
        .quoted("hardware_version", spec.hardware_version)
        .nested("memory", JsonObject()
                              .bare("size_MiB", spec.memory_size_MiB)
                              .bare("hot_add_enabled", spec.memory_hot_add_enabled)
                              .str())
        .quoted("name", spec.name)
        .nested("nics", nics(spec.nics, allow_distributed_portgroup))
        .nested("nvme_adapters", nvme_adapters(spec.nvme_adapters))
        .nested("parallel_ports", parallel_ports(spec.parallel_ports))
        .nested("sata_adapters", sata_adapters(spec.sata_adapters))
        .nested("scsi_adapters", scsi_adapters(spec.scsi_adapters))
        .nested("serial_ports", serial_ports(spec.serial_ports))
        .str();
}

// Whether an answer is vCenter Server's error of the type `type`.
bool is_error_of_type(const std::string& answer, const char* type)
{
    // Parsing with an error code means an answer that is not JSON returns false here instead of
    // throwing.
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(answer, ec);
    if (ec || !value.is_object()) {
        return false;
    }
    // Only a top-level object whose "error_type" is a string equal to `type` counts; a missing or
    // non-string member is not a match.
    const boost::json::value* error_type = value.as_object().if_contains("error_type");
    return error_type != nullptr && error_type->is_string() && error_type->as_string() == type;
}

// A refusal because a machine of the name asked for exists.
bool is_name_taken(long status, const std::string& answer)
{
    // Both conditions must hold: a 400 carrying any other error type, or ALREADY_EXISTS under
    // another status, is not reported as a taken name.
    return status == 400 && is_error_of_type(answer, "ALREADY_EXISTS");
}

} // namespace

// Posts the body, expects 201 and returns the created object's identifier, which must be a bare
// JSON string. On a failed request, the caller's flag is raised if the answer shows the name is
// already taken. Returns 0 only when `id` was set.
int curlAPI::post_creation(const char* signature, const std::string& path, const std::string& body,
                           const char* expected, std::string& id, bool* name_taken)
{
    // The name check is handed over only when the caller tracks it; otherwise the refusal carries
    // a null check.
    const Refusal refusal = {kRefused.text, &body, name_taken != nullptr ? &is_name_taken : nullptr};
    std::string answer;
    if (request_expecting(signature, RequestType::POST, path, 201, answer, body, refusal) != 0) {
        // Checked against http_code and the answer as they stand after the failed request; a null
        // name_taken skips the check entirely.
        if (name_taken != nullptr && is_name_taken(http_code, answer)) {
            *name_taken = true;
        }
        return 1;
    }
    // Parsed without an error code, so an answer that is not JSON throws; both callers run this
    // inside guarded_with, which logs it under the creation texts.
    const boost::json::value value = boost::json::parse(answer);
    if (!value.is_string()) {
        log_error(signature, std::string(": json value is not a string. ") + expected);
        KxLogStream(KxLogLvl::Error) << "response from server: " << korvax::escaped_for_log(answer) << std::endl;
        return 1;
    }
    // `id` is written only here, so every failure path leaves the caller's string unchanged.
    id = json_text_form(value);
    return 0;
}

// Passes no flag, so a refusal is not inspected for a taken name.
int curlAPI::create_vm(const VMSpec& spec, std::string& vm, bool allow_distributed_portgroup)
{
    return send_vm_creation(spec, vm, allow_distributed_portgroup, nullptr);
}

int curlAPI::create_vm(const VMSpec& spec, std::string& vm, bool allow_distributed_portgroup, bool& name_taken)
{
    // Reset before sending, so that true afterwards means only that this very request was refused
    // for an existing name.
    name_taken = false;
    return send_vm_creation(spec, vm, allow_distributed_portgroup, &name_taken);
}

int curlAPI::send_vm_creation(const VMSpec& spec, std::string& vm, bool allow_distributed_portgroup, bool* name_taken)
{
    return guarded_with(kCreateVmSignature, kCreateTexts, [&]() {
        std::string body;
        try {
            body = create_body(spec, allow_distributed_portgroup);
        } catch (const BodyValueError& e) {
            // Nothing is sent for a description that cannot be written.
            log_error(kCreateVmSignature, std::string(": unable to compose the request: ") + e.what());
            return 1;
        }
        std::string id;
        if (post_creation(kCreateVmSignature, "/api/vcenter/vm", body, "Expected ID of the created VM", id,
                          name_taken) != 0) {
            return 1;
        }
        // The caller's `vm` changes only on success; on any failure it keeps its previous text.
        vm = id;
        return 0;
    });
}

// Unlike the disks in the creation body, this disk uses its own stored name and gets no address
// member, only capacity, name and type. The returned identifier is discarded, so the caller learns
// only success or failure.
int curlAPI::create_vm_disk(const std::string& vm, const DiskSpec& disk)
{
    return guarded_with(kCreateDiskSignature, kCreateTexts, [&]() {
        std::string body;
        try {
            body = JsonObject()
                       .nested("new_vmdk", JsonObject().bare("capacity", disk.capacity).quoted("name", disk.name).str())
                       .quoted("type", disk.type)
                       .str();
        } catch (const BodyValueError& e) {
            log_error(kCreateDiskSignature, std::string(": unable to compose the request: ") + e.what());
            return 1;
        }
        std::string id;
        return post_creation(kCreateDiskSignature, "/api/vcenter/vm/" + escape(vm) + "/hardware/disk", body,
                             "Expected ID of the created VM disk", id, nullptr);
    });
}

// The machine is checked and stopped first, outside the guard; if that step fails, no delete
// request is sent.
int curlAPI::delete_vm(const std::string& vm)
{
    if (check_and_stop_vm(vm) != 0) {
        log_error(kDeleteVmSignature, ": check_and_stop_vm() failed for: " + vm);
        return 1;
    }
    return guarded_with(kDeleteVmSignature, kDeleteTexts, [&]() {
        std::string answer;
        // Success only on 204; the answer body is not examined.
        return request_expecting(kDeleteVmSignature, RequestType::DELETE, "/api/vcenter/vm/" + escape(vm), 204, answer);
    });
}

// No stop step here: the disk delete request is sent directly, with both identifiers escaped into
// the path.
int curlAPI::delete_vm_disk(const std::string& vm, const std::string& disk)
{
    return guarded_with(kDeleteDiskSignature, kDeleteTexts, [&]() {
        std::string answer;
        return request_expecting(kDeleteDiskSignature, RequestType::DELETE,
                                 "/api/vcenter/vm/" + escape(vm) + "/hardware/disk/" + escape(disk), 204, answer);
    });
}
