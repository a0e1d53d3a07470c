// The fixed order of steps of the operations on a resource or a record, and
// the exit status of each failing step. The installation root here has no
// archiving program, so its runs fail; the roads through a working
// archiving program are tested with the stand-in (roads_test.cpp).
#include "framework_fixture.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;

// Only the start of the message is compared, because of the final "...", so the text after
// "couldn't start OS command: " may vary between machines.
const std::string kNotStarted =
    "bool KxModuleUniversal::run_kxfd_command(const string&, std::string&, pid_t&, std::string&): "
    "couldn't start OS command: ...";

// Each test works in its own operation directory work_/op, created here and passed with "-d".
class OperationDriverTest : public FrameworkTest {
protected:
    OperationDriverTest() : dir_(work_ / "op") { fs::create_directories(dir_); }

    // A backup of resource "vm" into dir_ with archive name "arch" and media "ms"; the extra
    // arguments go at the end, so backup({"-j"}) adds the restriction check.
    std::vector<std::string> backup(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> args{"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    std::string dir_;
};

// One run of the module program: its arguments, the KX_TEST_SCRIPT text, the expected exit status
// and the journal's call lines in order.
struct RoadCase {
    std::string name;
    std::vector<std::string> args;
    std::string script;
    int status;
    std::vector<std::string> calls;
    std::string error; // expected on standard error ("" = none; a final "..." = the message's start)
};

// The error check takes three forms. An empty message means no "Error:" at all on standard error.
// A message ending in "..." matches only its start after "Error: ", so "abc..." looks for "Error:
// abc". Any other message must appear whole, followed by " \033[0m\n", which ends an error line.
void expect_road(OperationDriverTest& test, const RoadCase& c, const kx_fw_test::Outcome& outcome,
                 const std::vector<std::string>& calls)
{
    EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.error.empty()) {
        EXPECT_THAT(outcome.err, Not(HasSubstr("Error:"))) << c.name;
    } else if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
        EXPECT_THAT(outcome.err, HasSubstr("Error: " + c.error.substr(0, c.error.size() - 3))) << c.name;
    } else {
        EXPECT_THAT(outcome.err, HasSubstr("Error: " + c.error + " \033[0m\n")) << c.name;
    }
    (void)test;
}

TEST_F(OperationDriverTest, BackupStepsAndStatuses)
{
    // The "vm " entry carries a trailing blank, so with "-j" vm is not restricted and that case
    // runs on to the archiving.
    kx_test::write_file(root_ / "etc/kx_test_restriction.list", "other\nvm \n");
    const std::string restricted = root_ / "etc/kx_test_restriction.list";
    const std::string list = work_ / "list.json";
    // A list of two records for "-B"; the list backup still goes through the module's steps once.
    kx_test::write_file(list, R"({"one": {"path": "/a"}, "two": {"path": "/b"}})");
    // The calls of a backup that reaches the archiving; the release runs after it whether or not
    // the archiving succeeded.
    const std::vector<std::string> up_to_release = {"load_module_config", "resource_exists",
                                                    "prepare_resource_before_backup", "release_resource_after_backup"};
    // clang-format off
    const std::vector<RoadCase> cases = {
        {"configuration", backup(), "load_module_config=fail", 2, {"load_module_config"},
         "Unable to load configuration from config file."},
        {"no directory", {"-b", "vm", "-n", "arch", "-m", "ms"}, "", 4, {"load_module_config"},
         "Backup module: you must define tmp_operation_directory directory."},
        {"no name", {"-b", "vm", "-d", dir_, "-m", "ms"}, "", 5, {"load_module_config"},
         "Backup module: you must define archive name."},
        {"name with a path", {"-b", "vm", "-d", dir_, "-n", "../up", "-m", "ms"}, "", 5,
         {"load_module_config"}, "Backup module: the archive name \"../up\" is not a plain file name."},
        {"name of the directory itself", {"-b", "vm", "-d", dir_, "-n", ".", "-m", "ms"}, "", 5,
         {"load_module_config"}, "Backup module: the archive name \".\" is not a plain file name."},
        {"resource missing", backup(), "resource_exists=fail", 2, {"load_module_config", "resource_exists"},
         "Backup module: Unable to backup this resource \"vm\". Resource doesn't exist."},
        {"reference not unpacked", backup({"-2", "-s", dir_ + "/ref.snap"}), "", 2,
         {"load_module_config", "resource_exists"},
         "Backup module: Unable to unpack reference snapshot file: \"" + dir_ + "/ref.snap\"."},
        {"preparation fails: no release", backup(), "prepare_resource_before_backup=fail", 6,
         {"load_module_config", "resource_exists", "prepare_resource_before_backup"}, ""},
        {"archiving fails: release, no close", backup(), "", 6, up_to_release,
         kNotStarted},
        {"release fails", backup(), "release_resource_after_backup=fail", 6, up_to_release,
         kNotStarted},
        {"a restriction with a trailing blank does not match", backup({"-j"}), "", 6, up_to_release,
         kNotStarted},
        {"replica", {"-A", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "", 6,
         {"load_module_config", "resource_exists", "prepare_resource_before_backup replica",
          "release_resource_after_backup"},
         kNotStarted},
        {"list backup runs once on the list file", {"-B", list, "-d", dir_, "-n", "arch", "-m", "ms", "-j"},
         "", 6, up_to_release,
         kNotStarted},
    };
    // clang-format on
    for (const RoadCase& c : cases) {
        // The journal is cleared so that calls() holds this case only, and the snapshot directory
        // is removed so that each case starts without it.
        std::remove(journal_path_.c_str());
        fs::remove_all(dir_ + "/arch.snap_dir");
        const kx_fw_test::Outcome outcome = run(c.args, c.script);
        expect_road(*this, c, outcome, calls());
        // rfind at position 0 tests a prefix: every run prints "MODULE PID:" first, even one that
        // fails at the configuration.
        EXPECT_EQ(outcome.out.rfind("MODULE PID:", 0), 0u) << c.name;
    }
    // The steps after the snapshot directory was made leave it in place.
    EXPECT_TRUE(fs::is_directory(dir_ + "/arch.snap_dir/leveldb"));
}

TEST_F(OperationDriverTest, LocalRestrictionsStopBeforeTheResourceIsAsked)
{
    // Both "vm" and "/b" are restricted, so with "-j" each kind of backup stops with 11 right
    // after the configuration, before resource_exists is called.
    kx_test::write_file(root_ / "etc/kx_test_restriction.list", "/b\nvm\n");
    const std::string list = work_ / "list.json";
    // The list form is an array here; the error names the restricted record "/b".
    kx_test::write_file(list, R"([{"path": "/a"}, {"path": "/b"}])");
    // clang-format off
    const std::vector<RoadCase> cases = {
        {"backup", backup({"-j"}), "", 11, {"load_module_config"},
         "Backup module: Unable to backup this resource \"vm\". Local restriction."},
        {"replica", {"-A", "vm", "-d", dir_, "-n", "arch", "-m", "ms", "-j"}, "", 11, {"load_module_config"},
         "Backup module: Unable to backup this resource \"vm\" due to the local restriction."},
        {"list", {"-B", list, "-d", dir_, "-n", "arch", "-m", "ms", "-j"}, "", 11, {"load_module_config"},
         "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) "
         "const: Unable to backup this resource from ResourceList: /b. Local restriction"},
    };
    // clang-format on
    for (const RoadCase& c : cases) {
        std::remove(journal_path_.c_str());
        const kx_fw_test::Outcome outcome = run(c.args, c.script);
        expect_road(*this, c, outcome, calls());
    }
    // Without "-j" the list is not consulted.
    std::remove(journal_path_.c_str());
    // Without "-j" the run reaches resource_exists, whose scripted failure gives 2 rather than 11.
    EXPECT_EQ(run(backup(), "resource_exists=fail").status, 2);
}

TEST_F(OperationDriverTest, RestoreStepsAndStatuses)
{
    // A client file in the operation directory that no failing restore or clean-up may delete.
    kx_test::write_file(dir_ + "/keep.txt", "client data");
    // Restores record 17; its working directory is dir_ + "/17.rest".
    const std::vector<std::string> restore = {"-r", "17", "-d", dir_, "-m", "ms"};
    std::vector<std::string> with_meta = restore;
    // "-M" names a snapshot file that does not exist, so its unpacking fails with 2.
    with_meta.insert(with_meta.end(), {"-M", dir_ + "/x.snap"});
    // clang-format off
    const std::vector<RoadCase> cases = {
        {"configuration", restore, "load_module_config=fail", 2, {"load_module_config"},
         "Unable to load configuration from config file."},
        {"snapshot not unpacked", with_meta, "", 2, {"load_module_config"},
         "Unable to unpack snapshot file: \"" + dir_ + "/x.snap\"."},
        {"before_restore fails", restore, "before_restore=fail", 7, {"load_module_config", "before_restore"}, ""},
        {"extraction fails: after_restore still runs", restore, "", 7,
         {"load_module_config", "before_restore", "after_restore"},
         kNotStarted},
    };
    // clang-format on
    for (const RoadCase& c : cases) {
        std::remove(journal_path_.c_str());
        const kx_fw_test::Outcome outcome = run(c.args, c.script);
        expect_road(*this, c, outcome, calls());
        EXPECT_EQ(outcome.out.rfind("MODULE PID:", 0), 0u) << c.name;
        // Checked after every case, including the ones that reach the final clean-up.
        EXPECT_TRUE(fs::exists(dir_ + "/keep.txt")) << c.name;
    }
    // A failed restore ends with the final clean-up of its own directory;
    // the failed unpacking leaves it (no clean-up at that step).
    EXPECT_FALSE(fs::exists(dir_ + "/17.rest"));
    std::remove(journal_path_.c_str());
    // The failed unpacking returns 2 and leaves 17.rest behind, unlike the other failing restores.
    EXPECT_EQ(run(with_meta).status, 2);
    EXPECT_TRUE(fs::is_directory(dir_ + "/17.rest"));
}

// Record ids holding "..", "/" or a tab are refused with 7 right after the configuration: nothing
// appears in dir_, and "../up" does not reach work_/up.rest, where "../up.rest" seen from work_/op
// would lead.
TEST_F(OperationDriverTest, RecordIdThatIsNotAPlainNameCreatesNothing)
{
    for (const std::string& record : std::vector<std::string>{"../up", "a/b", "tab\there"}) {
        std::remove(journal_path_.c_str());
        const kx_fw_test::Outcome outcome = run({"-r", record, "-d", dir_, "-m", "ms"});
        EXPECT_EQ(outcome.status, 7) << record;
        EXPECT_EQ(calls(), std::vector<std::string>{"load_module_config"}) << record;
        EXPECT_TRUE(fs::is_empty(dir_)) << record;
        EXPECT_FALSE(fs::exists(work_ / "up.rest")) << record;
    }
}

TEST_F(OperationDriverTest, ApplyReplicaUnpacksEvenWithoutMetaFile)
{
    // Without "-M" the replica still tries to unpack, with an empty path, and fails with 2 before
    // before_restore.
    const kx_fw_test::Outcome outcome = run({"-R", "7", "-d", dir_, "-m", "ms"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(calls(), std::vector<std::string>{"load_module_config"});
    EXPECT_THAT(outcome.err, HasSubstr("Error: Unable to unpack snapshot file: \"\". \033[0m"));
}

TEST_F(OperationDriverTest, RestoreAndReplicaWithoutDirectoryTouchNothingAtTheRoot)
{
    // Names of this run only, so that nothing at the root is mistaken.
    const std::string name = "kxfw-" + std::to_string(getpid());
    const std::string snap = work_ / (name + ".snap");
    const std::string meta = work_ / (name + ".meta");
    kx_test::write_file(meta, "meta");
    const std::string content = work_ / "content";
    kx_test::write_file(content + "/" + name + ".meta", "meta");
    // Packs a directory holding <name>.meta into the snapshot file; its content is kept to prove
    // later that the file is unchanged.
    ASSERT_EQ(std::system(("/bin/tar czf '" + snap + "' -C '" + content + "' .").c_str()), 0);
    const std::string packed = kx_test::read_file(snap);
    // clang-format off
    const std::vector<RoadCase> cases = {
        {"restore", {"-r", name, "-m", "ms"}, "", 7, {"load_module_config"},
         "virtual int KxModuleUniversal::define_restore_directory(): no temporary operation directory"},
        {"replica from a snapshot file", {"-R", name, "-m", "ms", "-M", snap}, "", 2, {"load_module_config"},
         "Unable to unpack snapshot file: \"" + snap + "\"."},
        {"replica from a meta file", {"-R", name, "-m", "ms", "-M", meta}, "", 7,
         {"load_module_config", "before_restore", "after_restore"},
         "bool KxModuleUniversal::make_restore(const bool&): no directory to extract the archive into"},
    };
    // clang-format on
    for (const RoadCase& c : cases) {
        std::remove(journal_path_.c_str());
        const kx_fw_test::Outcome outcome = run(c.args, c.script);
        expect_road(*this, c, outcome, calls());
        // Neither working directory may appear at the root; removing them keeps one case's
        // leftovers from hiding another's.
        for (const std::string& at_root : {"/" + name + ".rest", "/" + name + ".snap_dir"}) {
            EXPECT_FALSE(fs::exists(at_root)) << c.name;
            fs::remove_all(at_root);
        }
    }
    // The refused snapshot file is neither unpacked nor deleted.
    ASSERT_TRUE(fs::exists(snap));
    EXPECT_EQ(kx_test::read_file(snap), packed);
}

TEST_F(OperationDriverTest, ClientDefinedStorageOperations)
{
    make_task("t1");
    // An empty JSON argument gives 14, a JSON array gives 12, and an empty object gives 0.
    kx_fw_test::Outcome outcome = run({"--delete_from_client_defined_storage", "", "-T", "t1"});
    EXPECT_EQ(outcome.status, 14);
    EXPECT_THAT(outcome.err, HasSubstr("Error: Empty json content \033[0m"));
    outcome = run({"--delete_from_client_defined_storage", "[1]", "-T", "t1"});
    EXPECT_EQ(outcome.status, 12);
    EXPECT_THAT(outcome.err, HasSubstr("Error: unsigned int KxModuleUniversal::run(): can't parse json \033[0m"));
    // The base module accepts a deletion request and deletes nothing.
    outcome = run({"--delete_from_client_defined_storage", "{}", "-T", "t1"});
    EXPECT_EQ(outcome.status, 0);
    outcome = run({"--verify_in_client_defined_storage", "-T", "t1"});
    EXPECT_EQ(outcome.status, 12);
    // Verification without "-M" ends with 12 before "MODULE PID:" is printed.
    EXPECT_THAT(outcome.out, Not(HasSubstr("MODULE PID:")));
}

TEST_F(OperationDriverTest, VerificationNeverTouchesTheGivenSnapshotFile)
{
    // No "-d": the file is unpacked in a private directory, which is gone
    // afterwards, and the file itself stays for the verification.
    make_task("t1");
    const std::string snap = dir_ + "/arch.snap";
    kx_test::write_file(snap, "not a real snapshot");
    const kx_fw_test::Outcome outcome = run({"--verify_in_client_defined_storage", "-M", snap, "-T", "t1"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, HasSubstr("Error: Unable to unpack snapshot file: \"" + snap + "\". \033[0m"));
    EXPECT_EQ(kx_test::read_file(snap), "not a real snapshot");
    // No entry of work_ may have a name starting with "kx_module_".
    for (fs::directory_iterator it(work_.path()), end; it != end; ++it) {
        EXPECT_EQ(it->path().filename().string().rfind("kx_module_", 0), std::string::npos) << it->path();
    }
}

TEST_F(OperationDriverTest, ExceptionsEndWithThirteen)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"throw", "unsigned int KxModuleUniversal::run(): Database error: scripted failure"},
        {"throw_fs", "unsigned int KxModuleUniversal::run(): filesystem error: scripted failure"},
    };
    for (const auto& [step, message] : cases) {
        // A scripted exception in resource_exists ends the run with 13 and run()'s message for the
        // exception's kind.
        const kx_fw_test::Outcome outcome = run(backup(), "resource_exists=" + step);
        EXPECT_EQ(outcome.status, 13) << step;
        EXPECT_THAT(outcome.err, HasSubstr("Error: " + message)) << step;
        // The lock went with the operation: the next backup of vm is not busy.
        EXPECT_EQ(run(backup(), "load_module_config=fail").status, 2) << step;
        EXPECT_THAT(run(backup(), "load_module_config=fail").err, Not(HasSubstr("busy"))) << step;
    }
    // An exception in a listing ends with 13 as well.
    EXPECT_EQ(run({"-l"}, "list_all_resources=throw").status, 13);
}

TEST_F(OperationDriverTest, BusyResourceLockHeldByAnotherProcess)
{
    const std::string go = work_ / "go";
    // The first backup holds inside load_module_config until the file "go" exists, keeping its
    // resource lock meanwhile.
    auto first = start(backup(), "load_module_config=wait_file:" + go);
    ASSERT_TRUE(kx_fw_test::eventually([&] { return journal_has("load_module_config"); }));
    // The line reaches the client while the operation still runs.
    EXPECT_EQ(first->out().rfind("MODULE PID:" + std::to_string(first->pid()) + "\n", 0), 0u) << first->out();

    // The second backup of vm is refused with 2 as busy.
    const kx_fw_test::Outcome second = run(backup());
    EXPECT_EQ(second.status, 2);
    EXPECT_THAT(second.err, HasSubstr("Error: resource \"vm\" is busy by another process! \033[0m"));
    // Another resource is not locked by it.
    EXPECT_THAT(run({"-b", "vm2", "-d", dir_, "-n", "b", "-m", "ms"}, "load_module_config=fail").err,
                Not(HasSubstr("busy")));

    // Creating "go" lets the first run go on; it ends with 6 at the archiving, and afterwards vm
    // can be taken again.
    kx_test::write_file(go, "");
    EXPECT_EQ(first->wait().status, 6);
    EXPECT_EQ(run(backup(), "load_module_config=fail").status, 2);
}

TEST_F(OperationDriverTest, NoResourceLockWithoutSingleBackupPerResource)
{
    const std::string go = work_ / "go";
    // Clears single_backup_per_resource, so no resource lock is taken.
    const std::map<std::string, std::string> properties{{"KX_TEST_PROPERTIES", "single_backup"}};
    auto first = start(backup(), "load_module_config=wait_file:" + go, properties);
    ASSERT_TRUE(kx_fw_test::eventually([&] { return journal_has("load_module_config"); }));
    // The second backup is not refused as busy: it reaches its own configuration, whose scripted
    // failure gives 2.
    const kx_fw_test::Outcome second = run(backup(), "load_module_config=fail", properties);
    EXPECT_EQ(second.status, 2);
    EXPECT_THAT(second.err, Not(HasSubstr("busy")));
    EXPECT_FALSE(fs::exists(root_ / "var/korvax-modules"));
    kx_test::write_file(go, "");
    EXPECT_EQ(first->wait().status, 6);
}

TEST_F(OperationDriverTest, MalformedModuleParameterIsNamedByItsPosition)
{
    // The parameter string is split at commas into pieces; "secretpw" has no ':'.
    const kx_fw_test::Outcome outcome = run(backup({"-e", "vm_name:a,secretpw,password:"}), "load_module_config=fail");
    EXPECT_EQ(outcome.status, 2);
    const std::string log = kx_test::read_file(log_file());
    // The log names malformed pieces by their position, 2 and 3 here, and never by their text.
    EXPECT_THAT(log, HasSubstr("void KxModuleUniversal::parce_param_string(): Separator ':' is not found in "
                               "string: piece 2"));
    EXPECT_THAT(log, HasSubstr("is not found in string: piece 3"));
    EXPECT_THAT(log + outcome.out + outcome.err, Not(HasSubstr("secretpw")));
    // The separator message goes to the log only, not to standard output or standard error.
    EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr("Separator")));
}

} // namespace
