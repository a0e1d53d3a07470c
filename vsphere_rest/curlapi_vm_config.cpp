// curlAPI: reading the hardware description of one machine into a VMSpec.
//
// The answer's members are walked in the order of the answer; members that
// are not read here are skipped, at every level. A device is appended to
// its list only once all its members have been read, so a failing device
// never reaches the description.
#include "curlapi.h"

#include "json_text.h"
#include "rest_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

using kx_rest::guarded_with;
using kx_rest::kBlankStdException;
using kx_rest::Field;
using kx_rest::Form;
using kx_rest::log_error;
using kx_rest::read_field;
using kx_rest::read_fields;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kConfigSignature =
    "int curlAPI::get_vm_config(const string&, VMSpec&, const std::vector<std::__cxx11::basic_string<char> >&)";
const char* const kSataSignature = "int curlAPI::get_sata_info(const boost::json::value&, SATA&)";
const char* const kIdeSignature = "int curlAPI::get_ide_info(const boost::json::value&, IDE&)";
const char* const kScsiSignature = "int curlAPI::get_scsi_info(const boost::json::value&, SCSI&)";
const char* const kNvmeSignature = "int curlAPI::get_nvme_info(const boost::json::value&, NVME&)";

// Logs `message` under the get_vm_config text and returns 1, so any reader below can report a
// failure and leave in one statement with `return fail(...)`. Every failure in this file except
// the four address readers is logged under that one text, even when it comes from deep inside a
// device.
int fail(const std::string& message)
{
    log_error(kConfigSignature, message);
    return 1;
}

// An object member of the answer ("memory", "cpu", "hardware", "boot") or a
// nested object of a device ("backing"), read into `record`.
struct ObjectText {
    // The whole message logged when the member is present but is not a JSON object.
    const char* not_object;
    // Only the tail of the empty-object message; the caller of read_object chooses the prefix, so
    // the same tail can follow either kEmptyValue or kEmptyObject.
    const char* empty; // after the empty-object text
};

// Fails when `value` is not an object or is an object with no members, and otherwise hands the
// object to read_fields with the given table. For example, a "memory" member of {} logs ": json
// value is empty. Expected VM memory info" and returns 1; nothing is written to `record` in either
// failing case.
template <class Record, std::size_t N>
int read_object(const boost::json::value& value, const ObjectText& text, const char* empty_prefix,
                const Field<Record> (&fields)[N], Record& record)
{
    if (!value.is_object()) {
        return fail(text.not_object);
    }
    if (value.get_object().empty()) {
        return fail(std::string(empty_prefix) + text.empty);
    }
    read_fields(value.get_object(), fields, record);
    return 0;
}

// The two prefixes differ only in wording: top-level settings objects use kEmptyValue, while
// backings and device or map entries use kEmptyObject, e.g. ": json object value is empty.
// Expected Disk backing info".
const char* const kEmptyValue = ": json value is empty. ";
const char* const kEmptyObject = ": json object value is empty. ";

// Fixes the empty-object prefix to kEmptyObject for every nested object of a device, so the
// backing readers and the SCSI adapter's "scsi" member all use one wording.
template <class Record, std::size_t N>
int read_backing(const boost::json::value& value, const ObjectText& text, const Field<Record> (&fields)[N],
                 Record& record)
{
    return read_object(value, text, kEmptyObject, fields, record);
}

// Builds the second message for a failed address, e.g. ": unable to get SATA address info". The
// address reader has already logged its own error under its own text, so one bad address yields
// two log lines.
int address_failed(const char* kind)
{
    return fail(std::string(": unable to get ") + kind + " address info");
}

// ----- devices ---------------------------------------------------------------

// A bus address member of a drive: its key, the bus that the message names
// when the address cannot be read, and how it is read.
template <class Device>
struct BusAddress {
    // The member name looked for in the drive object, compared exactly.
    const char* key;
    // Only used to name the bus in the address_failed message.
    const char* bus;
    // A plain function pointer, so one table can hold entries that write into different members of
    // the same Device.
    int (*read)(curlAPI& api, const boost::json::value& value, Device& device);
};

// Reads the address member `Member` of a device with curlAPI's `Reader`.
template <auto Member, auto Reader, class Device>
int read_bus_address(curlAPI& api, const boost::json::value& value, Device& device)
{
    return (api.*Reader)(value, device.*Member);
}

// A drive: its own fields, its "backing" object and its bus addresses.
template <class Device, std::size_t N, std::size_t M, std::size_t B>
int read_drive(curlAPI& api, const boost::json::object& device, const Field<Device> (&fields)[N],
               const ObjectText& text, const Field<Device> (&backing)[M], const BusAddress<Device> (&buses)[B],
               Device& d)
{
    // Key comparison and dispatch repeat for every member, so a drive with several address members
    // (e.g. both "sata" and "ide") has each one read into its own member.
    for (const auto& m : device) {
        if (read_field(m, fields, d)) {
            continue;
        }
        if (m.key() == "backing" && read_backing(m.value(), text, backing, d) != 0) {
            return 1;
        }
        for (const auto& bus : buses) {
            if (m.key() == bus.key && bus.read(api, m.value(), d) != 0) {
                return address_failed(bus.bus);
            }
        }
    }
    return 0;
}

int read_cdrom(curlAPI& api, const boost::json::object& device, CDromSpec& d)
{
    // "type" appears both here and in `backing`, but the two go to different members (type and
    // backing_type), because `backing` is applied only inside the "backing" object.
    static const Field<CDromSpec> fields[] = {{"start_connected", &CDromSpec::start_connected, Form::Json},
                                              {"allow_guest_control", &CDromSpec::allow_guest_control, Form::Json},
                                              {"type", &CDromSpec::type, Form::Unquoted}};
    static const Field<CDromSpec> backing[] = {{"auto_detect", &CDromSpec::auto_detect, Form::Json},
                                               {"device_access_type", &CDromSpec::device_access_type, Form::Unquoted},
                                               {"type", &CDromSpec::backing_type, Form::Unquoted}};
    static const ObjectText text = {": json value is not 'CdromBackingInfo' object", "Expected CD-ROM backing info"};
    // A CD-ROM knows only the SATA and IDE buses, so a "scsi" or "nvme" member of a CD-ROM is
    // skipped like any other unknown key.
    static const BusAddress<CDromSpec> buses[] = {
        {"sata", "SATA", read_bus_address<&CDromSpec::sata, &curlAPI::get_sata_info>},
        {"ide", "IDE", read_bus_address<&CDromSpec::ide, &curlAPI::get_ide_info>},
    };
    return read_drive(api, device, fields, text, backing, buses, d);
}

int read_disk(curlAPI& api, const boost::json::object& device, DiskSpec& d)
{
    static const Field<DiskSpec> fields[] = {{"type", &DiskSpec::type, Form::Unquoted},
                                             {"capacity", &DiskSpec::capacity, Form::Json}};
    static const Field<DiskSpec> backing[] = {{"vmdk_file", &DiskSpec::vmdk_file, Form::Unquoted},
                                              {"type", &DiskSpec::backing_type, Form::Unquoted}};
    static const ObjectText text = {": json value is not 'DiskBackingInfo' object", "Expected Disk backing info"};
    // A disk accepts four bus keys; each matching key is read into the disk's own address member,
    // and a disk with none of them is still accepted.
    static const BusAddress<DiskSpec> buses[] = {
        {"sata", "SATA", read_bus_address<&DiskSpec::sata, &curlAPI::get_sata_info>},
        {"scsi", "SCSI", read_bus_address<&DiskSpec::scsi, &curlAPI::get_scsi_info>},
        {"nvme", "NVME", read_bus_address<&DiskSpec::nvme, &curlAPI::get_nvme_info>},
        {"ide", "IDE", read_bus_address<&DiskSpec::ide, &curlAPI::get_ide_info>},
    };
    return read_drive(api, device, fields, text, backing, buses, d);
}

// A device whose only nested object is its "backing", read into `target`.
template <class Device, std::size_t N, class Backing, std::size_t M>
int read_with_backing(const boost::json::object& device, const Field<Device> (&fields)[N], Device& d,
                      const ObjectText& text, const Field<Backing> (&backing)[M], Backing& target)
{
    for (const auto& m : device) {
        if (read_field(m, fields, d)) {
            continue;
        }
        if (m.key() == "backing" && read_backing(m.value(), text, backing, target) != 0) {
            return 1;
        }
    }
    return 0;
}

int read_parallel_port(curlAPI&, const boost::json::object& device, VmParallelPortSpec& d)
{
    static const Field<VmParallelPortSpec> fields[] = {
        {"allow_guest_control", &VmParallelPortSpec::allow_guest_control, Form::Json},
        {"start_connected", &VmParallelPortSpec::start_connected, Form::Json}};
    static const Field<VmParallelPortSpec> backing[] = {
        {"host_device", &VmParallelPortSpec::host_device, Form::Unquoted},
        {"file", &VmParallelPortSpec::file, Form::Unquoted},
        {"type", &VmParallelPortSpec::backing_type, Form::Unquoted}};
    static const ObjectText text = {": json value is not 'ParallelBackingInfo' object",
                                    "Expected parallel port backing info"};
    // Passing `d` twice puts the backing's host_device, file and type straight into
    // VmParallelPortSpec, the backing "type" landing in backing_type.
    return read_with_backing(device, fields, d, text, backing, d);
}

int read_serial_port(curlAPI&, const boost::json::object& device, VmSerialPortSpec& d)
{
    static const Field<VmSerialPortSpec> fields[] = {
        {"allow_guest_control", &VmSerialPortSpec::allow_guest_control, Form::Json},
        {"start_connected", &VmSerialPortSpec::start_connected, Form::Json},
        {"yield_on_poll", &VmSerialPortSpec::yield_on_poll, Form::Json}};
    static const Field<SerialBackingSpec> backing[] = {
        {"no_rx_loss", &SerialBackingSpec::no_rx_loss, Form::Json},
        {"host_device", &SerialBackingSpec::host_device, Form::Unquoted},
        {"file", &SerialBackingSpec::file, Form::Unquoted},
        {"network_location", &SerialBackingSpec::network_location, Form::Unquoted},
        {"pipe", &SerialBackingSpec::pipe, Form::Unquoted},
        {"proxy", &SerialBackingSpec::proxy, Form::Unquoted},
        {"type", &SerialBackingSpec::type, Form::Unquoted}};
    static const ObjectText text = {": json value is not 'SerialBackingInfo' object",
                                    "Expected serial port backing info"};
    // Serial ports keep their backing in a separate SerialBackingSpec, so its "type" goes to
    // SerialBackingSpec::type and cannot clash with device fields.
    return read_with_backing(device, fields, d, text, backing, d.backing);
}

int read_floppy(curlAPI&, const boost::json::object& device, VmFloppySpec& d)
{
    static const Field<VmFloppySpec> fields[] = {
        {"allow_guest_control", &VmFloppySpec::allow_guest_control, Form::Json},
        {"start_connected", &VmFloppySpec::start_connected, Form::Json}};
    static const Field<FloppyBackingSpec> backing[] = {{"host_device", &FloppyBackingSpec::host_device, Form::Unquoted},
                                                       {"image_file", &FloppyBackingSpec::image_file, Form::Unquoted},
                                                       {"type", &FloppyBackingSpec::type, Form::Unquoted}};
    static const ObjectText text = {": json value is not 'FloppyBackingInfo' object", "Expected Floppy backing info"};
    return read_with_backing(device, fields, d, text, backing, d.backing);
}

int read_nic(curlAPI&, const boost::json::object& device, VmEthernetSpec& d)
{
    static const Field<VmEthernetSpec> fields[] = {
        {"allow_guest_control", &VmEthernetSpec::allow_guest_control, Form::Json},
        {"mac_type", &VmEthernetSpec::mac_type, Form::Unquoted},
        {"mac_address", &VmEthernetSpec::mac_address, Form::Unquoted},
        {"pci_slot_number", &VmEthernetSpec::pci_slot_number, Form::Json},
        {"start_connected", &VmEthernetSpec::start_connected, Form::Json},
        {"type", &VmEthernetSpec::type, Form::Unquoted},
        {"upt_compatibility_enabled", &VmEthernetSpec::upt_compatibility_enabled, Form::Json},
        {"wake_on_lan_enabled", &VmEthernetSpec::wake_on_lan_enabled, Form::Json}};
    static const Field<EthernetBackingSpec> backing[] = {
        {"distributed_port", &EthernetBackingSpec::distributed_port, Form::Unquoted},
        {"network", &EthernetBackingSpec::network, Form::Unquoted},
        {"type", &EthernetBackingSpec::type, Form::Unquoted}};
    static const ObjectText text = {": json value is not 'VmHardwareEthernetBackingInfo' object",
                                    "Expected VM ethernet backing info"};
    // A NIC's "type" is read into VmEthernetSpec::type and its backing's "type" into
    // EthernetBackingSpec::type; the two never mix because the backing table is used only inside
    // "backing".
    return read_with_backing(device, fields, d, text, backing, d.backing);
}

// Adapters have no backing: a "backing" member is skipped like any other.
int read_sata_adapter(curlAPI&, const boost::json::object& device, VmSataAdapterSpec& d)
{
    // An adapter entry is read with read_fields in one pass and this always returns 0. Such an
    // entry can fail only through read_map's own checks for a non-object or empty entry.
    static const Field<VmSataAdapterSpec> fields[] = {
        {"bus", &VmSataAdapterSpec::bus, Form::Json},
        {"pci_slot_number", &VmSataAdapterSpec::pci_slot_number, Form::Json},
        {"type", &VmSataAdapterSpec::type, Form::Unquoted}};
    read_fields(device, fields, d);
    return 0;
}

int read_nvme_adapter(curlAPI&, const boost::json::object& device, VMNvmeSpec& d)
{
    static const Field<VMNvmeSpec> fields[] = {{"bus", &VMNvmeSpec::bus, Form::Json},
                                               {"pci_slot_number", &VMNvmeSpec::pci_slot_number, Form::Json}};
    read_fields(device, fields, d);
    return 0;
}

// The SCSI adapter's nested object is "scsi", not "backing". It goes through read_backing, so a
// "scsi" member that is not an object, or is empty, fails the adapter, while its "bus" is written
// straight into VmScsiAdapterSpec::bus.
int read_scsi_adapter(curlAPI&, const boost::json::object& device, VmScsiAdapterSpec& d)
{
    static const Field<VmScsiAdapterSpec> fields[] = {
        {"pci_slot_number", &VmScsiAdapterSpec::pci_slot_number, Form::Json},
        {"sharing", &VmScsiAdapterSpec::sharing, Form::Unquoted},
        {"type", &VmScsiAdapterSpec::type, Form::Unquoted}};
    static const Field<VmScsiAdapterSpec> address[] = {{"bus", &VmScsiAdapterSpec::bus, Form::Json}};
    static const ObjectText text = {": json value is not 'ScsiAddressInfo' object", "Expected serial address info"};
    for (const auto& m : device) {
        if (read_field(m, fields, d)) {
            continue;
        }
        if (m.key() == "scsi" && read_backing(m.value(), text, address, d) != 0) {
            return 1;
        }
    }
    return 0;
}

// ----- device maps -------------------------------------------------------------

enum class EmptyMap { Accepted, InfoGoesOn, WarningFails };

// Describes one device map of the answer: the messages for a malformed map or entry, and what an
// empty map means.
struct MapText {
    const char* not_map;
    // Accepted returns 0 silently, InfoGoesOn logs at Info and returns 0, WarningFails logs at
    // Warning and returns 1.
    EmptyMap empty;
    // Read only for InfoGoesOn and WarningFails; it is null for every Accepted map.
    const char* empty_message; // for InfoGoesOn and WarningFails
    const char* entry_not_object;
    const char* entry_empty; // after the empty-object text
};

// Each map entry becomes one Record whose `key` is the entry's name. The black list is checked
// before the entry's value is looked at, so a listed entry is skipped even when it is not an
// object. A record is appended only after `read` succeeds. On the first failure this returns 1,
// and records already appended stay in `list`.
template <class Record, class ReadDevice>
int read_map(curlAPI& api, const boost::json::value& value, const MapText& text, ReadDevice read,
             std::vector<Record>& list, const std::vector<std::string>* black_list = nullptr)
{
    if (!value.is_object()) {
        return fail(text.not_map);
    }
    // Empty-map messages are streamed directly with kConfigSignature in front instead of going
    // through log_error, so they carry the Info or Warning level.
    if (value.get_object().empty()) {
        if (text.empty == EmptyMap::InfoGoesOn) {
            KxLogStream(KxLogLvl::Info) << kConfigSignature << text.empty_message << std::endl;
        } else if (text.empty == EmptyMap::WarningFails) {
            KxLogStream(KxLogLvl::Warning) << kConfigSignature << text.empty_message << std::endl;
            return 1;
        }
        return 0;
    }
    for (const auto& member : value.get_object()) {
        // A fresh Record for every entry, so members missing from one entry keep that type's
        // defaults instead of values left over from the previous entry.
        Record record;
        record.key = std::string(member.key());
        // Only the disks map passes a black list, which is why the log text names a disk. For
        // example, with entries "2000" and "2001" and black list {"2001"}, only "2000" is read and
        // appended.
        if (black_list != nullptr &&
            std::find(black_list->begin(), black_list->end(), record.key) != black_list->end()) {
            KxLogStream(KxLogLvl::Info) << "Disk with ID '" << korvax::escaped_for_log(record.key)
                                        << "' is in disks_black_list - skip it" << std::endl;
            continue;
        }
        if (!member.value().is_object()) {
            return fail(text.entry_not_object);
        }
        if (member.value().get_object().empty()) {
            return fail(std::string(kEmptyObject) + text.entry_empty);
        }
        if (read(api, member.value().get_object(), record) != 0) {
            return 1;
        }
        list.push_back(std::move(record));
    }
    return 0;
}

// CD-ROMs use InfoGoesOn: a machine with no CD-ROM is logged at Info and still read.
const MapText kCdroms = {": json value is not Map of 'VmHardwareCdromInfo' objects", EmptyMap::InfoGoesOn,
                         ": map of 'VmHardwareCdromInfo' objects is empty",
                         ": json value is not VmHardwareCdromInfo object", "Expected VM CD-ROM info"};
// Disks are the only map with WarningFails, so an empty "disks" map makes get_vm_config return 1.
const MapText kDisks = {": json value is not Map of VmHardwareDiskInfo objects", EmptyMap::WarningFails,
                        ": map of 'VmHardwareDiskInfo' objects is empty",
                        ": json value is not 'VmHardwareDiskInfo' object", "Expected VM disk info"};
// The remaining maps use Accepted: an empty map adds nothing and is not logged, and their null
// empty_message is never read.
const MapText kParallelPorts = {": json value is not Map of 'VmHardwareParallelInfo' objects", EmptyMap::Accepted,
                                nullptr, ": json value is not 'VmHardwareParallelInfo' object",
                                "Expected VM parallel port info"};
const MapText kSerialPorts = {": json value is not Map of 'VmHardwareSerialInfo' objects", EmptyMap::Accepted, nullptr,
                              ": json value is not 'VmHardwareSerialInfo' object", "Expected VM serial port info"};
const MapText kSataAdapters = {": json value is not Map of 'VmHardwareAdapterSataInfo' objects", EmptyMap::Accepted,
                               nullptr, ": json value is not 'VmHardwareAdapterSataInfo' object",
                               "Expected VM SATA adapter info"};
const MapText kNvmeAdapters = {": json value is not Map of 'VmHardwareAdapterNvmeInfo' objects", EmptyMap::Accepted,
                               nullptr, ": json value is not 'VmHardwareAdapterNvmeInfo' object",
                               "Expected VM NVME adapter info"};
const MapText kScsiAdapters = {": json value is not Map of 'VmHardwareAdapterScsiInfo' objects", EmptyMap::Accepted,
                               nullptr, ": json value is not 'VmHardwareAdapterScsiInfo' object",
                               "Expected VM SCSI adapter info"};
const MapText kFloppies = {": json value is not Map of 'VmHardwareFloppyInfo' objects", EmptyMap::Accepted, nullptr,
                           ": json value is not 'VmHardwareFloppyInfo' object", "Expected VM floppy info"};
const MapText kNics = {": json value is not Map of 'VmHardwareEthernetInfo' objects", EmptyMap::Accepted, nullptr,
                       ": json value is not 'VmHardwareEthernetInfo' object", "Expected VM NIC info"};

// ----- other members of the answer ------------------------------------------------

int read_boot_devices(const boost::json::value& value, std::vector<std::string>& list)
{
    // The answer must hold an array here, and an empty array is logged at Info and accepted. Each
    // element must be a non-empty object. Its "type" text is appended, or an empty string when
    // "type" is missing, so `list` gains exactly one string per element in array order. Any other
    // member of an element is ignored.
    if (!value.is_array()) {
        return fail(": json value is not an array of 'VmHardwareBootDeviceEntry' objects");
    }
    if (value.get_array().empty()) {
        KxLogStream(KxLogLvl::Info) << kConfigSignature << ": array of 'VmHardwareBootDeviceEntry' objects is empty"
                                    << std::endl;
        return 0;
    }
    for (const auto& element : value.get_array()) {
        if (!element.is_object()) {
            return fail(": json value is not 'VmHardwareBootDeviceEntry' object");
        }
        if (element.get_object().empty()) {
            return fail(std::string(kEmptyObject) + "Expected boot device info");
        }
        std::string type;
        if (const boost::json::value* member = element.get_object().if_contains("type")) {
            type = json_text_form(*member);
        }
        list.push_back(std::move(type));
    }
    return 0;
}

// The object members of the answer; `handled` is false for other names.
int read_settings(const boost::json::key_value_pair& m, VMSpec& spec, bool& handled)
{
    static const Field<VMSpec> memory[] = {{"size_MiB", &VMSpec::memory_size_MiB, Form::Json},
                                           {"hot_add_enabled", &VMSpec::memory_hot_add_enabled, Form::Json}};
    static const Field<VMCpuSpec> cpu[] = {{"cores_per_socket", &VMCpuSpec::cores_per_socket, Form::Json},
                                           {"count", &VMCpuSpec::count, Form::Json},
                                           {"hot_add_enabled", &VMCpuSpec::hot_add_enabled, Form::Json},
                                           {"hot_remove_enabled", &VMCpuSpec::hot_remove_enabled, Form::Json}};
    static const Field<VMSpec> hardware[] = {{"version", &VMSpec::hardware_version, Form::Unquoted}};
    static const Field<VMBootSpec> boot[] = {{"delay", &VMBootSpec::delay, Form::Json},
                                             {"efi_legacy_boot", &VMBootSpec::efi_legacy_boot, Form::Json},
                                             {"enter_setup_mode", &VMBootSpec::enter_setup_mode, Form::Json},
                                             {"network_protocol", &VMBootSpec::network_protocol, Form::Unquoted},
                                             {"retry", &VMBootSpec::retry, Form::Json},
                                             {"retry_delay", &VMBootSpec::retry_delay, Form::Json},
                                             {"type", &VMBootSpec::type, Form::Unquoted}};
    static const Field<VMSpec> plain[] = {{"guest_OS", &VMSpec::guest_OS, Form::Unquoted},
                                          {"name", &VMSpec::name, Form::Unquoted}};
    handled = true;
    if (m.key() == "memory") {
        return read_object(m.value(),
                           {": json value is not 'VmHardwareMemoryUpdateSpec' object", "Expected VM memory info"},
                           kEmptyValue, memory, spec);
    }
    if (m.key() == "cpu") {
        return read_object(m.value(), {": json value is not 'VmHardwareCpuInfo' object", "Expected VM CPU info"},
                           kEmptyValue, cpu, spec.cpu);
    }
    // "boot_devices" is a separate member from "boot": the first is an array read into a list of
    // type strings, the second an object of boot settings.
    if (m.key() == "boot_devices") {
        return read_boot_devices(m.value(), spec.boot_devices);
    }
    if (m.key() == "hardware") {
        return read_object(m.value(), {": json value is not 'VmHardwareInfo' object", "Expected VM hardware info"},
                           kEmptyValue, hardware, spec);
    }
    if (m.key() == "boot") {
        return read_object(m.value(), {": json value is not 'VmHardwareBootInfo' object", "Expected VM boot info"},
                           kEmptyValue, boot, spec.boot);
    }
    handled = read_field(m, plain, spec);
    return 0;
}

// The device maps of the answer; `handled` is false for other names.
int read_devices(curlAPI& api, const boost::json::key_value_pair& m, VMSpec& spec,
                 const std::vector<std::string>& black_list, bool& handled)
{
    handled = true;
    const boost::json::value& v = m.value();
    if (m.key() == "cdroms") {
        return read_map(api, v, kCdroms, read_cdrom, spec.cdroms);
    }
    if (m.key() == "disks") {
        return read_map(api, v, kDisks, read_disk, spec.disks, &black_list);
    }
    if (m.key() == "parallel_ports") {
        return read_map(api, v, kParallelPorts, read_parallel_port, spec.parallel_ports);
    }
    if (m.key() == "serial_ports") {
        return read_map(api, v, kSerialPorts, read_serial_port, spec.serial_ports);
    }
    if (m.key() == "sata_adapters") {
        return read_map(api, v, kSataAdapters, read_sata_adapter, spec.sata_adapters);
    }
    if (m.key() == "nvme_adapters") {
        return read_map(api, v, kNvmeAdapters, read_nvme_adapter, spec.nvme_adapters);
    }
    if (m.key() == "scsi_adapters") {
        return read_map(api, v, kScsiAdapters, read_scsi_adapter, spec.scsi_adapters);
    }
    if (m.key() == "floppies") {
        return read_map(api, v, kFloppies, read_floppy, spec.floppies);
    }
    if (m.key() == "nics") {
        return read_map(api, v, kNics, read_nic, spec.nics);
    }
    handled = false;
    return 0;
}

// ----- addresses ----------------------------------------------------------------

struct AddressText {
    // The text the address reader logs under, so address errors name the address method rather
    // than get_vm_config.
    const char* signature;
    const char* not_object;
    const char* expected;
    // `first` and `second` are the two keys read, written to the member pointers given to
    // read_address in the same order.
    const char* first;
    const char* second;
};

// Fails under the address method's own text when `value` is not an object or is empty. Otherwise
// the member named `first` goes to `address.*first` and `second` to `address.*second`, both
// through json_text. Other keys are ignored, and a key that is absent leaves its member unchanged.
template <class Address>
int read_address(const boost::json::value& value, const AddressText& text, std::string Address::*first,
                 std::string Address::*second, Address& address)
{
    if (!value.is_object()) {
        log_error(text.signature, text.not_object);
        return 1;
    }
    if (value.get_object().empty()) {
        log_error(text.signature, std::string(kEmptyObject) + text.expected);
        return 1;
    }
    for (const auto& member : value.get_object()) {
        if (member.key() == text.first) {
            address.*first = json_text(member.value());
        } else if (member.key() == text.second) {
            address.*second = json_text(member.value());
        }
    }
    return 0;
}

} // namespace

// Reads one machine's description into `spec`, which this function does not clear. Scalar fields
// are overwritten where present, and device lists are appended to. The work runs inside
// guarded_with under the config text. Any failure returns 1 at once and leaves `spec` partly
// filled.
int curlAPI::get_vm_config(const std::string& vm, VMSpec& spec, const std::vector<std::string>& black_list)
{
    return guarded_with(kConfigSignature, kBlankStdException, [&]() {
        std::string body;
        // `vm` is escaped for the request path, and any status other than 200 ends the read with 1
        // before anything is parsed.
        if (request_expecting(kConfigSignature, RequestType::GET, "/api/vcenter/vm/" + escape(vm), 200, body) != 0) {
            return 1;
        }
        // boost::json::parse without an error_code argument throws on malformed text, so a bad
        // body leaves the lambda by exception rather than through `fail`.
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_object()) {
            return fail(": json value is not VMInfo object");
        }
        if (value.get_object().empty()) {
            // The unescaped `vm` is appended to this message, which makes it the only one here
            // that names the machine.
            return fail(": json object value is empty. Expected info for guest VM: " + vm);
        }
        // Members are handled in the order of the answer. Devices are tried first, and a setting
        // is tried only when no device map claimed the key. A member claimed by neither reader is
        // skipped.
        for (const auto& member : value.get_object()) {
            bool handled = false;
            if (read_devices(*this, member, spec, black_list, handled) != 0) {
                return 1;
            }
            if (!handled && read_settings(member, spec, handled) != 0) {
                return 1;
            }
        }
        return 0;
    });
}

// SATA addresses take "bus" and "unit". The AddressText is built once, on the first call, and
// shared by later calls.
int curlAPI::get_sata_info(const boost::json::value& value, SATA& address)
{
    static const AddressText text = {kSataSignature, ": json value is not 'SataAddressSpec' object",
                                     "Expected SATA address info", "bus", "unit"};
    return read_address(value, text, &SATA::bus, &SATA::unit, address);
}

// IDE addresses use "master" and "primary" instead of bus and unit; the values are written to
// IDE::master and IDE::primary in that order.
int curlAPI::get_ide_info(const boost::json::value& value, IDE& address)
{
    static const AddressText text = {kIdeSignature, ": json value is not 'IdeAddressSpec' object",
                                     "Expected IDE address info", "master", "primary"};
    return read_address(value, text, &IDE::master, &IDE::primary, address);
}

// Reached from disks through read_bus_address; a failure here is logged under the SCSI text and
// then again by the drive reader through address_failed.
int curlAPI::get_scsi_info(const boost::json::value& value, SCSI& address)
{
    static const AddressText text = {kScsiSignature, ": json value is not 'ScsiAddressSpec' object",
                                     "Expected SCSI address info", "bus", "unit"};
    return read_address(value, text, &SCSI::bus, &SCSI::unit, address);
}

// Same two keys as SATA and SCSI, read into NVME::bus and NVME::unit, with failures logged under
// the NVME text.
int curlAPI::get_nvme_info(const boost::json::value& value, NVME& address)
{
    static const AddressText text = {kNvmeSignature, ": json value is not 'NvmeAddressSpec' object",
                                     "Expected NVME address info", "bus", "unit"};
    return read_address(value, text, &NVME::bus, &NVME::unit, address);
}
