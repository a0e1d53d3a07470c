// Archives of the machine description: byte-exact golden files, read back.
#include "vm_spec.h"

#include "kx_test_support.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// KX_SOURCE_DIR supplies the source tree, so the golden files are read from the sources whatever
// directory the test runs in.
const std::string golden_dir = std::string(KX_SOURCE_DIR) + "/tests/vsphere_rest/golden/";

// The stored text: what text_oarchive writes, without the line feed that it
// adds when it is destroyed.
template <class T>
std::string save(const T& record)
{
    std::ostringstream out;
    {
        // The archive lives in its own block, so its destructor has finished writing to out before
        // str() is taken.
        boost::archive::text_oarchive oa(out);
        oa << record;
    }
    std::string text = out.str();
    // The check for empty protects pop_back. Only one trailing line feed is removed.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

template <class T>
T load(const std::string& text)
{
    // The archive reads its header as it is built, so a text with a wrong header makes load throw
    // (see the last test).
    std::istringstream in(text);
    boost::archive::text_iarchive ia(in);
    T record;
    ia >> record;
    return record;
}

// The machine of the example in the format description: one SCSI disk.
VMSpec example_spec()
{
    VMSpec spec;
    spec.id = "vm-7";
    spec.name = "web";
    DiskSpec disk;
    disk.key = "2000";
    disk.type = "SCSI";
    // 8589934592 bytes is 8 × 1024³, that is 8 GiB.
    disk.capacity = "8589934592";
    disk.scsi.bus = "0";
    disk.scsi.unit = "1";
    spec.disks.push_back(disk);
    return spec;
}

DatastoreInfo datastore(const std::string& id, const std::string& name, const std::string& multi,
                        const std::string& thin, const std::string& capacity, const std::string& free,
                        const std::string& type)
{
    // Every datastore built here reports accessible as "true"; the other fields come from the
    // caller.
    DatastoreInfo ds;
    ds.datastore = id;
    ds.name = name;
    ds.accessible = "true";
    ds.multiple_host_access = multi;
    ds.thin_provisioning_supported = thin;
    ds.capacity = capacity;
    ds.free_space = free;
    ds.type = type;
    return ds;
}

// Every kind of record filled; with_devices false leaves out the optional
// devices (CD-ROM, boot order, NVMe and SATA adapters, ports, floppy), so
// that IDE and SATA first occur inside a disk.
VMSpec full_spec(bool with_devices)
{
    VMSpec spec;
    spec.id = "vm-42";
    // The name holds literal backslashes and quotes (my \"vm\"), so the archive must carry them as
    // plain bytes.
    spec.name = "my \\\"vm\\\"";
    spec.guest_OS = "OTHER_3X_LINUX_64";
    spec.hardware_version = "VMX_19";
    spec.memory_size_MiB = "4096";
    spec.memory_hot_add_enabled = "false";
    spec.placement = {"domain-c8", "datastore-11", "group-v4", "host-10", "resgroup-9", 0};
    spec.boot = {"0", "false", "false", "IPV4", "false", "10000", "EFI", 0};
    spec.cpu = {"false", "2", "true", "1", 0};
    if (with_devices) {
        spec.boot_devices = {"CDROM", "DISK"};
        CDromSpec cd;
        cd.key = "3000";
        cd.allow_guest_control = "true";
        cd.auto_detect = "false";
        cd.device_access_type = "PASSTHRU";
        cd.backing_type = "CLIENT_DEVICE";
        cd.start_connected = "false";
        cd.type = "IDE";
        cd.ide = {"true", "false", 0};
        spec.cdroms.push_back(cd);
    }
    DiskSpec d1;
    d1.key = "2000";
    // Two blanks inside the path show that a blank in a stored string does not end it.
    d1.vmdk_file = "[datastore 1] web  server/web.vmdk";
    d1.vmdk_path = "web  server/web.vmdk";
    d1.backing_type = "VMDK_FILE";
    d1.type = "SCSI";
    d1.capacity = "17179869184";
    d1.scsi = {"0", "0", 0};
    d1.datastore = datastore("datastore-11", "datastore 1", "false", "true", "107374182400", "53687091200", "VMFS");
    DiskSpec d2;
    d2.key = "2001";
    // The non-ASCII letters and the line feed check that the text archive stores bytes unchanged,
    // whatever they contain.
    d2.vmdk_file = "[хранилище] диск\nзапасной.vmdk";
    d2.vmdk_path = "диск\nзапасной.vmdk";
    d2.backing_type = "VMDK_FILE";
    d2.type = "NVME";
    d2.capacity = "1073741824";
    d2.nvme = {"0", "1", 0};
    // Empty capacity and free space give zero-length strings in the archive.
    d2.datastore = datastore("datastore-12", "хранилище", "true", "false", "", "", "NFS");
    spec.disks = {d1, d2};
    VmEthernetSpec nic;
    nic.key = "4000";
    nic.allow_guest_control = "false";
    nic.mac_type = "ASSIGNED";
    nic.mac_address = "00:50:56:8a:01:02";
    nic.pci_slot_number = "160";
    nic.start_connected = "true";
    nic.type = "VMXNET3";
    nic.wake_on_lan_enabled = "false";
    nic.upt_compatibility_enabled = "false";
    nic.backing = {"", "STANDARD_PORTGROUP", "network-13", 0};
    spec.nics.push_back(nic);
    // Two SCSI adapters keep the order of a vector with more than one entry under test.
    spec.scsi_adapters.push_back({"1000", "0", "16", "NONE", "PVSCSI", 0});
    spec.scsi_adapters.push_back({"1001", "1", "32", "VIRTUAL", "LSILOGIC", 0});
    if (with_devices) {
        spec.nvme_adapters.push_back({"31000", "0", "256", 0});
        spec.parallel_ports.push_back({"10000", "false", "false", "FILE", "[datastore 1] lpt.out", "", 0});
        spec.sata_adapters.push_back({"15000", "0", "33", "AHCI", 0});
        VmSerialPortSpec serial;
        serial.key = "9000";
        serial.allow_guest_control = "false";
        serial.start_connected = "false";
        serial.yield_on_poll = "true";
        serial.backing = {"", "", "telnet://0.0.0.0:9001", "false", "", "", "NETWORK_SERVER", 0};
        spec.serial_ports.push_back(serial);
        VmFloppySpec floppy;
        floppy.key = "8000";
        floppy.allow_guest_control = "false";
        floppy.start_connected = "false";
        floppy.backing = {"", "[datastore 1] boot.flp", "IMAGE_FILE", 0};
        spec.floppies.push_back(floppy);
    }
    return spec;
}

struct GoldenCase {
    const char* file;
    VMSpec spec;
};

TEST(VmSpecArchive, GoldenFilesAreWrittenExactlyAndReadBack)
{
    // The default VMSpec covers a record in which every string and vector is empty.
    const GoldenCase cases[] = {
        {"vm_spec_example.txt", example_spec()},
        {"vm_spec_full.txt", full_spec(true)},
        {"vm_spec_no_optional_devices.txt", full_spec(false)},
        {"vm_spec_empty.txt", VMSpec()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string golden = kx_test::read_file(golden_dir + c.file);
        // The comparison is byte for byte, so any change to a field, its order or its class layout
        // in the archive shows up as a difference from the golden file.
        EXPECT_EQ(save(c.spec), golden);
        // Reading the stored text and writing it again gives the same bytes,
        // so every field came back.
        const VMSpec loaded = load<VMSpec>(golden);
        EXPECT_EQ(save(loaded), golden);
    }
}

TEST(VmSpecArchive, LoadFillsFieldsAndVersionsAreZero)
{
    const VMSpec spec = load<VMSpec>(kx_test::read_file(golden_dir + "vm_spec_full.txt"));
    // The escapes come back as the same characters that full_spec stored.
    EXPECT_EQ(spec.name, "my \\\"vm\\\"");
    ASSERT_EQ(spec.disks.size(), 2u);
    EXPECT_EQ(spec.disks[0].vmdk_file, "[datastore 1] web  server/web.vmdk");
    EXPECT_EQ(spec.disks[1].vmdk_file, "[хранилище] диск\nзапасной.vmdk");
    EXPECT_EQ(spec.disks[1].nvme.unit, "1");
    EXPECT_EQ(spec.disks[1].datastore.name, "хранилище");
    ASSERT_EQ(spec.cdroms.size(), 1u);
    EXPECT_EQ(spec.cdroms[0].ide.master, "true");
    EXPECT_EQ(spec.boot_devices, (std::vector<std::string>{"CDROM", "DISK"}));
    ASSERT_EQ(spec.serial_ports.size(), 1u);
    EXPECT_EQ(spec.serial_ports[0].backing.network_location, "telnet://0.0.0.0:9001");
    // Each record loaded from the golden file reports version 0, the nested ones included.
    EXPECT_EQ(spec.version, 0u);
    EXPECT_EQ(spec.placement.version, 0u);
    EXPECT_EQ(spec.disks[1].datastore.version, 0u);
    EXPECT_EQ(spec.disks[1].nvme.version, 0u);
    EXPECT_EQ(spec.floppies[0].backing.version, 0u);
}

TEST(VmSpecArchive, AwkwardStringsComeBackUnchanged)
{
    const std::string values[] = {
        "",
        " ",
        "two  blanks",
        " leading and trailing ",
        "line\nfeed\n",
        "\r\n",
        "[datastore (1)] folder/a b.vmdk",
        "UTF-8: диск 磁盘 💾",
        std::string("nul\0byte", 8),
        "12 34",
        "0 0",
        "\"quoted\" \\back\\slash",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        DiskSpec disk;
        disk.vmdk_file = value;
        disk.key = value;
        disk.datastore.name = value;
        const std::string text = save(disk);
        // A string is its length in bytes, a blank and its bytes.
        const std::string expected_token = std::to_string(value.size()) + " " + value;
        // The token must have a blank on both sides, so the whole length prefix is matched and not
        // just the end of a longer number.
        EXPECT_NE(text.find(" " + expected_token + " "), std::string::npos);
        const DiskSpec back = load<DiskSpec>(text);
        EXPECT_EQ(back.key, value);
        EXPECT_EQ(back.vmdk_file, value);
        EXPECT_EQ(back.datastore.name, value);
        // A field that was never set is saved and read back as an empty string.
        EXPECT_EQ(back.type, "");
    }
}

TEST(VmSpecArchive, ArchiveOfANewerLibraryVersionIsRefused)
{
    std::string text = kx_test::read_file(golden_dir + "vm_spec_example.txt");
    // The header is the length 22, the 22-byte name "serialization::archive", a blank, then the
    // library version at offset 26, two characters long, followed by a blank.
    ASSERT_EQ(text.compare(0, 29, "22 serialization::archive 19 "), 0);
    // Putting 20 in place of 19 gives the archive a library version above that of the reader,
    // which must refuse it with unsupported_version and not read on.
    text.replace(26, 2, "20");
    try {
        load<VMSpec>(text);
        FAIL() << "an archive of library version 20 was read";
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::unsupported_version);
    }
}

} // namespace
