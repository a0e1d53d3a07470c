// Reading a machine's hardware description from the simulator: every kind
// of device, the disk black list, the forms of the stored texts, failures.
#include "curlapi.h"

#include "ops_test_support.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kx_rest_test::OpsSimTest;
using kx_rest_test::spec_fields;

using VmConfig = OpsSimTest;

// The signature text that get_vm_config writes into its log messages; each expected message below
// is built from it, so a change to the method's parameter list changes every one of them.
const std::string kSig =
    "int curlAPI::get_vm_config(const string&, VMSpec&, const std::vector<std::__cxx11::basic_string<char> >&)";

// The description of the world's machine vm-full, as it must be read.
VMSpec expected_full_machine()
{
    VMSpec s;
    s.name = "full";
    s.guest_OS = "OTHER_LINUX_64";
    s.hardware_version = "VMX_19";
    s.memory_size_MiB = "2048";
    s.memory_hot_add_enabled = "true";
    s.boot = {"1500", "false", "false", "IPV4", "true", "7000", "EFI", 0};
    s.cpu = {"false", "4", "true", "2", 0};
    s.boot_devices = {"DISK", "ETHERNET", "CDROM"};

    CDromSpec ide_drive;
    ide_drive.key = "3001";
    ide_drive.allow_guest_control = "true";
    ide_drive.device_access_type = "EMULATION";
    ide_drive.backing_type = "CLIENT_DEVICE";
    ide_drive.start_connected = "false";
    ide_drive.type = "IDE";
    ide_drive.ide = {"false", "true", 0};
    // The SATA drive starts as a copy of the IDE drive, so its IDE address is reset to an empty
    // IDE(). Otherwise the copied address would stay and the field-by-field comparison would fail.
    CDromSpec sata_drive = ide_drive;
    sata_drive.key = "16001";
    sata_drive.allow_guest_control = "false";
    sata_drive.start_connected = "true";
    sata_drive.type = "SATA";
    sata_drive.ide = IDE();
    sata_drive.sata = {"0", "1", 0};
    s.cdroms = {ide_drive, sata_drive};

    const char* const files[] = {"[ds1] full/full.vmdk", "[ds1] full/full_1.vmdk", "[ds1] full/full_2.vmdk",
                                 "[ds1] full/full_3.vmdk"};
    const char* const keys[] = {"2000", "3000", "16000", "32000"};
    const char* const types[] = {"SCSI", "IDE", "SATA", "NVME"};
    // One disk per bus kind, in key order 2000, 3000, 16000, 32000. Only the IDE disk (i == 1, key
    // 3000) has the larger capacity, 2097152. Each disk's bus address is set after the loop.
    for (int i = 0; i < 4; ++i) {
        DiskSpec d;
        d.key = keys[i];
        d.vmdk_file = files[i];
        d.backing_type = "VMDK_FILE";
        d.type = types[i];
        d.capacity = i == 1 ? "2097152" : "1048576";
        s.disks.push_back(d);
    }
    s.disks[0].scsi = {"0", "0", 0};
    s.disks[1].ide = {"true", "true", 0};
    s.disks[2].sata = {"0", "0", 0};
    s.disks[3].nvme = {"0", "0", 0};

    VmEthernetSpec standard;
    standard.key = "4000";
    standard.allow_guest_control = "true";
    standard.mac_type = "MANUAL";
    standard.mac_address = "00:50:56:aa:bb:01";
    standard.pci_slot_number = "192";
    standard.start_connected = "true";
    standard.type = "VMXNET3";
    standard.wake_on_lan_enabled = "true";
    standard.upt_compatibility_enabled = "false";
    standard.backing = {"", "STANDARD_PORTGROUP", "network-1", 0};
    VmEthernetSpec distributed;
    distributed.key = "4001";
    distributed.allow_guest_control = "false";
    distributed.mac_type = "MANUAL";
    distributed.mac_address = "00:50:56:aa:bb:02";
    distributed.start_connected = "false";
    distributed.type = "E1000E";
    distributed.wake_on_lan_enabled = "false";
    distributed.backing = {"12", "DISTRIBUTED_PORTGROUP", "dvportgroup-1", 0};
    s.nics = {standard, distributed};

    // Each adapter and port kind appears once, so every kind of record in the machine is checked
    // at least once.
    s.nvme_adapters = {{"31000", "0", "256", 0}};
    s.parallel_ports = {{"10000", "false", "false", "FILE", "[ds1] full/lpt.out", "", 0}};
    s.sata_adapters = {{"15000", "0", "33", "AHCI", 0}};
    s.scsi_adapters = {{"1000", "0", "160", "NONE", "PVSCSI", 0}};
    VmSerialPortSpec pipe;
    pipe.key = "9000";
    pipe.allow_guest_control = "true";
    pipe.start_connected = "false";
    pipe.yield_on_poll = "true";
    // A string keeps its JSON escapes: the pipe \\.\pipe\com1.
    pipe.backing = {"", "", "", "true", R"(\\\\.\\pipe\\com1)", "", "PIPE_SERVER", 0};
    VmSerialPortSpec network;
    network.key = "9001";
    network.allow_guest_control = "false";
    network.start_connected = "true";
    network.yield_on_poll = "false";
    // A network serial backing fills only the location and the type. The pipe backing above fills
    // only the pipe fields and the type.
    network.backing = {"", "", "telnet://:9001", "", "", "", "NETWORK_SERVER", 0};
    s.serial_ports = {pipe, network};
    VmFloppySpec floppy;
    floppy.key = "8000";
    floppy.allow_guest_control = "false";
    floppy.start_connected = "false";
    floppy.backing = {"", "[ds1] full/boot.flp", "IMAGE_FILE", 0};
    s.floppies = {floppy};
    return s;
}

TEST_F(VmConfig, ReadsEveryKindOfDeviceFieldByFieldAndAppendsAgainOnASecondCall)
{
    // The client is built from the simulator's settings, so every request goes to the simulated
    // server.
    curlAPI client(settings());
    VMSpec spec;
    spec.id = "vm-full";
    // The id is set before the call to show that get_vm_config does not overwrite it.
    ASSERT_EQ(client.get_vm_config("vm-full", spec, {}), 0) << log();
    VMSpec expected = expected_full_machine();
    expected.id = "vm-full"; // left as the caller set it
    // spec_fields flattens both records so that a mismatch shows which field differs.
    EXPECT_EQ(spec_fields(spec), spec_fields(expected));
    EXPECT_EQ(log_count("Error:"), 0) << log();

    // A second call overwrites the settings and appends every device again.
    ASSERT_EQ(client.get_vm_config("vm-full", spec, {}), 0);
    // The device vectors are not cleared between calls. The first read gives 4 disks, 2 CD-ROMs, 2
    // NICs and 3 boot devices, so the second read doubles each count: 8, 4, 4 and 6.
    EXPECT_EQ(spec.disks.size(), 8u);
    EXPECT_EQ(spec.cdroms.size(), 4u);
    EXPECT_EQ(spec.nics.size(), 4u);
    EXPECT_EQ(spec.boot_devices.size(), 6u);
    // Index 4 is the first disk of the second read, so the order of the first read repeats after
    // the first four disks.
    EXPECT_EQ(spec.disks[4].key, "2000");
    // Single values such as the name are overwritten, not appended, so they read the same after
    // both calls.
    EXPECT_EQ(spec.name, "full");
}

TEST_F(VmConfig, BlackListedDisksAreLeftOutByExactKeyBeforeTheirValueIsRead)
{
    curlAPI client(settings());
    VMSpec spec;
    // "3200" is a prefix of 32000 and "2000 " has a blank: neither matches.
    ASSERT_EQ(client.get_vm_config("vm-full", spec, {"3000", "3200", "2000 ", "16000"}), 0) << log();
    std::vector<std::string> keys;
    for (const auto& d : spec.disks) {
        keys.push_back(d.key);
    }
    // Keys 3000 and 16000 match exactly and are dropped. 2000 and 32000 stay, in the order the
    // answer gives them.
    EXPECT_EQ(keys, (std::vector<std::string>{"2000", "32000"}));
    EXPECT_EQ(log_count("Info: Disk with ID '3000' is in disks_black_list - skip it"), 1) << log();
    EXPECT_EQ(log_count("Info: Disk with ID '16000' is in disks_black_list - skip it"), 1);
    // Only two lines mention the black list, so entries that match no disk are not reported at
    // all.
    EXPECT_EQ(log_count("disks_black_list"), 2);

    // Every disk black-listed, one of them malformed: still a success.
    answer_machine_with("vm-x", 200, R"({"disks":{"2000":{"type":"SCSI"},"2001":"not a disk"},"name":"x"})");
    VMSpec other;
    // Disk 2001 is not an object, yet the call succeeds: a black-listed entry is skipped by its
    // key before its value is checked.
    EXPECT_EQ(client.get_vm_config("vm-x", other, {"2000", "2001"}), 0) << log();
    EXPECT_TRUE(other.disks.empty());
    EXPECT_EQ(other.name, "x");
}

TEST_F(VmConfig, StoredTextsKeepJsonFormsAndUnknownMembersAreSkipped)
{
    // A name with quotes, a backslash and a line break; a count sent as a
    // string; a null; unknown members at every level; an adapter "backing"
    // that is skipped; a boot device without "type"; a SCSI adapter whose
    // address holds only "unit".
    answer_machine_with("vm-x", 200, R"({"name":"db \"main\" \\ x\ny","guest_OS":null,"future":{"a":1},
        "cpu":{"count":"4","cores_per_socket":1,"later":true},
        "boot_devices":[{"type":"DISK","extra":1},{"other":"x"}],
        "sata_adapters":{"15000":{"bus":1,"backing":"not an object"}},
        "scsi_adapters":{"1000":{"scsi":{"unit":7},"type":"LSILOGIC"}},
        "cdroms":{},"parallel_ports":{},"nics":{}})");
    curlAPI client(settings());
    VMSpec spec;
    ASSERT_EQ(client.get_vm_config("vm-x", spec, {}), 0) << log();
    // Strings are stored as their JSON source text between the quotes. Escapes such as \" and \n
    // stay as written and are not decoded.
    EXPECT_EQ(spec.name, R"(db \"main\" \\ x\ny)");
    // A JSON null is stored as the four letters null.
    EXPECT_EQ(spec.guest_OS, "null");
    // A count sent as a string keeps its quotes, while the number in cores_per_socket is stored
    // bare.
    EXPECT_EQ(spec.cpu.count, "\"4\"");
    EXPECT_EQ(spec.cpu.cores_per_socket, "1");
    // A boot device without "type" still adds an entry, as an empty string, so the list keeps the
    // position of each device.
    EXPECT_EQ(spec.boot_devices, (std::vector<std::string>{"DISK", ""}));
    ASSERT_EQ(spec.sata_adapters.size(), 1u);
    EXPECT_EQ(spec.sata_adapters[0].bus, "1");
    ASSERT_EQ(spec.scsi_adapters.size(), 1u);
    // The SCSI address held only "unit", so bus stays empty instead of failing the call.
    EXPECT_EQ(spec.scsi_adapters[0].bus, "");
    EXPECT_EQ(spec.scsi_adapters[0].type, "LSILOGIC");
    EXPECT_TRUE(spec.cdroms.empty());
    // An empty CD-ROM map is reported and the walk goes on.
    EXPECT_EQ(log_count("Info: " + kSig + ": map of 'VmHardwareCdromInfo' objects is empty"), 1) << log();
    EXPECT_EQ(log_count("Error:"), 0);
}

TEST_F(VmConfig, FailuresLogTheirMessageAndKeepOnlyCompleteDevices)
{
    struct Case {
        const char* name;
        int status;
        const char* body;
        std::vector<std::string> messages; // after the signature, in order
    };
    // clang-format off
    const Case cases[] = {
        {"empty disks", 200, R"({"name":"x","disks":{}})", {"Warning: " + kSig + ": map of 'VmHardwareDiskInfo' objects is empty"}},
        {"empty memory", 200, R"({"memory":{}})", {kSig + ": json value is empty. Expected VM memory info"}},
        {"device not an object", 200, R"({"nics":{"4000":{"type":"E1000"},"4001":5}})",
         {kSig + ": json value is not 'VmHardwareEthernetInfo' object"}},
        {"empty device", 200, R"({"floppies":{"8000":{}}})", {kSig + ": json object value is empty. Expected VM floppy info"}},
        {"backing not an object", 200, R"({"disks":{"2000":{"backing":[]}}})",
         {kSig + ": json value is not 'DiskBackingInfo' object"}},
        {"map not an object", 200, R"({"serial_ports":[]})",
         {kSig + ": json value is not Map of 'VmHardwareSerialInfo' objects"}},
        {"boot devices not an array", 200, R"({"boot_devices":{}})",
         {kSig + ": json value is not an array of 'VmHardwareBootDeviceEntry' objects"}},
        {"empty SATA address", 200, R"({"cdroms":{"3000":{"type":"SATA","sata":{}}}})",
         {"int curlAPI::get_sata_info(const boost::json::value&, SATA&): json object value is empty. Expected SATA address info",
          kSig + ": unable to get SATA address info"}},
        {"NVMe address not an object", 200, R"({"disks":{"32000":{"nvme":1}}})",
         {"int curlAPI::get_nvme_info(const boost::json::value&, NVME&): json value is not 'NvmeAddressSpec' object",
          kSig + ": unable to get NVME address info"}},
        {"SCSI adapter address empty", 200, R"({"scsi_adapters":{"1000":{"scsi":{}}}})",
         {kSig + ": json object value is empty. Expected serial address info"}},
        {"not an object", 200, "[]", {kSig + ": json value is not VMInfo object"}},
        {"empty answer", 200, "{}", {kSig + ": json object value is empty. Expected info for guest VM: vm-x"}},
        {"missing machine", 404, R"({"error_type":"NOT_FOUND"})",
         {kSig + R"(: response from vSphere: {"error_type":"NOT_FOUND"})"}},
        {"malformed JSON", 200, R"({"name":)", {kSig + ": boost::json: "}},
    };
    // clang-format on
    curlAPI client(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_machine_with("vm-x", c.status, c.body);
        const std::string before = log();
        VMSpec spec;
        // Every case must make the call return 1.
        EXPECT_EQ(client.get_vm_config("vm-x", spec, {}), 1);
        // Only the log written by this call is examined, so a message left over from an earlier
        // case cannot satisfy a later one.
        const std::string added = log().substr(before.size());
        std::size_t at = 0;
        for (const auto& m : c.messages) {
            // Each message is searched for from where the previous one was found, so the order of
            // the messages is checked too. Once one is missing, at becomes npos and every later
            // search fails as well.
            at = added.find(m, at);
            EXPECT_NE(at, std::string::npos) << m << "\n" << added;
        }
        if (std::string(c.name) == "device not an object") {
            // NIC 4000 is complete and was appended before 4001 failed, so a failure keeps the
            // devices already read and stops at the failing one.
            ASSERT_EQ(spec.nics.size(), 1u); // the complete adapter before the failing one
            EXPECT_EQ(spec.nics[0].type, "E1000");
        }
    }
    clear_faults();
}

TEST_F(VmConfig, FailedTransferIsAStdException)
{
    // The hook resets the connection on the GET of vm-full, so the transfer fails before any
    // answer is read.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm/vm-full","reset":true}]})");
    curlAPI client(settings());
    VMSpec spec;
    // The transfer failure is caught inside get_vm_config and turned into the return value 1; no
    // exception reaches the test.
    EXPECT_EQ(client.get_vm_config("vm-full", spec, {}), 1);
    // A blank, not a colon, after the signature.
    EXPECT_EQ(log_count("Error: " + kSig + " std exception: "), 1) << log();
}

} // namespace
