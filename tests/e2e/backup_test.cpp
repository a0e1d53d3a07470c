// Backups of whole machines as the backup client asks for them: the lines it
// reads, the archive on the media server, the snapshot file, the VM snapshot
// made and deleted through the connector program, the guest scripts, and
// what every failure leaves behind (nothing).
#include "e2e_fixture.h"

#include "kx_run.h"
#include "kx_utils_common.h"
#include "standins.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string golden_dir = std::string(KX_SOURCE_DIR) + "/tests/e2e/golden/";

// The world's guest login, for the guest script parameters.
const char* const kGuestLogin = "script_before_snapshot_username:root,script_before_snapshot_password:E2e-Guest-Pass-9,"
                                "script_after_snapshot_username:root,script_after_snapshot_password:E2e-Guest-Pass-9";

// One run of the connector program, as its journal records it.
struct ConnectorRun {
    std::vector<std::string> argv;
    bool auth_set = false;
    int exit = -1;
};

class Backup : public kx_e2e::ModuleTest {
protected:
    std::vector<ConnectorRun> connector_runs() const
    {
        std::vector<ConnectorRun> runs;
        for (const std::string& line : kx_test::journal_lines(kx_test::connector_journal_file(root()))) {
            const auto entry = boost::json::parse(line).as_object();
            ConnectorRun run;
            for (const auto& arg : entry.at("argv").as_array()) {
                run.argv.emplace_back(arg.as_string());
            }
            run.auth_set = entry.at("auth_set").as_bool();
            run.exit = static_cast<int>(entry.at("exit").as_int64());
            runs.push_back(run);
        }
        return runs;
    }

    // The actions of the connector runs ("-snap", "-del"), in order.
    std::vector<std::string> connector_actions() const
    {
        std::vector<std::string> actions;
        for (const ConnectorRun& run : connector_runs()) {
            for (const std::string& arg : run.argv) {
                if (arg == "-snap" || arg == "-del" || arg == "-version") {
                    actions.push_back(arg);
                }
            }
        }
        return actions;
    }

    // The bodies of the guest programs started in `vm`, in order, as the
    // simulator's journal keeps them (passwords masked).
    std::vector<std::string> guest_programs(const std::string& vm) const
    {
        std::vector<std::string> programs;
        for (const std::string& line : kx_test::journal_lines(vcenter().state_dir() + "/journal.log")) {
            const std::string program = guest_program(line, vm);
            if (!program.empty()) {
                programs.push_back(program);
            }
        }
        return programs;
    }

    // The guest program that the simulator's journal line `line` started
    // in `vm`: its path and arguments; "" for another request.
    static std::string guest_program(const std::string& line, const std::string& vm)
    {
        const auto entry = boost::json::parse(line).as_object();
        if (entry.at("method").as_string() != "POST" ||
            entry.at("path").as_string() != "/api/vcenter/vm/" + vm + "/guest/processes") {
            return "";
        }
        const auto body = boost::json::parse(std::string(entry.at("body").as_string()));
        const auto& spec = body.at("spec").as_object();
        return std::string(spec.at("path").as_string()) + " " + std::string(spec.at("arguments").as_string());
    }

    // A full backup of vm-201, ended with SIGTERM a second after `ready`
    // holds (a connector started by then is in its delay); the termination
    // ends with status 17.
    kx_e2e::Outcome backup_terminated_when(const std::function<bool()>& ready)
    {
        auto child = launch(backup_args("vm-201", "vm-201_full"));
        if (!kx_test::eventually(ready, 60)) {
            ADD_FAILURE() << "the moment to end the backup never came: " << child->out();
        }
        ::sleep(1);
        ::kill(child->pid(), SIGTERM);
        const kx_e2e::Outcome outcome = child->wait(60);
        EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("Module was terminated. PID: " + std::to_string(child->pid())));
        return outcome;
    }

    // A fresh backup world whose kxfd and connector take the fault switch
    // given ("" for none).
    void start_with_faults(const std::string& kxfd, const std::string& connector)
    {
        start(kx_e2e::world_file("backup.json"));
        if (!kxfd.empty()) {
            kx_test::add_standin_setting(kx_test::kxfd_config_file(root()), kxfd);
        }
        if (!connector.empty()) {
            kx_test::add_standin_setting(kx_test::connector_config_file(root()), connector);
        }
    }

    // Starts the program (by default a full backup of vm-201) as a shell
    // starts a command in a terminal: the leader of a process group of its
    // own, which the test signals as a whole, as the terminal's Ctrl-C does.
    std::unique_ptr<kx_test::ChildProcess> launch_as_terminal_job(std::vector<std::string> args = {})
    {
        std::vector<std::string> argv = {"/usr/bin/setsid", program()};
        if (args.empty()) {
            args = backup_args("vm-201", "vm-201_full");
        }
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> command = vcenter().inside(argv);
        return std::make_unique<kx_test::ChildProcess>(
            command.front(), command,
            std::map<std::string, std::string>{{"KORVAX_ROOT", root()}, {"TMPDIR", work_.path()}}, work_.path(), false,
            working_directory());
    }

    // The command lines of the running processes that were started from
    // this test's installation root.
    std::vector<std::string> processes_of_the_root() const
    {
        std::vector<std::string> found;
        for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string cmdline = kx_test::read_quietly(it->path().string() + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find(root()) != std::string::npos) {
                found.push_back(name + ": " + cmdline);
            }
        }
        return found;
    }

    // What is left in the operation directory.
    std::vector<std::string> op_dir_entries() const
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(op_dir()), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool machine_exists(const std::string& vm) const
    {
        return vcenter().request("GET", "/_sim/state").find("\"" + vm + "\"") != std::string::npos;
    }

    // The bytes of a disk of the simulator.
    std::string disk(const std::string& vmdk_file) const { return kx_test::read_file(vcenter().disk_file(vmdk_file)); }

    // Unpacks the snapshot file of the operation directory.
    std::string unpack_snapshot_file(const std::string& archive)
    {
        const std::string dir = work_ / ("snap-" + archive);
        fs::create_directories(dir);
        std::string output;
        const std::string file = op_dir() + "/" + archive + ".snap";
        EXPECT_EQ(kx_utils_common::run_program({"/bin/tar", "-xzf", file, "-C", dir}, output), 0) << output;
        return dir;
    }
};

using kx_e2e::client_lines;
using kx_e2e::with;

TEST_F(Backup, FullBackupOfAMachineWithABlackListedDisk)
{
    kx_test::add_standin_setting(kx_test::kxfd_config_file(root()), "delay=1");
    auto child = launch(with(backup_args("vm-201", "vm-201_full"),
                             {"-e", std::string("disks_black_list:2002,buffer_size:128,") + kGuestLogin}));
    // The list file lives while kxfd runs.
    const std::string catalogue = op_dir() + "/vm-201_full";
    const std::string list = catalogue + ".kxfd.list";
    ASSERT_TRUE(kx_test::eventually([&] { return child->out().find("KXFD PID: ") != std::string::npos; }, 60));
    EXPECT_EQ(kx_test::read_file(list), "KXFD file list:\n"
                                        "   " +
                                            catalogue +
                                            "/2000 : 2000\n"
                                            "   " +
                                            catalogue +
                                            "/2001 : 2001\n"
                                            "   " +
                                            catalogue + "/vm.config : vm.config\n");
    const kx_e2e::Outcome outcome = child->wait(120);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();

    const std::string vm_config = kx_test::read_file(golden_dir + "vm.config");
    const std::string bytes = std::to_string(vm_config.size() + 4194304 + 3145728);
    EXPECT_THAT(client_lines(outcome.out),
                ElementsAre("MODULE PID:<pid>", "KXFD PID: <pid>", "Packed: 3 files, " + bytes + " bytes",
                            "Transferred: " + bytes + " bytes to media.lab.local",
                            "MAIN ARCHIVE FILENAME:" + op_dir() + "/vm-201_full.snap",
                            "MAIN SNAPSHOT FILENAME:" + op_dir() + "/vm-201_full.snap",
                            "MAIN ARCHIVE SIGN FILENAME:" + op_dir() + "/vm-201_full.signature"));

    // The archive: the description and the two disks byte for byte, not the
    // black-listed one.
    const std::string unpacked = unpack_media_archive("vm-201_full");
    EXPECT_EQ(kx_test::read_file(unpacked + "/vm.config"), vm_config);
    EXPECT_TRUE(kx_test::read_file(unpacked + "/2000") == disk("[datastore1] app-01/app-01.vmdk"));
    EXPECT_TRUE(kx_test::read_file(unpacked + "/2001") == disk("[fast ssd] app-01/app-01_1.vmdk"));
    EXPECT_FALSE(fs::exists(unpacked + "/2002"));
    // The snapshot file: the meta file of kxfd and the placement.
    const std::string snap = unpack_snapshot_file("vm-201_full");
    EXPECT_EQ(kx_test::read_file(snap + "/persistent_info"), kx_test::read_file(golden_dir + "persistent_info"));
    EXPECT_TRUE(fs::exists(snap + "/vm-201_full.meta"));
    EXPECT_EQ(op_dir_entries(), std::vector<std::string>{"vm-201_full.snap"});

    // The default guest script found, run before and after the snapshot.
    EXPECT_THAT(guest_programs("vm-201"),
                ElementsAre("/usr/bin/test -f /opt/korvax/scripts/vmware_vm.sh",
                            "/opt/korvax/scripts/vmware_vm.sh before", "/opt/korvax/scripts/vmware_vm.sh after"));
    // The VM snapshot: made, then deleted; the login only in the environment.
    const auto runs = connector_runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_THAT(runs[0].argv, ElementsAre("-version"));
    EXPECT_THAT(runs[1].argv, ElementsAre("-url", "127.0.0.1/sdk", "-vmref", "vm-201", "-snap"));
    EXPECT_THAT(runs[2].argv, ElementsAre("-url", "127.0.0.1/sdk", "-vmref", "vm-201", "-del"));
    EXPECT_TRUE(runs[1].auth_set && runs[2].auth_set);
    const std::string login = kx_utils_common::base64_encode(vcenter().user() + ":" + vcenter().password());
    for (const ConnectorRun& run : runs) {
        for (const std::string& arg : run.argv) {
            EXPECT_EQ(arg.find(vcenter().password()), std::string::npos) << arg;
            EXPECT_EQ(arg.find(login), std::string::npos) << arg;
        }
    }
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    // The disk library session ended before kxfd ran.
    const auto calls = vddk_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
                ElementsAre("VixDiskLib_Disconnect", "VixDiskLib_FreeConnectParams", "VixDiskLib_Exit"));
    EXPECT_THAT(log(), HasSubstr("Got a task to make a full backup of VM 'vm-201'"));
    expect_no_secrets(outcome);
}

TEST_F(Backup, IncrementalAndDifferentialBackupsCarryTheReferenceMetaFile)
{
    ASSERT_EQ(run(backup_args("vm-201", "base")).status, 0) << log();
    struct Case {
        const char* option;
        const char* kind;
    };
    for (const Case c : {Case{"-2", "an incremental"}, Case{"-3", "a differential"}}) {
        SCOPED_TRACE(c.option);
        const std::string archive = std::string("next") + c.option;
        // The client hands over a copy of the snapshot file, which the
        // backup consumes.
        const std::string reference = op_dir() + "/reference" + c.option + ".snap";
        fs::copy_file(op_dir() + "/base.snap", reference);
        const auto outcome = run(with(backup_args("vm-201", archive, c.option), {"-s", reference}));
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        // kxfd got the meta file of the full backup as its reference.
        const auto runs = kx_test::journal_lines(kx_test::kxfd_journal_file(root()));
        const auto argv = boost::json::parse(runs.back()).at("argv").as_array();
        const auto meta = std::find(argv.begin(), argv.end(), boost::json::value("-S"));
        ASSERT_NE(meta, argv.end());
        ASSERT_NE(meta + 1, argv.end());
        EXPECT_EQ(std::string((meta + 1)->as_string()), op_dir() + "/reference" + c.option + ".snap_dir/base.meta");
        EXPECT_THAT(log(), HasSubstr(std::string("Got a task to make ") + c.kind + " backup of VM 'vm-201'"));
        EXPECT_THAT(kx_test::read_file(kx_test::vddk_journal_file(root())),
                    HasSubstr(std::string(c.kind) + "_backup_vm-201"));
        // Every sector is read again: the archive holds both disks whole.
        const std::string unpacked = unpack_media_archive(archive);
        EXPECT_TRUE(kx_test::read_file(unpacked + "/2000") == disk("[datastore1] app-01/app-01.vmdk"));
        EXPECT_TRUE(kx_test::read_file(unpacked + "/2002") == disk("[datastore1] app-01/app-01_2.vmdk"));
        EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
        expect_no_secrets(outcome);
    }
    EXPECT_EQ(op_dir_entries(), (std::vector<std::string>{"base.snap", "next-2.snap", "next-3.snap"}));
}

TEST_F(Backup, AFailedStepLeavesNothingBehind)
{
    const std::string guest = ",script_before_snapshot_username:root,script_before_snapshot_password:E2e-Guest-Pass-9"
                              ",script_after_snapshot:/usr/local/bin/quiesce,script_after_snapshot_username:root"
                              ",script_after_snapshot_password:E2e-Guest-Pass-9";
    const std::string quiesce = "script_before_snapshot:/usr/local/bin/quiesce" + guest;
    const std::vector<std::string> ended = {"VixDiskLib_EndAccess", "VixDiskLib_FreeConnectParams", "VixDiskLib_Exit"};
    const std::vector<std::string> disconnected = {"VixDiskLib_EndAccess", "VixDiskLib_Disconnect",
                                                   "VixDiskLib_FreeConnectParams", "VixDiskLib_Exit"};
    struct Case {
        const char* name;
        std::string vddk, connector, kxfd; // a fault switch of a stand-in
        std::string params;
        std::vector<std::string> guest_programs;
        std::vector<std::string> connector_actions;
        std::vector<std::string> last_library_calls; // empty: the library was never started
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        // A script before that failed or did not end in time may have
        // frozen the guest part-way: the script after runs all the same.
        {"the script before the snapshot fails", "", "", "",
         "script_before_snapshot:/usr/local/bin/quiesce-fails" + guest,
         {"/usr/local/bin/quiesce-fails before", "/usr/local/bin/quiesce after"}, {"-version"}, {}, ""},
        {"the script before the snapshot does not end in time", "", "", "",
         "script_before_snapshot:/usr/local/bin/quiesce-hangs,execution_script_timeout:1" + guest,
         {"/usr/local/bin/quiesce-hangs before", "/usr/local/bin/quiesce after"}, {"-version"}, {}, ""},
        // The script before may have frozen the guest: the script after runs.
        {"the disk library does not start", "fail=VixDiskLib_InitEx:1", "", "", quiesce,
         {"/usr/local/bin/quiesce before", "/usr/local/bin/quiesce after"}, {"-version"},
         {"VixDiskLib_InitEx", "VixDiskLib_EndAccess", "VixDiskLib_FreeConnectParams"},
         "virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool&): failed to initialize "
         "vmware disk library for backup"},
        // The script after the snapshot fails: the backup ends there, and
        // the snapshot, made by then, goes.
        {"the script after the snapshot fails", "", "", "",
         "script_before_snapshot:/usr/local/bin/quiesce,script_after_snapshot:/usr/local/bin/quiesce-fails," +
             std::string(kGuestLogin),
         {"/usr/local/bin/quiesce before", "/usr/local/bin/quiesce-fails after"}, {"-version", "-snap", "-del"}, ended,
         ""},
        {"the snapshot is not made", "", "snap.exit=1", "", quiesce,
         {"/usr/local/bin/quiesce before", "/usr/local/bin/quiesce after"}, {"-version", "-snap", "-del"}, ended,
         "int KxModule_VmWare_VM::do_snapshot_action(SnapAction): unable to create snapshot for VM: vm-201"},
        {"a disk read fails", "fail=VixDiskLib_Read:3", "", "", quiesce,
         {"/usr/local/bin/quiesce before", "/usr/local/bin/quiesce after"}, {"-version", "-snap", "-del"},
         disconnected,
         "virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool&): failed to backup VM's "
         "virtual disks"},
        {"kxfd fails", "", "", "exit=1", quiesce, {"/usr/local/bin/quiesce before", "/usr/local/bin/quiesce after"},
         {"-version", "-snap", "-del"}, disconnected, ""},
        {"kxfd is killed", "", "", "signal=9", "", {}, {"-version", "-snap", "-del"}, disconnected, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(kx_e2e::world_file("backup.json"));
        if (!c.vddk.empty()) {
            kx_test::add_standin_setting(kx_test::vddk_config_file(root()), c.vddk);
        }
        if (!c.connector.empty()) {
            kx_test::add_standin_setting(kx_test::connector_config_file(root()), c.connector);
        }
        if (!c.kxfd.empty()) {
            kx_test::add_standin_setting(kx_test::kxfd_config_file(root()), c.kxfd);
        }
        std::vector<std::string> args = backup_args("vm-201", "vm-201_full");
        if (!c.params.empty()) {
            args = with(args, {"-e", c.params});
        }
        const kx_e2e::Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 6) << outcome.out << outcome.err;
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full.kxfd.list"));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full.snap"));
        EXPECT_EQ(guest_programs("vm-201"), c.guest_programs);
        EXPECT_EQ(connector_actions(), c.connector_actions);
        EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
        const auto calls = vddk_calls();
        if (c.last_library_calls.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_GE(calls.size(), c.last_library_calls.size());
            EXPECT_EQ(
                std::vector<std::string>(calls.end() - static_cast<long>(c.last_library_calls.size()), calls.end()),
                c.last_library_calls);
        }
        if (!c.error.empty()) {
            EXPECT_THAT(kx_test::log_messages(outcome.err), HasSubstr("Error: " + c.error));
        }
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, TheGuestScriptAfterTheSnapshotRunsBeforeAnyDiskIsOpened)
{
    // The disk library writes its journal into the simulator's, so that one
    // file shows the order of the guest programs and the disk openings.
    const std::string journal = vcenter().state_dir() + "/journal.log";
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "journal=" + journal);
    const kx_e2e::Outcome outcome =
        run(with(backup_args("vm-201", "vm-201_full"), {"-e", "script_before_snapshot:/usr/local/bin/quiesce,"
                                                              "script_after_snapshot:/usr/local/bin/quiesce," +
                                                                  std::string(kGuestLogin)}));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    std::vector<std::string> steps;
    for (const std::string& line : kx_test::journal_lines(journal)) {
        if (line.empty() || line.front() != '{') {
            const std::string call = line.substr(0, line.find(' '));
            if (call == "VixDiskLib_Open") {
                steps.push_back(call);
            }
        } else if (const std::string program = guest_program(line, "vm-201"); !program.empty()) {
            steps.push_back(program);
        }
    }
    // The guest is frozen for the moment of the snapshot only.
    EXPECT_THAT(steps, ElementsAre("/usr/local/bin/quiesce before", "/usr/local/bin/quiesce after", "VixDiskLib_Open",
                                   "VixDiskLib_Open", "VixDiskLib_Open"));
    expect_no_secrets(outcome);
}

TEST_F(Backup, ASnapshotRunThatFailsIsFollowedByOneDeletion)
{
    // vCenter Server may have made the snapshot although the connector ended
    // with a failure (its own wait for the task ran out): one "-del"
    // follows. A deletion that finds no snapshot is no fault; one that fails
    // is a Warning that names the machine.
    struct Case {
        std::vector<std::string> settings;
        int del_exit;
        std::size_t snapshots_left;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {{"snap.exit_after=1"}, 0, 0, "Info: Removing snapshot for VM vm-201, which the connector did not report made"},
        {{"snap.exit=1"}, 1, 0, "Info: The connector finds no snapshot to delete for VM vm-201"},
        {{"snap.exit_after=1", "del.exit=1"}, 1, 1,
         "Warning: virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool&): unable to delete "
         "snapshot for VM: vm-201; there may be none, or a VM snapshot may be left on the machine"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.back());
        start(kx_e2e::world_file("backup.json"));
        for (const std::string& setting : c.settings) {
            kx_test::add_standin_setting(kx_test::connector_config_file(root()), setting);
        }
        const kx_e2e::Outcome outcome = run(backup_args("vm-201", "vm-201_full"));
        EXPECT_EQ(outcome.status, 6) << outcome.out << outcome.err;
        const auto runs = connector_runs();
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[1].argv.back(), "-snap");
        EXPECT_EQ(runs[1].exit, 1);
        EXPECT_EQ(runs[2].argv.back(), "-del");
        EXPECT_EQ(runs[2].exit, c.del_exit);
        EXPECT_EQ(boost::json::parse(vcenter().snapshots("vm-201")).as_array().size(), c.snapshots_left);
        EXPECT_THAT(log(), HasSubstr("Error: int KxModule_VmWare_VM::do_snapshot_action(SnapAction): unable to "
                                     "create snapshot for VM: vm-201"));
        EXPECT_THAT(log(), HasSubstr(c.message));
        EXPECT_THAT(log(), Not(HasSubstr("Error: int KxModule_VmWare_VM::do_snapshot_action(SnapAction): unable to "
                                         "delete")));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, TheConnectorIsToldTheDatacenterOnlyWhenThereIsAChoice)
{
    // A second datacenter before the machine's, and a name that a shell
    // would run.
    auto world = boost::json::parse(kx_e2e::world_file("backup.json")).as_object();
    auto& datacenters = world["datacenters"].as_array();
    datacenters[0].as_object()["name"] = "$(touch M)";
    datacenters.insert(datacenters.begin(), boost::json::object{{"datacenter", "datacenter-1"}, {"name", "First"}});
    world["folders"].as_array().push_back(boost::json::object{
        {"folder", "group-v1"}, {"name", "vm"}, {"type", "VIRTUAL_MACHINE"}, {"datacenter", "datacenter-1"}});
    start(boost::json::serialize(world));

    const kx_e2e::Outcome outcome = run(backup_args("vm-201", "vm-201_full"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto runs = connector_runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_THAT(runs[1].argv,
                ElementsAre("-url", "127.0.0.1/sdk", "-vmref", "vm-201", "-snap", "-datacenter", "$(touch M)"));
    EXPECT_THAT(runs[2].argv,
                ElementsAre("-url", "127.0.0.1/sdk", "-vmref", "vm-201", "-del", "-datacenter", "$(touch M)"));
    EXPECT_FALSE(fs::exists(working_directory() + "/M"));
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    expect_no_secrets(outcome);
}

TEST_F(Backup, ADiskPathWithALineBreakStartsNoLineOfItsOwn)
{
    // The machine's disk file is named with a line break followed by a line
    // that the client reads.
    const std::string vmdk = "[datastore1] old-app/old\nMAIN ARCHIVE FILENAME:/forged.vmdk";
    auto world = boost::json::parse(kx_e2e::world_file("backup.json")).as_object();
    for (auto& vm : world["vms"].as_array()) {
        if (vm.at("vm") == "vm-202") {
            vm.at("info").at("disks").at("2000").at("backing").as_object()["vmdk_file"] = vmdk;
        }
    }
    start(boost::json::serialize(world));

    const kx_e2e::Outcome outcome = run(backup_args("vm-202", "vm-202_full"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << log();
    for (const std::string& text : {outcome.out, outcome.err}) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_NE(line.rfind("MAIN ARCHIVE FILENAME:/forged", 0), 0u) << line;
        }
    }
    EXPECT_THAT(client_lines(outcome.out),
                ElementsAre("MODULE PID:<pid>", "KXFD PID: <pid>", HasSubstr("Packed: 2 files, "),
                            HasSubstr("Transferred: "), "MAIN ARCHIVE FILENAME:" + op_dir() + "/vm-202_full.snap",
                            "MAIN SNAPSHOT FILENAME:" + op_dir() + "/vm-202_full.snap",
                            "MAIN ARCHIVE SIGN FILENAME:" + op_dir() + "/vm-202_full.signature"));
    EXPECT_TRUE(kx_test::read_file(unpack_media_archive("vm-202_full") + "/2000") == disk(vmdk));
    EXPECT_THAT(log(), HasSubstr("old\\nMAIN ARCHIVE FILENAME:/forged.vmdk"));
}

TEST_F(Backup, ArchivingModeDeletesTheMachineUnlessKxfdReportedADefect)
{
    struct Case {
        const char* kxfd;
        int status;
        bool kept;
        std::string message;
    };
    const Case cases[] = {
        {"exit=100", 100, true,
         "Warning: Archiving mode: the resource \"vm-202\" is kept, because its backup is completed without a "
         "guarantee of completeness"},
        {"", 0, false, "Info: Virtual Machine 'vm-202' is now deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kxfd);
        start(kx_e2e::world_file("backup.json"));
        kx_test::add_standin_setting(kx_test::kxfd_config_file(root()), c.kxfd);
        const std::string source = disk("[datastore1] old-app/old-app.vmdk");
        // The machine is off: no guest script runs, whatever is asked.
        const kx_e2e::Outcome outcome = run(with(backup_args("vm-202", "vm-202_full"), {"-a", "-e", kGuestLogin}));
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("Archiving mode: the module '" + program() +
                                           "' will delete the resource after the task is completed\n"));
        EXPECT_EQ(machine_exists("vm-202"), c.kept);
        EXPECT_THAT(kx_test::log_messages(log()), HasSubstr(c.message));
        EXPECT_TRUE(guest_programs("vm-202").empty());
        EXPECT_TRUE(kx_test::read_file(unpack_media_archive("vm-202_full") + "/2000") == source);
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, TerminationDuringTheDiskCopy)
{
    // The client's SIGTERM, or a terminal's Ctrl-C to the whole process
    // group: the copy stops, nothing is left behind, and the copy that the
    // termination stopped is no Error.
    struct Case {
        const char* name;
        bool terminal;
    };
    const Case cases[] = {{"the client's SIGTERM", false}, {"Ctrl-C in a terminal", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(kx_e2e::world_file("backup.json"));
        // Slow reads in small chunks: the copy of the first disk takes seconds.
        kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "io_delay_ms=50");
        const std::vector<std::string> args = with(backup_args("vm-201", "vm-201_full"), {"-e", "buffer_size:64"});
        auto child = c.terminal ? launch_as_terminal_job(args) : launch(args);
        const std::string image = op_dir() + "/vm-201_full/2000";
        ASSERT_TRUE(kx_test::eventually([&] { return fs::exists(image); }, 60)) << child->out();
        if (c.terminal) {
            ASSERT_EQ(::killpg(child->pid(), SIGINT), 0);
        } else {
            ::kill(child->pid(), SIGTERM);
        }
        const kx_e2e::Outcome outcome = child->wait(60);
        EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("Module was terminated. PID: " + std::to_string(child->pid())));
        EXPECT_THAT(outcome.err, Not(HasSubstr("Error"))) << outcome.err;
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        EXPECT_EQ(connector_actions(), (std::vector<std::string>{"-version", "-snap", "-del"}));
        EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
        // The workers stopped: far fewer reads than the two disks' chunks.
        const auto calls = vddk_calls();
        EXPECT_LT(std::count(calls.begin(), calls.end(), "VixDiskLib_Read"), (8192 + 6144) / 64 / 2);
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, TerminationEndsTheDiskLibrarySessionBeforeTheSnapshotGoes)
{
    // The library writes its journal into the connector's, so that one file
    // shows the order of the two.
    const std::string journal = kx_test::connector_journal_file(root());
    // A read takes a second: the snapshot deletion would be over before the
    // workers stop, if nothing waited for them.
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "io_delay_ms=1000");
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "journal=" + journal);
    auto child = launch(with(backup_args("vm-201", "vm-201_full"), {"-e", "buffer_size:64"}));
    ASSERT_TRUE(kx_test::eventually([&] { return fs::exists(op_dir() + "/vm-201_full/2000"); }, 60)) << child->out();
    ::kill(child->pid(), SIGTERM);
    const kx_e2e::Outcome outcome = child->wait(60);
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;

    // Once the workers stopped: the disk closed and the session ended, each
    // once, then the snapshot deleted; no library call after that.
    std::vector<std::string> steps;
    for (const std::string& line : kx_test::journal_lines(journal)) {
        if (line.front() == '{') {
            const auto argv = boost::json::parse(line).at("argv").as_array();
            if (std::find(argv.begin(), argv.end(), boost::json::value("-del")) != argv.end()) {
                steps.push_back("-del");
            }
            continue;
        }
        const std::string call = line.substr(0, line.find(' '));
        if (call == "VixDiskLib_Close" || !steps.empty()) {
            steps.push_back(call);
        }
    }
    EXPECT_THAT(steps, ElementsAre("VixDiskLib_Close", "VixDiskLib_EndAccess", "VixDiskLib_Disconnect",
                                   "VixDiskLib_FreeConnectParams", "VixDiskLib_Exit", "-del"));
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
    expect_no_secrets(outcome);
}

TEST_F(Backup, TerminationWhileTheSnapshotIsMadeRunsTheGuestScriptAfterIt)
{
    // The connector takes its time: the termination comes while it runs,
    // after the script before the snapshot may have frozen the guest.
    kx_test::add_standin_setting(kx_test::connector_config_file(root()), "delay=5");
    auto child =
        launch(with(backup_args("vm-201", "vm-201_full"),
                    {"-e", "script_before_snapshot:/usr/local/bin/quiesce,script_after_snapshot:/usr/local/bin/"
                           "quiesce,script_before_snapshot_username:root,script_before_snapshot_password:"
                           "E2e-Guest-Pass-9,script_after_snapshot_username:root,"
                           "script_after_snapshot_password:E2e-Guest-Pass-9"}));
    ASSERT_TRUE(kx_test::eventually(
        [&] {
            return fs::exists(kx_test::vddk_journal_file(root())) &&
                   kx_test::read_file(kx_test::vddk_journal_file(root())).find("VixDiskLib_PrepareForAccess") !=
                       std::string::npos;
        },
        60))
        << child->out();
    ::usleep(300 * 1000);
    ::kill(child->pid(), SIGTERM);
    const kx_e2e::Outcome outcome = child->wait(30);
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    EXPECT_THAT(guest_programs("vm-201"), ElementsAre("/usr/local/bin/quiesce before", "/usr/local/bin/quiesce after"));
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
    expect_no_secrets(outcome);
}

TEST_F(Backup, TerminationDuringTheScriptBeforeTheSnapshotRunsTheScriptAfterIt)
{
    // The script before the snapshot never ends; the termination cuts the
    // wait for it short, and the guest, which it may have frozen, gets the
    // script after it.
    auto child = launch(with(backup_args("vm-201", "vm-201_full"),
                             {"-e", "script_before_snapshot:/usr/local/bin/quiesce-hangs,script_after_snapshot:/usr/"
                                    "local/bin/quiesce,execution_script_timeout:60,script_before_snapshot_username:"
                                    "root,script_before_snapshot_password:E2e-Guest-Pass-9,"
                                    "script_after_snapshot_username:root,script_after_snapshot_password:"
                                    "E2e-Guest-Pass-9"}));
    ASSERT_TRUE(kx_test::eventually([&] { return !guest_programs("vm-201").empty(); }, 60)) << child->out();
    ::kill(child->pid(), SIGTERM);
    const kx_e2e::Outcome outcome = child->wait(30);
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    EXPECT_THAT(guest_programs("vm-201"),
                ElementsAre("/usr/local/bin/quiesce-hangs before", "/usr/local/bin/quiesce after"));
    EXPECT_EQ(connector_actions(), (std::vector<std::string>{"-version"}));
    EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
    expect_no_secrets(outcome);
}

TEST_F(Backup, CtrlCInATerminalEndsTheBackupInOrderWithoutFalseAlarms)
{
    // The terminal sends SIGINT to its whole foreground process group. The
    // programs that the module started are not in it: the module's own
    // termination ends them, kxfd included, and none outlives the module.
    // A connector that it ends after the snapshot was deleted leaves a
    // second "-del" that finds none, and kxfd's run that it cuts short is
    // no failure of kxfd's: no Error in either case.
    struct Case {
        const char* name;
        const char* kxfd;      // a fault switch of kxfd, or ""
        const char* connector; // one of the connector
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"while kxfd runs", "delay=30", "", {"-version", "-snap", "-del"}},
        {"while the snapshot is deleted", "", "del.delay_after=30", {"-version", "-snap", "-del", "-del"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_faults(c.kxfd, c.connector);
        auto child = launch_as_terminal_job();
        const bool during_kxfd = *c.kxfd != '\0';
        ASSERT_TRUE(kx_test::eventually(
            [&] {
                if (during_kxfd) {
                    return child->out().find("KXFD PID: ") != std::string::npos;
                }
                return log().find("Removing snapshot for VM vm-201 ...") != std::string::npos &&
                       vcenter().snapshots("vm-201") == "[]";
            },
            60))
            << child->out();
        ASSERT_EQ(::killpg(child->pid(), SIGINT), 0);
        const kx_e2e::Outcome outcome = child->wait(60);
        EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("Module was terminated. PID: " + std::to_string(child->pid())));
        EXPECT_EQ(connector_actions(), c.actions);
        EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
        EXPECT_THAT(log(), Not(HasSubstr("Error:")));
        EXPECT_THAT(processes_of_the_root(), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, NoProgramOutlivesTheModuleWhateverEndsIt)
{
    // Ctrl-\ in a terminal (SIGQUIT keeps its default action) and SIGKILL
    // end the module without its termination. The programs that it started
    // lead groups of their own, so neither signal reaches them: they end
    // because their parent did.
    struct Case {
        const char* name;
        int signal;
        const char* kxfd;      // a fault switch of kxfd, or ""
        const char* connector; // one of the connector, or ""
    };
    const Case cases[] = {
        {"SIGQUIT while kxfd runs", SIGQUIT, "delay=30", ""},
        {"SIGKILL while kxfd runs", SIGKILL, "delay=30", ""},
        {"SIGQUIT while the connector makes the snapshot", SIGQUIT, "", "snap.delay_after=30"},
        {"SIGKILL while the connector makes the snapshot", SIGKILL, "", "snap.delay_after=30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_faults(c.kxfd, c.connector);
        auto child = launch(backup_args("vm-201", "vm-201_full"));
        const bool during_kxfd = *c.kxfd != '\0';
        ASSERT_TRUE(kx_test::eventually(
            [&] {
                if (during_kxfd) {
                    return child->out().find("KXFD PID: ") != std::string::npos;
                }
                return log().find("Making snapshot for VM vm-201 ...") != std::string::npos &&
                       vcenter().snapshots("vm-201") != "[]";
            },
            60))
            << child->out();
        ASSERT_FALSE(processes_of_the_root().empty());
        ASSERT_EQ(::kill(child->pid(), c.signal), 0);
        const kx_e2e::Outcome outcome = child->wait(10);
        EXPECT_EQ(outcome.signal, c.signal) << outcome.out << outcome.err;
        EXPECT_TRUE(kx_test::eventually([&] { return processes_of_the_root().empty(); }, 5))
            << ::testing::PrintToString(processes_of_the_root());
    }
}

TEST_F(Backup, TerminationWhileTheBackupDeletesItsSnapshotDeletesItOnceMore)
{
    // The backup's own "-del" takes seconds; the termination ends it. A
    // second "-del" that succeeds leaves nothing; one that fails too is an
    // Error naming the machine.
    struct Case {
        const char* del_exit;
        int second_exit;
        const char* snapshots_left;
        const char* message;
    };
    const Case cases[] = {
        {"del.exit=0", 0, "[]", "Info: The snapshot for VM vm-201 is deleted"},
        {"del.exit=1", 1, nullptr,
         "Error: void KxModule_VmWare_VM::delete_snapshot_on_termination(): unable to delete snapshot for VM: "
         "vm-201; a VM snapshot may be left on the machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.del_exit);
        start(kx_e2e::world_file("backup.json"));
        kx_test::add_standin_setting(kx_test::connector_config_file(root()), "del.delay=4");
        kx_test::add_standin_setting(kx_test::connector_config_file(root()), c.del_exit);
        const kx_e2e::Outcome outcome = backup_terminated_when(
            [&] { return log().find("Removing snapshot for VM vm-201 ...") != std::string::npos; });
        const auto runs = connector_runs();
        ASSERT_EQ(runs.size(), 4u);
        EXPECT_EQ(runs[1].argv.back(), "-snap");
        EXPECT_EQ(runs[2].argv, runs[3].argv);
        EXPECT_EQ(runs[2].argv.back(), "-del");
        EXPECT_EQ(runs[2].exit, -SIGTERM);
        EXPECT_EQ(runs[3].exit, c.second_exit);
        EXPECT_TRUE(runs[3].auth_set);
        if (c.snapshots_left != nullptr) {
            EXPECT_EQ(vcenter().snapshots("vm-201"), c.snapshots_left);
        } else {
            EXPECT_EQ(boost::json::parse(vcenter().snapshots("vm-201")).as_array().size(), 1u);
        }
        EXPECT_THAT(log(), HasSubstr(c.message));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, TerminationWhileTheSnapshotIsMadeDeletesWhatVcenterMade)
{
    // The termination ends "-snap" after the snapshot was made but before
    // the connector reported it, or before anything was made: one "-del"
    // either way; one that finds nothing to delete is no fault.
    struct Case {
        const char* setting;
        bool made;
        int del_exit;
        const char* message;
    };
    const Case cases[] = {
        {"snap.delay_after=30", true, 0, "Info: The snapshot for VM vm-201 is deleted"},
        {"delay=3", false, 1, "Info: The connector finds no snapshot to delete for VM vm-201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        start(kx_e2e::world_file("backup.json"));
        kx_test::add_standin_setting(kx_test::connector_config_file(root()), c.setting);
        const std::string vddk_journal = kx_test::vddk_journal_file(root());
        const kx_e2e::Outcome outcome = backup_terminated_when([&] {
            if (c.made) {
                return vcenter().snapshots("vm-201") != "[]";
            }
            return fs::exists(vddk_journal) &&
                   kx_test::read_file(vddk_journal).find("VixDiskLib_PrepareForAccess") != std::string::npos;
        });
        const auto runs = connector_runs();
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[1].argv.back(), "-snap");
        EXPECT_EQ(runs[1].exit, -SIGTERM);
        EXPECT_EQ(runs[2].argv.back(), "-del");
        EXPECT_EQ(runs[2].exit, c.del_exit);
        EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
        EXPECT_THAT(log(), HasSubstr(c.message));
        EXPECT_THAT(log(), Not(HasSubstr("Error: int KxModule_VmWare_VM::do_snapshot_action(SnapAction): unable to "
                                         "delete")));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        expect_no_secrets(outcome);
    }
}

TEST_F(Backup, TerminationEndsWithinSecondsWhenADiskReadHangs)
{
    // The first read never comes back in time.
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "io_delay_ms=60000");
    auto child = launch(backup_args("vm-201", "vm-201_full"));
    ASSERT_TRUE(kx_test::eventually([&] { return fs::exists(op_dir() + "/vm-201_full/2000"); }, 60)) << child->out();
    ::kill(child->pid(), SIGTERM);
    const kx_e2e::Outcome outcome = child->wait(15);
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("Module was terminated. PID: " + std::to_string(child->pid())));
    EXPECT_THAT(log(), HasSubstr("the disk transfer workers did not stop in time, the disk library session is left "
                                 "to the end of the process"));
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
}

TEST_F(Backup, TerminationWhileTheDiskLibraryAnnouncesItsAccessStartsNothingMore)
{
    // The access announcement takes three seconds; the termination comes
    // during it.
    kx_test::add_standin_setting(kx_test::vddk_config_file(root()), "delay=VixDiskLib_PrepareForAccess:3000");
    auto child = launch(backup_args("vm-201", "vm-201_full"));
    const std::string journal = kx_test::vddk_journal_file(root());
    ASSERT_TRUE(kx_test::eventually(
        [&] { return kx_test::read_quietly(journal).find("VixDiskLib_Cleanup") != std::string::npos; }, 60))
        << child->out();
    ::kill(child->pid(), SIGTERM);
    const kx_e2e::Outcome outcome = child->wait(60);
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    // The access granted during the termination is ended; no snapshot is
    // asked for, no connection made, and nothing of it is an error.
    const auto calls = vddk_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VixDiskLib_EndAccess"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VixDiskLib_ConnectEx"), 0);
    EXPECT_EQ(connector_actions(), (std::vector<std::string>{"-version"}));
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    EXPECT_THAT(outcome.err, Not(HasSubstr("Error"))) << outcome.err;
    EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
}

} // namespace
