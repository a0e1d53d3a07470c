// Creating machines from their description and deleting them, adding and
// removing disks, against the simulator: the body as sent, values that try
// to change it, the answers that count as failures.
#include "curlapi.h"

#include "ops_test_support.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kx_rest_test::count_requests;
using kx_rest_test::OpsSimTest;
using kx_rest_test::spec_fields;

using CreateDelete = OpsSimTest;

// Log lines from create_vm begin with this exact signature text, and the tests below match whole
// substrings against the log, so it has to agree character for character with what the client
// prints.
const std::string kCreateSig = "int curlAPI::create_vm(const VMSpec&, std::string&, bool)";
// Every creation body has these top-level members in this order. member_names keeps the parsed
// order, so an optional member left out, an extra one or a reordering makes the comparison fail.
const std::vector<std::string> kCreateMembers = {
    "placement",     "boot",           "boot_devices",     "cdroms",        "cpu",         "disks",
    "floppies",      "guest_OS",       "hardware_version", "memory",        "name",        "nics",
    "nvme_adapters", "parallel_ports", "sata_adapters",    "scsi_adapters", "serial_ports"};

// A machine without devices, placed in folder "prod".
VMSpec small_machine(const std::string& name)
{
    // Members not set here keep their defaults. The exact body in BodyHasTheMembersInOrder shows
    // that such empty members are left out, except the device lists, which are written as empty
    // arrays.
    VMSpec s;
    s.name = name;
    s.guest_OS = "OTHER_LINUX_64";
    s.hardware_version = "VMX_19";
    s.memory_size_MiB = "512";
    s.memory_hot_add_enabled = "false";
    s.boot.delay = "0";
    s.boot.enter_setup_mode = "false";
    s.boot.type = "BIOS";
    // Positional initializer: which value lands in which cpu member depends on the declaration
    // order of that member's type, not on anything visible here.
    s.cpu = {"false", "1", "false", "1", 0};
    s.placement.datastore = "datastore-1";
    s.placement.folder = "group-v2";
    // The creation without a resource pool in BodyHasTheMembersInOrder is refused, so this member
    // is what lets the other tests' creations succeed.
    s.placement.resource_pool = "resgroup-1";
    return s;
}

// boost::json::object keeps its members in insertion order, and parsing inserts them in text
// order, so the returned list is the order in which the client wrote the members.
std::vector<std::string> member_names(const boost::json::object& object)
{
    std::vector<std::string> out;
    for (const auto& m : object) {
        out.push_back(std::string(m.key()));
    }
    return out;
}

// The last creation body that the client logged.
std::string last_create_body(const std::vector<std::string>& bodies)
{
    // Walks from the newest logged body backwards, so the first match is the latest creation.
    // Returns an empty string when no body matches.
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) {
        // 14 is the length of the prefix {"placement": with its trailing blank. Disk bodies, which
        // start with {"new_vmdk", never match.
        if (it->compare(0, 14, "{\"placement\": ") == 0) {
            return *it;
        }
    }
    return std::string();
}

TEST_F(CreateDelete, ACopyMadeFromTheDescriptionHasTheSameHardwareAndIsDeleted)
{
    curlAPI client(settings());
    // Read back from vm-full. The description does not carry the placement, so it is set by hand
    // before creating.
    VMSpec original;
    ASSERT_EQ(client.get_vm_config("vm-full", original, {}), 0) << log();
    original.name = "full copy";
    original.placement.datastore = "datastore-1";
    original.placement.folder = "group-v2";
    original.placement.resource_pool = "resgroup-1";
    std::string id = "unchanged";
    ASSERT_EQ(client.create_vm(original, id, true), 0) << log();
    EXPECT_EQ(id.compare(0, 3, "vm-"), 0) << id;

    VMSpec copy;
    ASSERT_EQ(client.get_vm_config(id, copy, {}), 0) << log();
    // New disk files are named after the machine: name, name_1, name_2...
    std::vector<std::string> files;
    // Four disks are expected, in the source's order. The first file takes the bare machine name,
    // and later ones add _1, _2, _3.
    for (auto& d : copy.disks) {
        files.push_back(d.vmdk_file);
    }
    EXPECT_EQ(files,
              (std::vector<std::string>{"[ds1] full copy/full copy.vmdk", "[ds1] full copy/full copy_1.vmdk",
                                        "[ds1] full copy/full copy_2.vmdk", "[ds1] full copy/full copy_3.vmdk"}));
    // What the creation does not carry: the placement (not reported back),
    // the disk files, the port of a distributed port group and the PCI
    // slots of the SATA and SCSI adapters.
    for (VMSpec* s : {&original, &copy}) {
        // Clearing these on both descriptions makes the comparison below ignore exactly the
        // members the comment above lists, and compare everything else.
        s->placement = VMPlacementSpec();
        for (auto& d : s->disks) {
            d.vmdk_file.clear();
        }
        for (auto& n : s->nics) {
            n.backing.distributed_port.clear();
        }
        for (auto& a : s->sata_adapters) {
            a.pci_slot_number.clear();
        }
        for (auto& a : s->scsi_adapters) {
            a.pci_slot_number.clear();
        }
    }
    EXPECT_EQ(spec_fields(copy), spec_fields(original));

    ASSERT_EQ(client.delete_vm(id), 0) << log();
    const auto journal = sim_.journal();
    // Exactly one DELETE for this identifier is expected, not a retry or a second call.
    EXPECT_EQ(count_requests(journal, "DELETE", "/api/vcenter/vm/" + id), 1);
    EXPECT_FALSE(client.does_vm_exist(id));
}

TEST_F(CreateDelete, BodyHasTheMembersInOrderWithOptionalOnesLeftOut)
{
    VMSpec s = small_machine("minimal");
    // With the pool cleared, the body's placement has only datastore and folder, which shows that
    // empty strings are omitted rather than sent as "".
    s.placement.resource_pool.clear();
    curlAPI client(settings(true));
    std::string id = "unchanged";
    // Without a resource pool, cluster or host the server refuses it.
    EXPECT_EQ(client.create_vm(s, id, false), 1);
    EXPECT_EQ(id, "unchanged");
    const std::string body =
        R"({"placement": {"datastore": "datastore-1", "folder": "group-v2"}, )"
        R"("boot": {"delay": 0, "enter_setup_mode": false, "type": "BIOS"}, "boot_devices": [], "cdroms": [], )"
        R"("cpu": {"hot_remove_enabled": false, "count": 1, "hot_add_enabled": false, "cores_per_socket": 1}, )"
        R"("disks": [], "floppies": [], "guest_OS": "OTHER_LINUX_64", "hardware_version": "VMX_19", )"
        R"("memory": {"size_MiB": 512, "hot_add_enabled": false}, "name": "minimal", "nics": [], )"
        R"("nvme_adapters": [], "parallel_ports": [], "sata_adapters": [], "scsi_adapters": [], "serial_ports": []})";
    EXPECT_EQ(last_create_body(logged_post_bodies()), body);
    // The failed POST is logged once, with the full body appended after the signature.
    EXPECT_EQ(log_count("Error: " + kCreateSig + ": the following POST request failed: " + body), 1) << log();
    EXPECT_EQ(log_count("Error: : response from vSphere: {\"error_type\": \"INVALID_ARGUMENT\""), 1) << log();
}

TEST_F(CreateDelete, DevicesAreWrittenWithTheirAddressesBackingsAndSeparators)
{
    curlAPI client(settings(true));
    VMSpec s;
    ASSERT_EQ(client.get_vm_config("vm-full", s, {}), 0);
    s.name = "devices";
    // Positional placement: the body expects datastore, folder, resource_pool and host, and no
    // member for the empty first string.
    s.placement = {"", "datastore-1", "group-v2", "host-1", "resgroup-1", 0};
    std::string id;
    ASSERT_EQ(client.create_vm(s, id, true), 0) << log();
    const std::string body = last_create_body(logged_post_bodies());
    // Each part is searched for on its own, so only presence is checked, not position. The nics
    // part has no member name because it matches one element of the array. The disk names devices,
    // devices_1... come from the machine name. Blanks before commas are part of the expected text
    // and must match byte for byte.
    const char* const parts[] = {
        R"("placement": {"datastore": "datastore-1", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1"})",
        R"("boot": {"delay": 1500, "efi_legacy_boot": false, "enter_setup_mode": false, "network_protocol": "IPV4", "retry": true, "retry_delay": 7000, "type": "EFI"})",
        R"("boot_devices": [{"type": "DISK"}, {"type": "ETHERNET"}, {"type": "CDROM"}])",
        R"("cdroms": [{"allow_guest_control": true, "start_connected": false, "type": "IDE", "ide": {"master": false, "primary": true}}, {"allow_guest_control": false, "start_connected": true, "type": "SATA", "sata": {"bus": 0, "unit": 1}}])",
        R"("disks": [{"new_vmdk": {"capacity": 1048576, "name": "devices"}, "type": "SCSI", "scsi": {"bus": 0, "unit": 0}}, {"new_vmdk": {"capacity": 2097152, "name": "devices_1"}, "type": "IDE", "ide": {"master": true, "primary": true}}, {"new_vmdk": {"capacity": 1048576, "name": "devices_2"}, "type": "SATA", "sata": {"bus": 0, "unit": 0}}, {"new_vmdk": {"capacity": 1048576, "name": "devices_3"}, "type": "NVME", "nvme": {"bus": 0, "unit": 0}}])",
        R"("floppies": [{"allow_guest_control": false, "start_connected": false, "backing": {"type": "IMAGE_FILE" , "image_file": "[ds1] full/boot.flp"}}])",
        R"({"allow_guest_control": true, "start_connected": true, "wake_on_lan_enabled": true, "upt_compatibility_enabled": false, "mac_type": "MANUAL", "mac_address": "00:50:56:aa:bb:01", "pci_slot_number": 192, "type": "VMXNET3", "backing": {"type": "STANDARD_PORTGROUP", "network": "network-1"}})",
        R"("nvme_adapters": [{"bus": 0, "pci_slot_number": 256}])",
        R"("parallel_ports": [{"allow_guest_control": false, "start_connected": false, "backing": {"type": "FILE", "file": "[ds1] full/lpt.out"}}])",
        R"("sata_adapters": [{"type": "AHCI"}], "scsi_adapters": [{"type": "PVSCSI", "sharing": "NONE"}])",
        R"("serial_ports": [{"allow_guest_control": true, "start_connected": false, "yield_on_poll": true, "backing": {"type": "PIPE_SERVER" , "pipe": "\\\\.\\pipe\\com1" , "no_rx_loss": true}}, {"allow_guest_control": false, "start_connected": true, "yield_on_poll": false, "backing": {"type": "NETWORK_SERVER", "proxy": "" , "network_location": "telnet://:9001"}}]})",
    };
    for (const char* part : parts) {
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    }
}

TEST_F(CreateDelete, NetworkAdaptersFollowTheDistributedPortGroupRuleAndTheMacType)
{
    VmEthernetSpec standard;
    standard.allow_guest_control = "false";
    standard.start_connected = "true";
    standard.mac_type = "GENERATED";
    standard.mac_address = "00:50:56:00:00:09"; // not sent for a generated address
    standard.type = "VMXNET3";
    standard.backing = {"", "STANDARD_PORTGROUP", "network-1", 0};
    VmEthernetSpec distributed = standard;
    distributed.backing = {"7", "DISTRIBUTED_PORTGROUP", "dvportgroup-1", 0};
    VmEthernetSpec manual = standard;
    manual.mac_type = "MANUAL";
    manual.mac_address = "00:50:56:00:00:0a";

    struct Case {
        const char* name;
        std::vector<VmEthernetSpec> nics;
        bool allow;
        // Backing type of each adapter in the sent body, in order. Adapters that are not sent are
        // absent from this list.
        std::vector<std::string> sent; // backing type of each adapter sent
    };
    // clang-format off
    const Case cases[] = {
        {"standard, distributed, standard", {standard, distributed, manual}, false, {"STANDARD_PORTGROUP"}},
        {"distributed first", {distributed, standard}, false, {}},
        {"distributed allowed", {standard, distributed, manual}, true,
         {"STANDARD_PORTGROUP", "DISTRIBUTED_PORTGROUP", "STANDARD_PORTGROUP"}},
    };
    // clang-format on
    curlAPI client(settings(true));
    // Numbers the machine names "nics 1", "nics 2"... so each case creates a machine under a name
    // not used before.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VMSpec s = small_machine("nics " + std::to_string(++n));
        s.nics = c.nics;
        DiskSpec disk; // a machine without disks cannot be read back
        disk.type = "SCSI";
        disk.capacity = "1048576";
        s.disks = {disk};
        std::string id;
        // Creation still succeeds when adapters are dropped. Only the body shrinks.
        ASSERT_EQ(client.create_vm(s, id, c.allow), 0) << log();
        const auto body = boost::json::parse(last_create_body(logged_post_bodies())).as_object();
        // The nics member stays present even when it ends up an empty array.
        EXPECT_EQ(member_names(body), kCreateMembers);
        std::vector<std::string> sent;
        for (const auto& nic : body.at("nics").as_array()) {
            const auto& object = nic.as_object();
            sent.push_back(object.at("backing").at("type").as_string().c_str());
            const bool manual_mac = object.at("mac_type").as_string() == "MANUAL";
            // mac_address appears exactly when mac_type is MANUAL, so the generated adapters'
            // preset addresses are not sent.
            EXPECT_EQ(object.contains("mac_address"), manual_mac);
            EXPECT_FALSE(object.at("backing").as_object().contains("distributed_port"));
        }
        EXPECT_EQ(sent, c.sent);
        VMSpec created;
        ASSERT_EQ(client.get_vm_config(id, created, {}), 0);
        // The created machine reports as many adapters as were sent, so dropped adapters were not
        // added some other way.
        EXPECT_EQ(created.nics.size(), c.sent.size());
    }
}

TEST_F(CreateDelete, ValuesThatTryToChangeTheBodyStayInsideTheirString)
{
    struct Case {
        const char* name;
        std::string given; // the machine name as the caller holds it
        std::string sent;  // the name the server must receive
        // When false, the case runs without a disk, since a disk file named after the machine
        // cannot exist for that name.
        bool disk;         // a disk file named after the machine can exist
    };
    // Lone quotes, backslashes and control characters are escaped. In the last case, the given
    // text already holds backslash-quote pairs, and each pair is passed through as is, so after
    // parsing the server sees plain quotes.
    const Case cases[] = {
        {"double quote", "a\"b", "a\"b", true},
        {"backslash", "back\\slash\\", "back\\slash\\", true},
        {"control characters", "tab\tnew\nline\x01", "tab\tnew\nline\x01", false},
        {"member injection", "\", \"guest_OS\": \"x", "\", \"guest_OS\": \"x", true},
        {"stored escaped form", "copy \\\"main\\\"", "copy \"main\"", true},
    };
    curlAPI client(settings(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VMSpec s = small_machine(c.given);
        DiskSpec disk;
        disk.type = "SCSI";
        disk.capacity = "1048576";
        if (c.disk) {
            s.disks = {disk};
        }
        std::string id;
        ASSERT_EQ(client.create_vm(s, id, false), 0) << log();
        // Parsing succeeds only if the escaped name left the body valid JSON. The member list and
        // guest_OS checks then show that the injection attempt added or overrode nothing.
        const auto body = boost::json::parse(last_create_body(logged_post_bodies())).as_object();
        EXPECT_EQ(member_names(body), kCreateMembers);
        EXPECT_EQ(body.at("name").as_string(), c.sent);
        EXPECT_EQ(body.at("guest_OS").as_string(), "OTHER_LINUX_64");
        if (c.disk) {
            // The first new disk is named after the machine, so the same escaping must hold inside
            // new_vmdk.
            EXPECT_EQ(body.at("disks").at(0).at("new_vmdk").at("name").as_string(), c.sent);
        }
        ASSERT_TRUE(client.does_vm_exist(id));
    }
}

TEST_F(CreateDelete, BareValuesMustBeNumbersOrSwitchesAndEmptyOnesAreLeftOut)
{
    curlAPI client(settings(true));
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(VMSpec&);
    };
    const Case refused[] = {
        {"member injection", [](VMSpec& s) { s.memory_size_MiB = "512, \"name\": \"other\""; }},
        {"a word", [](VMSpec& s) { s.cpu.count = "four"; }},
        {"a quoted number", [](VMSpec& s) { s.cpu.count = "\"4\""; }},
        {"a disk capacity with a blank",
         [](VMSpec& s) {
             DiskSpec d;
             d.type = "SCSI";
             // The trailing blank alone makes the capacity a non-number, so it is refused like a
             // word.
             d.capacity = "1048576 ";
             s.disks = {d};
         }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        VMSpec s = small_machine("refused");
        c.change(s);
        std::string id = "unchanged";
        // Each change is refused while the body is being composed, before anything is sent. The id
        // stays as it was.
        EXPECT_EQ(client.create_vm(s, id, false), 1);
        EXPECT_EQ(id, "unchanged");
    }
    EXPECT_EQ(log_count("Error: " + kCreateSig + ": unable to compose the request: "), 4) << log();
    EXPECT_EQ(count_requests(sim_.journal(), "POST", "/api/vcenter/vm"), 0);

    // An empty delay is left out rather than written as "delay": ,
    VMSpec s = small_machine("no delay");
    // An empty delay must vanish from boot rather than leave an empty value behind.
    s.boot.delay.clear();
    std::string id;
    ASSERT_EQ(client.create_vm(s, id, false), 0) << log();
    EXPECT_NE(last_create_body(logged_post_bodies()).find(R"("boot": {"enter_setup_mode": false, "type": "BIOS"})"),
              std::string::npos);
}

TEST_F(CreateDelete, MembersThatVcenterAnsweredAsNullAreLeftOut)
{
    // What get_vm_config stores for members that vCenter Server answers as
    // null: the text "null".
    VMSpec s = small_machine("unset members");
    // A "null" text is dropped like an empty value. It is not written as JSON null or as a quoted
    // "null".
    s.boot.delay = "null";
    s.boot.efi_legacy_boot = "null";
    s.boot.network_protocol = "null";
    s.boot.retry = "null";
    s.boot.retry_delay = "null";
    s.memory_hot_add_enabled = "null";
    VmEthernetSpec nic;
    nic.allow_guest_control = "false";
    nic.start_connected = "false";
    nic.wake_on_lan_enabled = "null";
    nic.upt_compatibility_enabled = "null";
    nic.pci_slot_number = "null";
    nic.mac_type = "GENERATED";
    nic.type = "VMXNET3";
    nic.backing.type = "STANDARD_PORTGROUP";
    nic.backing.network = "network-1";
    s.nics = {nic};
    curlAPI client(settings(true));
    std::string id;
    ASSERT_EQ(client.create_vm(s, id, false), 0) << log();
    const std::string body = last_create_body(logged_post_bodies());
    // No "null" anywhere in the body, including the adapter's pci_slot_number and its two
    // switches.
    EXPECT_EQ(body.find("null"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("boot": {"enter_setup_mode": false, "type": "BIOS"})"), std::string::npos) << body;
    // memory keeps only size_MiB, since its hot-add switch was "null".
    EXPECT_NE(body.find(R"("memory": {"size_MiB": 512})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("nics": [{"allow_guest_control": false, "start_connected": false, "mac_type": "GENERATED", )"
                        R"("type": "VMXNET3", "backing": {"type": "STANDARD_PORTGROUP", "network": "network-1"}}])"),
              std::string::npos)
        << body;
}

TEST_F(CreateDelete, CreationAnswersOtherThanA201WithAStringFail)
{
    struct Case {
        const char* name;
        const char* fault;
        std::vector<std::string> messages;
    };
    // Only a 201 whose body is a JSON string counts as a creation. Each case breaks one of these:
    // the status, the body's type, the body's syntax, or the connection itself (reset).
    const Case cases[] = {
        {"200 with an identifier",
         R"({"method":"POST","path":"/api/vcenter/vm","status":200,"body":"\"vm-77\""})",
         {kCreateSig + ": the following POST request failed: {\"placement\"", ": response from vSphere: \"vm-77\""}},
        {"object",
         R"({"method":"POST","path":"/api/vcenter/vm","status":201,"body":"{\"value\":\"vm-77\"}"})",
         {kCreateSig + ": json value is not a string. Expected ID of the created VM",
          "Error: response from server: {\"value\":\"vm-77\"}"}},
        {"malformed",
         R"({"method":"POST","path":"/api/vcenter/vm","status":201,"body":"\"vm-"})",
         {kCreateSig + ": boost::json: "}},
        {"reset", R"({"method":"POST","path":"/api/vcenter/vm","reset":true})", {kCreateSig + ": std exception: "}},
    };
    curlAPI client(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wraps the single case's answer in the faults array that the simulator's hooks expect. It
        // applies to POST /api/vcenter/vm.
        sim_.set_hooks(std::string(R"({"faults":[)") + c.fault + "]}");
        const std::string before = log();
        std::string id = "unchanged";
        EXPECT_EQ(client.create_vm(small_machine(c.name), id, false), 1);
        EXPECT_EQ(id, "unchanged");
        // Only the text logged during this case is searched, because the log only grows and before
        // holds everything up to it.
        const std::string added = log().substr(before.size());
        for (const auto& m : c.messages) {
            EXPECT_NE(added.find(m), std::string::npos) << m << "\n" << added;
        }
    }
    // Removes the injected answers so later requests in this fixture reach the simulator's normal
    // handling.
    clear_faults();
}

TEST_F(CreateDelete, ARefusalBecauseTheNameExistsIsReportedToACallerThatTakesAnotherName)
{
    curlAPI client(settings());
    std::string first;
    // The first creation takes the name, so every later creation of "twice" below meets a name
    // that already exists.
    ASSERT_EQ(client.create_vm(small_machine("twice"), first, false), 0) << log();
    struct Case {
        const char* name;
        // An empty string leaves "faults":[] with nothing injected, so the refusal comes from the
        // simulator itself.
        const char* fault; // none: vCenter Server's own refusal of the name
        bool asks;         // the caller takes another name
        bool taken;
    };
    // Only the simulator's own refusal sets taken. A 400, or ALREADY_EXISTS carried with status
    // 500, leaves it false.
    const Case cases[] = {
        {"name exists, the caller does not ask", "", false, false},
        {"name exists, the caller asks", "", true, true},
        {"another refusal", R"({"method":"POST","path":"/api/vcenter/vm","status":400})", true, false},
        {"ALREADY_EXISTS with another status",
         R"({"method":"POST","path":"/api/vcenter/vm","status":500,"body":"{\"error_type\":\"ALREADY_EXISTS\"}"})",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.set_hooks(std::string(R"({"faults":[)") + c.fault + "]}");
        const std::string before = log();
        std::string id = "unchanged";
        bool taken = !c.taken;
        // The four-argument overload is the caller that takes another name; the three-argument
        // call stands for one that does not.
        EXPECT_EQ(c.asks ? client.create_vm(small_machine("twice"), id, false, taken)
                         : client.create_vm(small_machine("twice"), id, false),
                  1);
        EXPECT_EQ(id, "unchanged");
        const std::string added = log().substr(before.size());
        if (c.asks) {
            EXPECT_EQ(taken, c.taken);
        }
        // The same two lines, as errors unless the caller handles the refusal.
        const std::string level = c.taken ? "Info: " : "Error: ";
        EXPECT_NE(added.find(level + kCreateSig + ": the following POST request failed: {\"placement\""),
                  std::string::npos)
            << added;
        EXPECT_NE(added.find(level + ": response from vSphere: {"), std::string::npos) << added;
        EXPECT_EQ(added.find(c.taken ? "Error: " : "Info: "), std::string::npos) << added;
    }
    clear_faults();
}

TEST_F(CreateDelete, DisksAreAddedAndRemoved)
{
    const std::string disk_sig = "int curlAPI::create_vm_disk(const string&, const DiskSpec&)";
    const std::string delete_sig = "int curlAPI::delete_vm_disk(const string&, const string&)";
    curlAPI client(settings());
    DiskSpec disk;
    disk.name = "extra";
    disk.type = "SCSI";
    disk.capacity = "1048576";
    ASSERT_EQ(client.create_vm_disk("vm-full", disk), 0) << log();
    std::vector<std::string> disks;
    ASSERT_EQ(client.get_vm_disks("vm-full", disks), 0);
    // vm-full has four disks, as the first test shows, so the fifth, at the back, is the one just
    // added.
    ASSERT_EQ(disks.size(), 5u);
    const std::string added = disks.back();
    EXPECT_EQ(client.delete_vm_disk("vm-full", added), 0) << log();
    // Deleting the same disk again returns 1, and the answer logged for it carries NOT_FOUND.
    EXPECT_EQ(client.delete_vm_disk("vm-full", added), 1);
    EXPECT_EQ(log_count("Error: " + delete_sig + ": response from vSphere: {\"error_type\": \"NOT_FOUND\""), 1)
        << log();

    // The same file again is refused; a 200 answer is no creation either.
    EXPECT_EQ(client.create_vm_disk("vm-full", disk), 1);
    // A 200 answer with a string body still counts as a failure, as with machine creation, and the
    // disk body is logged.
    sim_.set_hooks(
        R"({"faults":[{"method":"POST","path":"/api/vcenter/vm/vm-full/hardware/disk","status":200,"body":"\"2099\""}]})");
    disk.name = "other";
    EXPECT_EQ(client.create_vm_disk("vm-full", disk), 1);
    EXPECT_EQ(log_count("Error: " + disk_sig +
                        ": the following POST request failed: "
                        R"({"new_vmdk": {"capacity": 1048576, "name": "other"}, "type": "SCSI"})"),
              1)
        << log();
    // A 201 whose body is not a string fails with its own message.
    sim_.set_hooks(
        R"({"faults":[{"method":"POST","path":"/api/vcenter/vm/vm-full/hardware/disk","status":201,"body":"[1]"}]})");
    EXPECT_EQ(client.create_vm_disk("vm-full", disk), 1);
    EXPECT_EQ(log_count("Error: " + disk_sig + ": json value is not a string. Expected ID of the created VM disk"), 1);
    clear_faults();
}

TEST_F(CreateDelete, DeletingStopsARunningMachineFirstAndNothingWhenItCannotBeStopped)
{
    const std::string sig = "int curlAPI::delete_vm(const string&)";
    curlAPI client(settings());
    ASSERT_EQ(client.delete_vm("vm-run"), 0) << log();
    std::vector<std::string> calls;
    for (const auto& e : sim_.journal()) {
        if (e.path.find("/api/vcenter/vm/vm-run") == 0) {
            // Each entry reads METHOD path?query status. The query appears only when present, so
            // the stop call shows ?action=stop.
            calls.push_back(e.method + " " + e.path + (e.query.empty() ? "" : "?" + e.query) + " " + e.status);
        }
    }
    // Only the first two calls and the last one are fixed. Anything between them, such as waiting
    // for the stop, is not checked.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "GET /api/vcenter/vm/vm-run/power 200");
    EXPECT_EQ(calls[1], "POST /api/vcenter/vm/vm-run/power?action=stop 204");
    EXPECT_EQ(calls.back(), "DELETE /api/vcenter/vm/vm-run 204");

    // A machine that refuses to stop is not deleted.
    sim_.set_hooks(R"({"faults":[{"method":"POST","path":"/api/vcenter/vm/vm-susp/power","status":500}]})");
    EXPECT_EQ(client.delete_vm("vm-susp"), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": check_and_stop_vm() failed for: vm-susp"), 1) << log();
    EXPECT_EQ(count_requests(sim_.journal(), "DELETE", "/api/vcenter/vm/vm-susp"), 0);

    // A failed DELETE and a failed transfer.
    clear_faults();
    // With faults cleared, an unknown machine still fails on its own.
    EXPECT_EQ(client.delete_vm("vm-missing"), 1);
    // A reset connection on the DELETE is logged as an exception. A 400 answer, below, is logged
    // with the server's response instead.
    sim_.set_hooks(R"({"faults":[{"method":"DELETE","path":"/api/vcenter/vm/vm-web","reset":true}]})");
    EXPECT_EQ(client.delete_vm("vm-web"), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": exception:"), 1) << log();
    clear_faults();
    sim_.set_hooks(R"({"faults":[{"method":"DELETE","path":"/api/vcenter/vm/vm-web","status":400}]})");
    EXPECT_EQ(client.delete_vm("vm-web"), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": response from vSphere: "), 1) << log();
    clear_faults();
}

} // namespace
