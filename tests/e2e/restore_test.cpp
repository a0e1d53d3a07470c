// Restores of whole machines as the backup client asks for them, from
// archives that the program's own backup made: a new machine from the saved
// description, the source machine written over, a replica applied; the
// placement checks before anything is extracted; what a failure leaves
// behind (the created machine goes, the source machine stays).
#include "e2e_fixture.h"

#include "kx_run.h"
#include "standins.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The record number and archive name shared by the backup, restore and replica arguments of every
// test below.
const char* const kRecord = "17";
const char* const kArchive = "vm-201_full";

using kx_e2e::client_lines;
using kx_e2e::with;

// Every test starts on restore.json; most call backup() first to make the archive and the snapshot
// file that the restore reads.
class Restore : public kx_e2e::ModuleTest {
protected:
    void SetUp() override { start(kx_e2e::world_file("restore.json")); }

    // A full backup of vm-201 by the program itself, into the media server
    // of the stand-in kxfd; its snapshot file is kept aside.
    void backup(const std::string& params = "")
    {
        std::vector<std::string> args = backup_args("vm-201", kArchive);
        if (!params.empty()) {
            // The parameters go as "-e" only when given, so backup() with no argument passes no
            // "-e" at all.
            args = with(args, {"-e", params});
        }
        const kx_e2e::Outcome outcome = run(args);
        // A failed ASSERT here returns only from this helper; the calling test goes on.
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
        fs::create_directories(work_ / "kept");
        // The copy lies outside op_dir and replaces any earlier one, so a later backup() in the
        // same test keeps only the newest snapshot.
        fs::copy_file(op_dir() + "/" + kArchive + ".snap", kept_snapshot(), fs::copy_options::overwrite_existing);
    }

    // The snapshot file of that backup as the client gives it with "-M"; a
    // restore in server mode removes it once it is unpacked, so every
    // restore gets a copy.
    std::string snapshot_file() const
    {
        const std::string file = op_dir() + "/" + kArchive + ".snap";
        // Every call copies the kept snapshot back into op_dir, so building restore_args() or
        // replica_args() already has this effect on the file system.
        fs::copy_file(kept_snapshot(), file, fs::copy_options::overwrite_existing);
        return file;
    }
    std::string kept_snapshot() const { return work_ / ("kept/" + std::string(kArchive) + ".snap"); }

    // The last part of a restore of record 17 from the media server, with
    // the module parameters `params` and the snapshot file of the backup.
    std::vector<std::string> restore_args(const std::string& params = "", const std::string& last = "true") const
    {
        // The "-e" value always begins with "last:<last>", with any parameters after a comma.
        // Example: restore_args("restore_to_original_vm:true") ends with "-e",
        // "last:true,restore_to_original_vm:true", and last "false" makes a part before the last.
        // PlacementChecks depends on "-M" and the file being elements 8 and 9.
        return {"-r", kRecord, "-d", op_dir(),        "-m", kMediaServer,
                "-T", kTask,   "-M", snapshot_file(), "-e", "last:" + last + (params.empty() ? "" : "," + params)};
    }

    // The application of a replica of record 17 into `directory`.
    std::vector<std::string> replica_args(const std::string& directory) const
    {
        // The directory is created before the arguments are built; a replica uses "-R" and passes
        // no "-e".
        fs::create_directories(directory);
        return {"-R", kRecord, "-d", directory, "-m", kMediaServer, "-T", kTask, "-M", snapshot_file()};
    }

    // <op_dir>/17.rest, where the restore extracts; the tests check that it is gone after a last
    // part.
    std::string restore_directory() const { return op_dir() + "/" + kRecord + ".rest"; }

    // Every machine of the simulator: name -> identifier.
    std::map<std::string, std::string> machines() const
    {
        // Keyed by name, so of machines sharing a name only one identifier is kept.
        std::map<std::string, std::string> all;
        const boost::json::value list = boost::json::parse(vcenter().request("GET", "/api/vcenter/vm"));
        for (const auto& vm : list.as_array()) {
            all[std::string(vm.at("name").as_string())] = std::string(vm.at("vm").as_string());
        }
        return all;
    }

    boost::json::object machine(const std::string& vm) const
    {
        return boost::json::parse(vcenter().request("GET", "/api/vcenter/vm/" + vm)).as_object();
    }

    std::string power_state(const std::string& vm) const
    {
        const auto state = boost::json::parse(vcenter().request("GET", "/api/vcenter/vm/" + vm + "/power"));
        return std::string(state.at("state").as_string());
    }

    // The disks of a machine: key -> the bytes of its flat file.
    std::map<std::string, std::string> disk_contents(const std::string& vm) const
    {
        // Each disk's flat file is found through disk_file() of its backing vmdk_file; keys are
        // the disk keys such as "2000".
        std::map<std::string, std::string> disks;
        const boost::json::object info = machine(vm);
        for (const auto& disk : info.at("disks").as_object()) {
            const std::string file(disk.value().at("backing").at("vmdk_file").as_string());
            disks[std::string(disk.key())] = kx_test::read_file(vcenter().disk_file(file));
        }
        return disks;
    }

    // The disks of the source machine at backup time.
    std::map<std::string, std::string> source_disks() const { return disk_contents("vm-201"); }

    // Overwrites every disk of a machine with other bytes of the same size.
    void scribble(const std::string& vm) const
    {
        // Each disk is overwritten with 'x' bytes of its current size, so a later comparison shows
        // whether a restore wrote it again.
        const boost::json::object info = machine(vm);
        for (const auto& disk : info.at("disks").as_object()) {
            const std::string path =
                vcenter().disk_file(std::string(disk.value().at("backing").at("vmdk_file").as_string()));
            kx_test::write_file(path, std::string(fs::file_size(path), 'x'));
        }
    }

    // Empties the disk library's journal so that vddk_calls() shows only the next run; backup()
    // leaves its own calls there.
    void forget_vddk_calls() const { kx_test::write_file(kx_test::vddk_journal_file(root()), ""); }

    // How many times kxfd was asked to extract.
    int extractions() const
    {
        int count = 0;
        for (const std::string& line : kx_test::journal_lines(kx_test::kxfd_journal_file(root()))) {
            const auto entry = boost::json::parse(line).as_object();
            // Entries whose "mode" is not a string count zero instead of throwing.
            count += entry.at("mode").is_string() && entry.at("mode").as_string() == "extract" ? 1 : 0;
        }
        return count;
    }

    // A restore with the module parameters `params`, ended with SIGTERM once
    // `ready` holds.
    kx_e2e::Outcome restore_terminated_when(const std::string& params, const std::function<bool()>& ready)
    {
        // The arguments are built before the launch, so the snapshot file is in place. SIGTERM is
        // sent whether or not `ready` came true within the limit; a timeout only fails the EXPECT.
        // Per the header the child's pid is the program's, so the signal reaches the program
        // itself.
        auto child = launch(restore_args(params));
        EXPECT_TRUE(kx_test::eventually(ready, 60)) << child->out();
        ::kill(child->pid(), SIGTERM);
        return child->wait(60);
    }

    // Whether the disk library wrote a chunk.
    bool disk_written() const
    {
        const std::string journal = kx_test::vddk_journal_file(root());
        // True once the journal exists and holds any VixDiskLib_Write call.
        return fs::exists(journal) && kx_test::read_file(journal).find("VixDiskLib_Write") != std::string::npos;
    }

    // The requests of the simulator's journal from `from` on.
    std::vector<std::string> requests_since(std::size_t from) const
    {
        const std::vector<std::string> all = vcenter().journal();
        // `from` is clamped to the journal's size. Example: with 10 entries, from 8 gives the last
        // two and from 12 gives none.
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                        all.end());
    }
};

TEST_F(Restore, AsANewMachineWithAFreeNameTheSavedHardwareAndTheSameBytes)
{
    backup();
    const auto saved = source_disks();
    // The backup's own disk calls are dropped so that the exact sequence checked below belongs to
    // the restore alone.
    forget_vddk_calls();
    const kx_e2e::Outcome outcome = run(restore_args("network:/127.0.0.1/Datacenter/network/Restore Net(network-16)"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    // The reported byte count is vm.config's size, read from the archive itself, plus the three
    // images: 2097152 + 1048576 + 524288 = 3670016 bytes more.
    const auto vm_config = fs::file_size(unpack_media_archive(kArchive) + "/vm.config");
    EXPECT_THAT(client_lines(outcome.out),
                ElementsAre("MODULE PID:<pid>", "KXFD PID: <pid>",
                            "Unpacked: 4 files, " + std::to_string(vm_config + 2097152 + 1048576 + 524288) + " bytes"));

    // The source keeps its name: the new machine takes the next free one, in
    // the source's folder and resource pool (the placement at backup time).
    for (const char* line : {"Resouce pool: 'resgroup-30' will be used for restore as a default parameter",
                             "VM folder: 'group-v101' will be used for restore as a default parameter",
                             "Datastore: 'datastore-14' will be used for restore as a default parameter"}) {
        EXPECT_THAT(kx_test::log_messages(outcome.out), HasSubstr(std::string("Info: ") + line + "\n"));
    }
    EXPECT_THAT(outcome.out, Not(HasSubstr("Network: ")));
    const auto all = machines();
    // app-01 is still taken by the source, so the new machine gets the next free name, app-01_2.
    ASSERT_EQ(all.count("app-01_2"), 1u) << log();
    const std::string vm = all.at("app-01_2");
    EXPECT_THAT(outcome.out, HasSubstr("Virtual Machine 'app-01_2' was created successfully, VM ID: '" + vm + "'"));
    EXPECT_THAT(vcenter().request("GET", "/api/vcenter/vm?folders=group-v101&resource_pools=resgroup-30"),
                HasSubstr("\"" + vm + "\""));

    const boost::json::object info = machine(vm);
    EXPECT_EQ(info.at("memory").at("size_MiB").as_int64(), 2048);
    EXPECT_EQ(info.at("cpu").at("count").as_int64(), 2);
    std::map<std::string, std::int64_t> capacities;
    for (const auto& disk : info.at("disks").as_object()) {
        capacities[std::string(disk.key())] = disk.value().at("capacity").as_int64();
    }
    EXPECT_EQ(capacities,
              (std::map<std::string, std::int64_t>{{"2000", 2097152}, {"2001", 1048576}, {"2002", 524288}}));
    // The new disks must hold the same bytes as the source's disks saved after the backup.
    EXPECT_TRUE(disk_contents(vm) == saved);
    // Every adapter on the network of the restore parameters.
    std::vector<std::string> networks;
    for (const auto& nic : info.at("nics").as_object()) {
        networks.emplace_back(nic.value().at("backing").at("network").as_string());
    }
    EXPECT_THAT(networks, ElementsAre("network-16", "network-16"));

    // The disk library wrote the three disks of the new machine, read-write,
    // in a session named after the record, and ended it.
    std::vector<std::string> calls = vddk_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VixDiskLib_Read"), 0);
    EXPECT_GT(std::count(calls.begin(), calls.end(), "VixDiskLib_Write"), 0);
    // Writes are counted above and then removed, since their number depends on the chunk size.
    // What is left must match exactly: setup, three rounds of open, transport, info and close,
    // then the session's end.
    calls.erase(std::remove(calls.begin(), calls.end(), "VixDiskLib_Write"), calls.end());
    const std::vector<std::string> disk = {"VixDiskLib_Open", "VixDiskLib_GetTransportMode", "VixDiskLib_GetInfo",
                                           "VixDiskLib_FreeInfo", "VixDiskLib_Close"};
    std::vector<std::string> expected = {"VixDiskLib_AllocateConnectParams", "VixDiskLib_InitEx", "VixDiskLib_Cleanup",
                                         "VixDiskLib_PrepareForAccess", "VixDiskLib_ConnectEx"};
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), disk.begin(), disk.end());
    }
    expected.insert(expected.end(), {"VixDiskLib_EndAccess", "VixDiskLib_Disconnect", "VixDiskLib_FreeConnectParams",
                                     "VixDiskLib_Exit"});
    EXPECT_EQ(calls, expected);
    const std::string journal = kx_test::read_file(kx_test::vddk_journal_file(root()));
    // The identity: this host's name, "_" and "restore_" + the record.
    EXPECT_THAT(journal, HasSubstr("VixDiskLib_PrepareForAccess vmxSpec=\"moref=" + vm + "\" identity=\""));
    // The identity ends in "_restore_17"; " -> 0" is the result logged for PrepareForAccess, and
    // ConnectEx must follow it directly.
    EXPECT_THAT(journal, HasSubstr("_restore_17\" -> 0\nVixDiskLib_ConnectEx"));
    EXPECT_THAT(journal, HasSubstr(" readOnly=0 "));
    EXPECT_THAT(journal, Not(HasSubstr(" readOnly=1 ")));
    EXPECT_FALSE(fs::exists(restore_directory()));
    expect_no_secrets(outcome);
}

TEST_F(Restore, ANameTypedByTheUserReachesVcenterAsTyped)
{
    backup();
    // A backslash before a letter and quotes are part of the name, not JSON
    // escapes.
    for (const std::string& name : {std::string("db \"main\" copy"), std::string("copy\\new")}) {
        SCOPED_TRACE(name);
        const kx_e2e::Outcome outcome =
            run(restore_args("vm_name:" + name + ",vm_folder:/127.0.0.1/Datacenter/vm/Restored(group-v103)," +
                             "datastore:/127.0.0.1/Datacenter/datastore/fast ssd(datastore-16)," +
                             "host:/127.0.0.1/Datacenter/host/Cluster-A/esx-01.lab.local(host-12)"));
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
        const auto all = machines();
        ASSERT_EQ(all.count(name), 1u) << log();
        const boost::json::object info = machine(all.at(name));
        for (const auto& disk : info.at("disks").as_object()) {
            EXPECT_THAT(std::string(disk.value().at("backing").at("vmdk_file").as_string()),
                        ::testing::StartsWith("[fast ssd] "));
        }
        // The query filtered by folder group-v103 and host host-12 must list the new machine, so
        // the placement given by the parameters was used.
        EXPECT_THAT(vcenter().request("GET", "/api/vcenter/vm?folders=group-v103&hosts=host-12"),
                    HasSubstr("\"" + all.at(name) + "\""));
        expect_no_secrets(outcome);
    }
}

TEST_F(Restore, ANameWithALineBreakStartsNoLineOfItsOwn)
{
    backup();
    // The name typed by the user holds a line break followed by a line that
    // the client reads.
    const std::string name = "copy\nMAIN ARCHIVE FILENAME:x";
    const kx_e2e::Outcome outcome = run(restore_args("vm_name:" + name));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    std::istringstream lines(outcome.out);
    std::string line;
    // No output line may start with that injected text.
    while (std::getline(lines, line)) {
        EXPECT_NE(line.rfind("MAIN ARCHIVE FILENAME:x", 0), 0u) << line;
    }
    const auto all = machines();
    ASSERT_EQ(all.count(name), 1u) << log();
    // The message shows the line break as a backslash and "n", so the name stays on one line.
    EXPECT_THAT(outcome.out, HasSubstr("Virtual Machine 'copy\\nMAIN ARCHIVE FILENAME:x' was created successfully, "
                                       "VM ID: '" +
                                       all.at(name) + "'"));
    expect_no_secrets(outcome);
}

TEST_F(Restore, AMachineWithQuotesInItsNameIsBackedUpAndRestored)
{
    // vm-201 named db "main", its disk files in the folder of that name.
    boost::json::value world = boost::json::parse(kx_e2e::world_file("restore.json"));
    // The first machine of restore.json is taken to be vm-201; its name gets quotes in it.
    boost::json::object& info = world.at("vms").as_array()[0].as_object()["info"].as_object();
    info["name"] = "db \"main\"";
    for (auto& disk : info["disks"].as_object()) {
        boost::json::object& backing = disk.value().as_object()["backing"].as_object();
        std::string file(backing["vmdk_file"].as_string());
        // Example: "[datastore1] app-01/app-01_1.vmdk" becomes "[datastore1] db "main"/db
        // "main"_1.vmdk".
        backing["vmdk_file"] = std::regex_replace(file, std::regex("app-01/app-01"), "db \"main\"/db \"main\"");
    }
    // A new simulator on the changed world; the setup one is replaced.
    start(boost::json::serialize(world));
    backup();
    const auto saved = source_disks();
    const kx_e2e::Outcome outcome = run(restore_args());
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    const auto all = machines();
    // The next free name is the quoted name followed by "_2".
    ASSERT_EQ(all.count("db \"main\"_2"), 1u) << log();
    EXPECT_TRUE(disk_contents(all.at("db \"main\"_2")) == saved);
    expect_no_secrets(outcome);
}

TEST_F(Restore, AsANewMachineFromABackupWhoseBlackListLeavesAGap)
{
    // The disk between two saved ones is left out: the new machine's disks
    // keep the keys of their controller and unit, which name the images.
    backup("disks_black_list:2001");
    const auto saved = source_disks();
    const kx_e2e::Outcome outcome = run(restore_args());
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    const auto all = machines();
    ASSERT_EQ(all.count("app-01_2"), 1u) << log();
    const auto disks = disk_contents(all.at("app-01_2"));
    // The new machine holds only 2000 and 2002, under those keys, with the saved bytes.
    EXPECT_TRUE(disks == (std::map<std::string, std::string>{{"2000", saved.at("2000")}, {"2002", saved.at("2002")}}));
    expect_no_secrets(outcome);
}

TEST_F(Restore, OverTheSourceMachineStopsItAndWritesTheDisksOfTheBackup)
{
    // Disk 2002 is left out, so the restore must not touch it.
    backup("disks_black_list:2002");
    const auto saved = source_disks();
    const auto before = machines();
    scribble("vm-201");
    // Taken after scribbling, so the check below shows that 2002 was not written.
    const std::string scribbled = disk_contents("vm-201").at("2002");
    // The source must be running before the restore, so the restore's stop can be seen afterwards.
    ASSERT_EQ(power_state("vm-201"), "POWERED_ON");

    const kx_e2e::Outcome outcome = run(restore_args("restore_to_original_vm:true"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    EXPECT_EQ(power_state("vm-201"), "POWERED_OFF");
    const auto disks = disk_contents("vm-201");
    EXPECT_TRUE(disks.at("2000") == saved.at("2000"));
    EXPECT_TRUE(disks.at("2001") == saved.at("2001"));
    // The black-listed disk is not in the backup: it is left as it is.
    EXPECT_TRUE(disks.at("2002") == scribbled);
    EXPECT_THAT(outcome.out, HasSubstr("Disk 2002 of VM 'vm-201' is not in the backup; it is left as it is"));
    // The same names and identifiers as before: nothing created and nothing deleted.
    EXPECT_EQ(machines(), before);
    expect_no_secrets(outcome);
}

TEST_F(Restore, OverTheSourceMachineWritesNothingWhenItCannotBeStoppedOrADiskIsMissingOrChanged)
{
    backup();
    scribble("vm-201");
    const auto scribbled = disk_contents("vm-201");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    };
    // The cases run in order on the same machine and their changes add up: the second clears the
    // first's fault, and the third deletes disk 2001 while disk 2002 stays enlarged from the
    // second.
    const Case cases[] = {
        {"the stop fails",
         [this] {
             vcenter().request("PUT", "/_sim/hooks",
                               R"({"faults": [{"path": "/api/vcenter/vm/vm-201/power", "method": "POST",
                                               "status": 500}]})");
         },
         "virtual bool KxModule_VmWare_VM::deployment(const bool&): check_and_stop_vm() failed for: vm-201"},
        {"the last disk grew since the backup",
         [this] {
             vcenter().request("PUT", "/_sim/hooks", R"({"faults": []})");
             const std::string file = vcenter().disk_file("[datastore1] app-01/app-01_2.vmdk");
             // 1048576 bytes added to disk 2002 of 524288 give 1572864, the size in the message.
             fs::resize_file(file, fs::file_size(file) + 1048576);
         },
         "bool KxModule_VmWare_VM::restore_virtual_disks(const VMSpec&): local file: '" + restore_directory() +
             "/2002' holds 524288 bytes, the remote disk: '[datastore1] app-01/app-01_2.vmdk' holds 1572864 "
             "bytes"},
        {"a saved disk is missing",
         [this] { vcenter().request("DELETE", "/api/vcenter/vm/vm-201/hardware/disk/2001"); },
         "virtual bool KxModule_VmWare_VM::deployment(const bool&): restore to original VM 'vm-201' was "
         "requested, but this VM does not contain original disk ID: 2001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Taken after prepare(), so any write during the restore would show.
        const auto before = disk_contents("vm-201");
        forget_vddk_calls();
        const kx_e2e::Outcome outcome = run(restore_args("restore_to_original_vm:true"));
        EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
        EXPECT_THAT(outcome.err, HasSubstr(c.message));
        EXPECT_EQ(power_state("vm-201"), "POWERED_ON");
        // The journal was emptied before the run: an empty list shows that no disk library session
        // was started.
        EXPECT_THAT(vddk_calls(), IsEmpty());
        // Disk 2000 still holds the scribbled bytes, not the backup's.
        EXPECT_TRUE(disk_contents("vm-201").at("2000") == scribbled.at("2000"));
        EXPECT_TRUE(disk_contents("vm-201") == before);
        EXPECT_TRUE(machines().count("app-01"));
        EXPECT_FALSE(fs::exists(restore_directory()));
        expect_no_secrets(outcome);
    }
}

TEST_F(Restore, OverASourceMachineThatIsGoneFailsAPartBeforeTheLast)
{
    backup();
    // The source machine is stopped and deleted after its backup.
    vcenter().request("PUT", "/_sim/hooks", R"({"power_polls": 0})");
    vcenter().request("POST", "/api/vcenter/vm/vm-201/power?action=stop");
    vcenter().request("DELETE", "/api/vcenter/vm/vm-201");
    forget_vddk_calls();

    // restore_to_original_vm:yes in a part before the last ("false").
    const kx_e2e::Outcome outcome = run(restore_args("restore_to_original_vm:yes", "false"));
    EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
    EXPECT_THAT(kx_test::log_messages(outcome.err),
                HasSubstr("Error: virtual bool KxModule_VmWare_VM::after_restore(): original VM 'vm-201' does not "
                          "exists, but the flag 'restore_to_original_vm' is set\n"));
    // The extracted files go as after a last part; nothing was created.
    EXPECT_EQ(extractions(), 1);
    EXPECT_FALSE(fs::exists(restore_directory()));
    EXPECT_THAT(vddk_calls(), IsEmpty());
    std::vector<std::string> names;
    for (const auto& machine : machines()) {
        names.push_back(machine.first);
    }
    // vm-201 (app-01) was deleted above, so only "taken" remains.
    EXPECT_THAT(names, ElementsAre("taken"));
    expect_no_secrets(outcome);
}

TEST_F(Restore, AFailedSecondDiskDeletesOnlyAMachineThatTheRestoreCreated)
{
    backup();
    // The setting stays for all three cases below; with it the disk library's Open fails at the
    // second disk, which is why the message names the image ending in /2001.
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "fail=VixDiskLib_Open:2");
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> args;
        std::vector<std::string> machines_after;
    };
    // Only the replica keeps the machine it created, app-01_2. A new-machine restore deletes its
    // own, and a restore over the source deletes nothing.
    const Case cases[] = {
        {"restore as a new machine", [this] { return restore_args(); }, {"app-01", "taken"}},
        {"restore over the source machine",
         [this] { return restore_args("restore_to_original_vm:true"); },
         {"app-01", "taken"}},
        {"replica applied", [this] { return replica_args(work_ / "replica"); }, {"app-01", "app-01_2", "taken"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kx_e2e::Outcome outcome = run(c.args());
        EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
        EXPECT_THAT(outcome.err, HasSubstr("bool KxModule_VmWare_VM::restore_virtual_disks(const VMSpec&): failed to "
                                           "upload data to remote disk: '"));
        EXPECT_THAT(outcome.err, HasSubstr("/2001'"));
        std::vector<std::string> names;
        for (const auto& machine : machines()) {
            names.push_back(machine.first);
        }
        EXPECT_EQ(names, c.machines_after);
        expect_no_secrets(outcome);
    }
}

TEST_F(Restore, AMachineWhoseConfigurationCannotBeReadIsDeletedOnlyWhenTheRestoreCreatedIt)
{
    backup();
    struct Case {
        const char* name;
        std::string params;
        std::string failing_path; // the configuration of the target, which vCenter Server fails
    };
    // The new-machine pattern matches any vm- identifier whose digits do not start with 201 or
    // 301, so only a newly created machine's configuration request fails.
    const Case cases[] = {
        {"restore as a new machine", "", "/api/vcenter/vm/vm-(?!201|301)[0-9]+"},
        {"restore over the source machine", "restore_to_original_vm:true", "/api/vcenter/vm/vm-201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces every fault set before.
        vcenter().request("PUT", "/_sim/hooks",
                          R"({"faults": [{"path": ")" + c.failing_path + R"(", "method": "GET", "status": 500}]})");
        forget_vddk_calls();
        const kx_e2e::Outcome outcome = run(restore_args(c.params));
        EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
        // The machine whose configuration was asked for: the created one, or
        // the source machine.
        std::smatch created;
        // A created machine shows as "VM ID: 'vm-N'" in the output; only the new-machine case may
        // print it.
        const bool made = std::regex_search(outcome.out, created, std::regex("VM ID: '(vm-[0-9]+)'"));
        EXPECT_EQ(made, c.params.empty());
        const std::string target = made ? created[1].str() : "vm-201";
        EXPECT_THAT(kx_test::log_messages(log()),
                    HasSubstr("Error: virtual bool KxModule_VmWare_VM::deployment(const bool&): unable to get "
                              "information for VM: " +
                              target + "\n"));
        EXPECT_THAT(vddk_calls(), IsEmpty());
        std::vector<std::string> names;
        for (const auto& machine : machines()) {
            names.push_back(machine.first);
        }
        // The created machine is gone again and the source is still there.
        EXPECT_THAT(names, ElementsAre("app-01", "taken"));
        // Still running: the failure came before any stop of the source.
        EXPECT_EQ(power_state("vm-201"), "POWERED_ON");
        expect_no_secrets(outcome);
    }
}

TEST_F(Restore, ApplyingAReplicaCreatesTheMachine)
{
    backup();
    const auto saved = source_disks();
    const std::string replica_dir = work_ / "replica";
    const kx_e2e::Outcome outcome = run(replica_args(replica_dir));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    // Only the start of the unpacked count is checked here.
    EXPECT_THAT(client_lines(outcome.out),
                ElementsAre("MODULE PID:<pid>", "KXFD PID: <pid>", HasSubstr("Unpacked: 4 files, ")));
    const auto all = machines();
    ASSERT_EQ(all.count("app-01_2"), 1u);
    EXPECT_TRUE(disk_contents(all.at("app-01_2")) == saved);
    // The snapshot's unpacked directory is removed after the replica is applied.
    EXPECT_FALSE(fs::exists(replica_dir + "/" + kArchive + ".snap_dir"));
    expect_no_secrets(outcome);
}

TEST_F(Restore, ASparseImageStopsTheRestoreBeforeAnyDiskIsWrittenAndTheCreatedMachineGoes)
{
    backup();
    // A restore in two parts: the first extracts everything and deploys
    // nothing; the image of disk 2001 then loses its data (a hole, as a
    // full file system leaves it); the last part extracts only vm.config.
    kx_e2e::Outcome outcome = run(restore_args("", "false"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    const std::string image = restore_directory() + "/2001";
    const auto size = fs::file_size(image);
    // Truncating to 0 and growing back to the old size keeps the length but leaves no data: a hole
    // that reads as zeros.
    fs::resize_file(image, 0);
    fs::resize_file(image, size);
    forget_vddk_calls();

    // The last part extracts only vm.config, so the hole in image 2001 is kept.
    outcome = run(with(restore_args(), {"-f", "vm.config"}));
    EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
    EXPECT_THAT(kx_test::log_messages(log()),
                HasSubstr("Warning: bool KxModule_VmWare_VM::restore_virtual_disks(const VMSpec&): sparse file "
                          "detected: '" +
                          image + "'"));
    // Every image is looked at before the first disk is written: no disk
    // was written, no disk library session started.
    EXPECT_THAT(vddk_calls(), IsEmpty());
    // The machine created by this part was deleted again.
    EXPECT_EQ(machines().count("app-01_2"), 0u);
    expect_no_secrets(outcome);
}

TEST_F(Restore, TerminationDuringTheDiskWritingEndsTheSessionAndDeletesOnlyACreatedMachine)
{
    // A new machine with partly written disks goes; the source machine,
    // written over, stays (stopped, its disks as far as they were written).
    backup();
    const auto saved = source_disks();
    struct Case {
        const char* params;
        bool creates;
    };
    // The same termination once with a new machine and once over the source.
    const Case cases[] = {{"buffer_size:64", true}, {"buffer_size:64,restore_to_original_vm:true", false}};
    // Slow writes in small chunks: the first disk takes seconds.
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "io_delay_ms=50");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        forget_vddk_calls();
        // Journal and log sizes from before this case, so only this case's requests and messages
        // are looked at.
        const std::size_t requests = vcenter().journal().size();
        const std::size_t logged = log().size();
        const kx_e2e::Outcome outcome = restore_terminated_when(c.params, [this] { return disk_written(); });
        EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
        // The writing that the termination stopped is no Error.
        EXPECT_THAT(outcome.err, Not(HasSubstr("Error"))) << outcome.err;
        // The workers stopped before the last disk was written, then the disk
        // was closed and the session ended, once.
        const std::vector<std::string> calls = vddk_calls();
        // The bound is (4096 + 2048 + 1024) / 64 = 112; 4096, 2048 and 1024 are the three disk
        // sizes divided by 512. Fewer writes show that writing stopped early.
        EXPECT_LT(std::count(calls.begin(), calls.end(), "VixDiskLib_Write"), (4096 + 2048 + 1024) / 64);
        // base() of the reverse iterator points just past the last Write, so the slice holds only
        // what came after it; with no Write at all it would be the whole list.
        const auto last_write = std::find(calls.rbegin(), calls.rend(), "VixDiskLib_Write").base();
        EXPECT_THAT(std::vector<std::string>(last_write, calls.end()),
                    ElementsAre("VixDiskLib_FreeInfo", "VixDiskLib_Close", "VixDiskLib_EndAccess",
                                "VixDiskLib_Disconnect", "VixDiskLib_FreeConnectParams", "VixDiskLib_Exit"));
        EXPECT_FALSE(fs::exists(restore_directory()));

        std::vector<std::string> deletions;
        for (const std::string& request : requests_since(requests)) {
            if (request.rfind("DELETE /api/vcenter/vm/", 0) == 0) {
                deletions.push_back(request);
            }
        }
        std::smatch created;
        // Only the new-machine case may print a created machine's identifier.
        ASSERT_EQ(std::regex_search(outcome.out, created, std::regex("VM ID: '(vm-[0-9]+)'")), c.creates);
        if (c.creates) {
            const std::string vm = created[1].str();
            EXPECT_THAT(deletions, ElementsAre("DELETE /api/vcenter/vm/" + vm));
            // Only the part of the log written by this case.
            const std::string messages = kx_test::log_messages(log().substr(logged));
            EXPECT_THAT(messages, HasSubstr("Warning: void KxModule_VmWare_VM::delete_machine_on_termination(): the "
                                            "restore created VM " +
                                            vm +
                                            " and did not write all its disks; the "
                                            "machine is deleted\n"
                                            "Info: Virtual Machine '" +
                                            vm + "' is now deleted\n"));
            // The source was neither written nor stopped in the new-machine case.
            EXPECT_TRUE(source_disks() == saved);
            EXPECT_EQ(power_state("vm-201"), "POWERED_ON");
        } else {
            EXPECT_THAT(deletions, IsEmpty());
            EXPECT_THAT(log().substr(logged), Not(HasSubstr("delete_machine_on_termination")));
            // Over the source, the machine stays stopped, as the restore left it.
            EXPECT_EQ(power_state("vm-201"), "POWERED_OFF");
        }
        std::vector<std::string> names;
        for (const auto& machine : machines()) {
            names.push_back(machine.first);
        }
        EXPECT_THAT(names, ElementsAre("app-01", "taken"));
        // The source keeps its identifier in both cases.
        EXPECT_EQ(machines().at("app-01"), "vm-201");
        expect_no_secrets(outcome);
    }
}

TEST_F(Restore, ATerminationWhoseDeletionFailsNamesTheMachineAndEndsInTime)
{
    // vCenter Server holds the deletion far longer than a request may take.
    write_config("timeout 2\n");
    backup();
    // The deletion of any newly created machine is held 20000 ms and then fails with 500.
    vcenter().request("PUT", "/_sim/hooks",
                      R"({"faults": [{"path": "/api/vcenter/vm/vm-(?!201|301)[0-9]+", "method": "DELETE",
                                      "latency_ms": 20000, "status": 500}]})");
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "io_delay_ms=50");
    // The time of the last look, which found the disk written: the signal
    // follows it at once.
    std::chrono::steady_clock::time_point signalled;
    // Set on every poll, so after the wait it holds the time of the poll that found the disk
    // written, right before SIGTERM.
    const kx_e2e::Outcome outcome = restore_terminated_when("buffer_size:64", [&] {
        signalled = std::chrono::steady_clock::now();
        return disk_written();
    });
    // Within 12 seconds of the signal, well short of the 20-second delay on the deletion.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(12));
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    std::smatch created;
    ASSERT_TRUE(std::regex_search(outcome.out, created, std::regex("VM ID: '(vm-[0-9]+)'")));
    EXPECT_THAT(kx_test::log_messages(log()),
                HasSubstr("Error: void KxModule_VmWare_VM::delete_machine_on_termination(): unable to delete VM: " +
                          created[1].str() +
                          "; a virtual machine with partly written disks may be left in "
                          "vSphere\n"));
    // The deletion failed, so the created machine is still there.
    EXPECT_EQ(machines().count("app-01_2"), 1u);
    expect_no_secrets(outcome);
}

TEST_F(Restore, ATerminationWhileVcenterCreatesTheMachineDeletesItOnceCreated)
{
    // vCenter Server takes its time to answer the creation; the termination
    // comes meanwhile, and the machine is made all the same.
    backup();
    forget_vddk_calls();
    // The creation request is answered only after 3000 ms.
    vcenter().request("PUT", "/_sim/hooks",
                      R"({"faults": [{"path": "/api/vcenter/vm", "method": "POST", "latency_ms": 3000}]})");
    // The fault's "matched" count is above zero once the creation request has reached the
    // simulator.
    const auto creation_asked = [this] {
        const auto hooks = boost::json::parse(vcenter().request("GET", "/_sim/hooks"));
        return hooks.at("faults").at(0).at("matched").as_int64() > 0;
    };
    const kx_e2e::Outcome outcome = restore_terminated_when("", creation_asked);
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    // Whatever vCenter Server made after the module ended is in its journal.
    ASSERT_TRUE(kx_test::eventually([this] {
        const auto all = vcenter().journal();
        return std::count(all.begin(), all.end(), "POST /api/vcenter/vm") == 1;
    }));
    std::vector<std::string> names;
    for (const auto& machine : machines()) {
        names.push_back(machine.first);
    }
    // The machine made after the termination has been deleted again.
    EXPECT_THAT(names, ElementsAre("app-01", "taken"));
    EXPECT_THAT(vddk_calls(), IsEmpty());
    expect_no_secrets(outcome);
}

TEST_F(Restore, ANameTakenWhileVcenterCreatesTheMachineGivesWayToTheNextFreeNameUnlessTheUserChoseIt)
{
    // Another restore of the same backup creates a machine of the chosen
    // name while vCenter Server takes its time over this one's creation.
    backup();
    const auto saved = source_disks();
    // "times": 1 slows only the first creation request.
    const std::string slow_creation =
        R"({"faults": [{"path": "/api/vcenter/vm", "method": "POST", "latency_ms": 3000, "times": 1}]})";
    struct Case {
        const char* name;
        std::string params;
        std::string faults;
        std::string taken_meanwhile; // the name that the other restore takes, in `folder`
        std::string folder;
        int status;
        long creations; // the POST requests of the module
        std::string created_as;
    };
    // The first case has another machine take app-01_2 meanwhile and the program's second POST
    // makes app-01_3. A user's name gives no retry: one POST and status 7. Refusing every name
    // gives 5 POSTs and then status 7.
    const Case cases[] = {
        {"a free name", "", slow_creation, "app-01_2", "group-v101", 0, 2, "app-01_3"},
        {"a name of the user's", "vm_name:copy,vm_folder:/127.0.0.1/Datacenter/vm/Restored(group-v103)", slow_creation,
         "copy", "group-v103", 7, 1, ""},
        {"vCenter Server refuses every name", "",
         R"({"faults": [{"path": "/api/vcenter/vm", "method": "POST", "status": 400,
                         "body": "{\"error_type\": \"ALREADY_EXISTS\", \"messages\": []}"}]})",
         "", "", 7, 5, ""},
    };
    const std::string refused = "Error: int curlAPI::create_vm(const VMSpec&, std::string&, bool): the following "
                                "POST request failed: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcenter().request("PUT", "/_sim/hooks", c.faults);
        const std::size_t requests = vcenter().journal().size();
        auto child = launch(restore_args(c.params));
        // In the first two cases the test waits until the slow POST has arrived, then creates the
        // competing machine itself, in the same folder.
        if (!c.taken_meanwhile.empty()) {
            EXPECT_TRUE(kx_test::eventually(
                [this] {
                    const auto hooks = boost::json::parse(vcenter().request("GET", "/_sim/hooks"));
                    return hooks.at("faults").at(0).at("matched").as_int64() > 0;
                },
                60))
                << child->out();
            vcenter().request("POST", "/api/vcenter/vm",
                              R"({"name": ")" + c.taken_meanwhile + R"(", "guest_OS": "OTHER_LINUX_64",
                                  "placement": {"folder": ")" +
                                  c.folder + R"(", "datastore": "datastore-14",
                                                "resource_pool": "resgroup-30"}})");
        }
        const kx_e2e::Outcome outcome = child->wait(120);
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err << log();
        const auto since = requests_since(requests);
        const long posts = std::count(since.begin(), since.end(), "POST /api/vcenter/vm");
        // The test's own POST is subtracted. Example: the first case's journal holds three POSTs,
        // the program's two and the test's one.
        EXPECT_EQ(posts - (c.taken_meanwhile.empty() ? 0 : 1), c.creations);
        // Both output streams, since the Info message and the errors do not go to the same one.
        const std::string messages = kx_test::log_messages(outcome.out + outcome.err);
        if (c.status == 0) {
            EXPECT_THAT(messages, HasSubstr("Info: Virtual machine with the name '" + c.taken_meanwhile +
                                            "' was created meanwhile in vSphere in folder '" + c.folder +
                                            "'; the next free name is taken\n"));
            EXPECT_THAT(outcome.err, Not(HasSubstr("POST request failed")));
            const auto all = machines();
            ASSERT_EQ(all.count(c.created_as), 1u) << log();
            EXPECT_TRUE(disk_contents(all.at(c.created_as)) == saved);
        } else {
            // The last refusal is the error it is; nothing was created.
            EXPECT_THAT(messages, HasSubstr(refused));
            EXPECT_THAT(messages, HasSubstr("Error: virtual bool KxModule_VmWare_VM::deployment(const bool&): unable "
                                            "to create the virtual machine\n"));
            EXPECT_THAT(outcome.out, Not(HasSubstr("was created successfully")));
        }
        expect_no_secrets(outcome);
    }
}

TEST_F(Restore, MistypedParametersReachStandardErrorAndTheRestoreMakesANewMachine)
{
    backup();
    const auto before = machines();
    // A misspelt key and a value that is no boolean word: neither asks for
    // the source machine, and the operator reads why on the terminal.
    const kx_e2e::Outcome outcome = run(restore_args("restore_to_orginal_vm:yes,restore_to_original_vm:1"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    const std::string W = "Warning: int KxModule_VmWare_VM::get_special_parameters(): the module parameter '";
    const std::string warnings =
        W + "restore_to_orginal_vm' is unknown and ignored; did you mean 'restore_to_original_vm'?\n" + W +
        "restore_to_original_vm' has the value '1', which is none of t, true, y, yes, f, false, n, no: taken as "
        "false\n";
    // Exactly the two warnings, in this order, on standard error.
    EXPECT_EQ(kx_test::log_messages(outcome.err), warnings);
    EXPECT_THAT(kx_test::log_messages(log()), HasSubstr(warnings));
    EXPECT_THAT(kx_test::log_messages(outcome.out), Not(HasSubstr("Warning")));
    // One machine more, so the restore made a new machine.
    EXPECT_EQ(machines().size(), before.size() + 1);
    EXPECT_EQ(machines().count("app-01_2"), 1u);
    // The source was not stopped, since the misspelt option was not taken as a restore over the
    // source.
    EXPECT_EQ(power_state("vm-201"), "POWERED_ON");
}

TEST_F(Restore, WithoutDeploymentOnlyExtracts)
{
    backup();
    const std::size_t requests = vcenter().journal().size();
    const kx_e2e::Outcome outcome = run(restore_args("without_deployment_restore:yes"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    // No vCenter Server request at all after the backup.
    EXPECT_THAT(requests_since(requests), IsEmpty());
    std::vector<std::string> extracted;
    // The extracted files are kept in the restore directory.
    for (fs::directory_iterator it(restore_directory()), end; it != end; ++it) {
        extracted.push_back(it->path().filename().string());
    }
    std::sort(extracted.begin(), extracted.end());
    EXPECT_THAT(extracted, ElementsAre("2000", "2001", "2002", "vm.config"));
    // Still the two machines of the world.
    EXPECT_EQ(machines().size(), 2u);
    expect_no_secrets(outcome);
}

TEST_F(Restore, PlacementChecksStopTheRestoreBeforeAnythingIsExtracted)
{
    backup();
    const std::string P = "virtual bool KxModule_VmWare_VM::before_restore(): ";
    const std::string dc = "/127.0.0.1/Datacenter";
    // Defaults: with the snapshot file, no failing listing, the right password.
    struct Case {
        std::string params;
        std::string message;
        bool with_snapshot = true;
        std::string failing_path = ""; // a listing that vCenter Server fails
        bool wrong_password = false;   // in the configuration file
    };
    // clang-format off
    const Case cases[] = {
        {"", P + "Resouce pool was not specified via module restore parameters, also it was not collected during "
                 "the backup", false},
        {"host:" + dc + "/host/Cluster-A/esx-01.lab.local(host-12)",
         P + "VM folder was not specified via module restore parameters, also it was not collected during the "
             "backup", false},
        {"vm_folder:nothing", "int KxModule_VmWare_VM::get_special_parameters(): Option 'vm_folder' doesn't "
                              "contain MoRef in 'nothing'"},
        {"datastore:" + dc + "/datastore/gone(datastore-99)",
         P + "datastore 'datastore-99' that was set via option 'datastore' does not exist in vSphere"},
        {"datastore:" + dc + "/datastore/offline(datastore-17)",
         P + "datastore 'offline'(datastore-17) that was set via option 'datastore' exists but does not currently "
             "accessible in vSphere"},
        {"vm_folder:" + dc + "/vm/gone(group-v999)",
         P + "VM folder'group-v999' that was set via option 'vm_folder' does not exist in vSphere"},
        {"resource_pool:" + dc + "/host/Cluster-A/Resources/gone(resgroup-99)",
         P + "resource pool 'resgroup-99' that was set via option 'resource_pool' does not exist in vSphere"},
        {"host_cluster:" + dc + "/host/gone(domain-c99)",
         P + "cluster 'domain-c99' that was set via option 'host_cluster' does not exist in vSphere"},
        {"host:" + dc + "/host/gone(host-99)",
         P + "host 'host-99' that was set via option 'host' does not exist in vSphere"},
        {"host:" + dc + "/host/Cluster-A/esx-01.lab.local(host-12)", P + "unable to get list of vSphere hosts", true,
         "/api/vcenter/host"},
        {"host:" + dc + "/host/Cluster-A/esx-02.lab.local(host-13)",
         P + "host 'esx-02.lab.local'(host-13) that was set via option 'host' currently unaccessible in vSphere"},
        {"network:" + dc + "/network/gone(network-99)",
         P + "network 'network-99' that was set via option 'network' does not exist in vSphere"},
        {"vm_name:taken,vm_folder:" + dc + "/vm/Restored(group-v103)",
         "Virtual machine with the name 'taken' already exists in vSphere in folder 'group-v103'"},
        {"", P + "unable to get list of datastores\nError: " + P + "check the user name and password of the login "
                 "line in " + root() + "/etc/kx_module_vmware_vm.conf\n", true, "", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        std::vector<std::string> args = restore_args(c.params);
        if (!c.with_snapshot) {
            // Without the snapshot no placement from the backup is known, which the first two
            // messages expect.
            args.erase(args.begin() + 8, args.begin() + 10); // "-M" and the file
        }
        // Each case resets the faults, or sets only its own with status 503.
        vcenter().request("PUT", "/_sim/hooks",
                          c.failing_path.empty()
                              ? R"({"faults": []})"
                              : R"({"faults": [{"path": ")" + c.failing_path + R"(", "status": 503}]})");
        // Each case rewrites the configuration; the wrong-password case adds a second login line
        // with a wrong password.
        write_config(c.wrong_password ? "login " + vcenter().user() + ":wrong\n" : "");
        const kx_e2e::Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
        EXPECT_THAT(kx_test::log_messages(outcome.err), HasSubstr(c.message));
        // The checks come before any extraction.
        EXPECT_EQ(extractions(), 0);
        EXPECT_FALSE(fs::exists(restore_directory()));
        expect_no_secrets(outcome);
    }
    // No case created a machine.
    EXPECT_EQ(machines().size(), 2u);
}

TEST_F(Restore, APlacementRecordThatDeclaresGigabytesFailsWithinLittleMemory)
{
    backup();
    // The snapshot file of the backup, its placement record replaced by one
    // whose first string declares 6000000000 bytes and holds one.
    const std::string snapshot = work_ / "snapshot";
    fs::create_directories(snapshot);
    std::string output;
    // The snapshot file is a gzip-compressed tar, unpacked, changed and packed again.
    ASSERT_EQ(kx_utils_common::run_program({"/bin/tar", "-xzf", kept_snapshot(), "-C", snapshot}, output), 0) << output;
    // The record declares a string of 6000000000 bytes and holds one byte.
    kx_test::write_file(snapshot + "/persistent_info", "22 serialization::archive 19 0 0 6000000000 a");
    ASSERT_EQ(kx_utils_common::run_program({"/bin/tar", "-czf", kept_snapshot(), "-C", snapshot, "."}, output), 0)
        << output;

    const kx_e2e::Outcome outcome = run(restore_args());
    EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
    // Peak resident size below 200 MiB (the value is in KiB), so the declared length was not
    // allocated.
    EXPECT_LT(outcome.peak_resident_kib, 200 * 1024);
    const std::string messages = kx_test::log_messages(log());
    EXPECT_THAT(messages, HasSubstr("[with T = VmPersistentInfo; std::string = std::__cxx11::basic_string<char>]: "
                                    "std::exception:damaged record " +
                                    restore_directory() + "/" + kArchive +
                                    ".snap_dir/persistent_info: a string of 6000000000 bytes declared, bytes "
                                    "left: 1"));
    EXPECT_THAT(messages, HasSubstr("Warning: : unable to get persistent VM info for restore from persistent_info "
                                    "file"));
    // Without the placement record no resource pool is known, and the restore stops at that check.
    EXPECT_THAT(messages, HasSubstr("virtual bool KxModule_VmWare_VM::before_restore(): Resouce pool was not "
                                    "specified via module restore parameters, also it was not collected during the "
                                    "backup"));
    // The failure comes before anything is extracted.
    EXPECT_EQ(extractions(), 0);
}

TEST_F(Restore, AMachineRecordOfAMegabyteOfDisksReferringBackFailsWithinLittleMemory)
{
    backup();
    // The machine record in the backup's archive replaced by one of half a
    // million disks, all but the first referring back to it: as large as a
    // record file the module reads may be (1 MiB).
    const std::string record = work_ / "vm.config";
    // 1u << 20 is 1048576 bytes, the largest record file the module reads.
    kx_test::write_file(record, kx_test::largest_machine_record_of_disks_referring_back(1u << 20));
    std::string output;
    // The archive is a plain tar: the old vm.config is deleted and the new one appended under the
    // same name.
    ASSERT_EQ(
        kx_utils_common::run_program({"/bin/tar", "--delete", "-f", media_archive(kArchive), "vm.config"}, output), 0)
        << output;
    ASSERT_EQ(kx_utils_common::run_program(
                  {"/bin/tar", "-rf", media_archive(kArchive), "-C", work_.path(), "vm.config"}, output),
              0)
        << output;

    const kx_e2e::Outcome outcome = run(restore_args());
    EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err << log();
    // Peak resident size below 100 MiB (the value is in KiB).
    EXPECT_LT(outcome.peak_resident_kib, 100 * 1024);
    EXPECT_THAT(kx_test::log_messages(log()),
                HasSubstr("Error: int KxModule_VmWare_VM::fill_config(const string&, T&) [with T = VMSpec; std::string "
                          "= std::__cxx11::basic_string<char>]: std::exception:damaged record " +
                          restore_directory() +
                          "/vm.config: object tracking declared; records are written without "
                          "it\n"));
    // No machine was created.
    EXPECT_EQ(machines().size(), 2u);
}

} // namespace
