// The roads of a backup, a restore and a replica end to end: the test
// module's program, run as the backup client runs it, with the stand-in
// archiving program in a private installation root.
#include "framework_fixture.h"
#include "kx_test_module.h"
#include "standins.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using kx_fw_test::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;
using Strings = std::vector<std::string>;

// One run of the stand-in archiving program, as its journal records it.
struct KxfdRun {
    std::string mode;
    Strings argv;
    std::string cwd;
    // Octal text such as "0077", compared as a string.
    std::string umask;
    int pid = 0;
};

// A fixed seed of 42 gives the same 300000 bytes on every run; only the low byte of each draw is
// kept.
std::string random_bytes(std::size_t size)
{
    std::mt19937 generator(42);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xff);
    }
    return data;
}

class RoadsTest : public FrameworkTest {
protected:
    // The base fixture, and so work_, is built before these members. The two source files hold
    // 300000 and 11 bytes, the 300011 that the Packed and Transferred lines report.
    RoadsTest() : dir_(work_ / "op"), source_(work_ / "source"), deploy_(work_ / "deploy")
    {
        kx_test::install_standins(root_.path());
        make_task("t1");
        fs::create_directories(dir_);
        fs::create_directories(source_);
        kx_test::write_file(source_ + "/disk-1.img", random_bytes(300000));
        kx_test::write_file(source_ + "/vm config.txt", "name = web\n");
    }

    // Only the error messages reach the log and the terminal: standard
    // output holds exactly what the client reads.
    void quiet_log() const
    {
        // Replaces the logger configuration written for the fixture.
        kx_test::write_file(root_ / "etc/kx_logger.config",
                            "log_level Error\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    }

    // Where the test module reads the resource's files and where it deploys restored ones; the
    // restore tests compare the two trees.
    std::map<std::string, std::string> files() const
    {
        return {{"KX_TEST_SOURCE", source_}, {"KX_TEST_DEPLOY", deploy_}};
    }

    Strings backup(const std::string& name, const Strings& more = {}) const
    {
        // The extra options come after the fixed ones.
        Strings args{"-b", "vm", "-d", dir_, "-n", name, "-m", "ms", "-T", "t1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    Outcome backup_files(const std::string& name = "arch", const Strings& more = {})
    {
        return run(backup(name, more), "", files());
    }

    void kxfd_fault(const std::string& setting) const
    {
        // One setting replaces the previous file; an empty setting writes only a line break and so
        // clears any fault.
        kx_test::write_file(kx_test::kxfd_config_file(root_.path()), setting + "\n");
    }

    std::vector<KxfdRun> kxfd_runs() const
    {
        std::vector<KxfdRun> runs;
        for (const std::string& line : kx_test::journal_lines(kx_test::kxfd_journal_file(root_.path()))) {
            // Each journal line is one JSON object; at() throws on a missing key, which fails the
            // test.
            const boost::json::object entry = boost::json::parse(line).as_object();
            KxfdRun run;
            // A mode that is not a string is read as empty.
            run.mode = entry.at("mode").is_string() ? std::string(entry.at("mode").as_string()) : "";
            for (const auto& arg : entry.at("argv").as_array()) {
                run.argv.emplace_back(arg.as_string());
            }
            run.cwd = std::string(entry.at("cwd").as_string());
            run.umask = std::string(entry.at("umask").as_string());
            run.pid = static_cast<int>(entry.at("pid").as_int64());
            runs.push_back(run);
        }
        return runs;
    }

    // The journal is removed so that later calls see only the runs that follow.
    void forget_runs() const { fs::remove(kx_test::kxfd_journal_file(root_.path())); }

    // The command line the log shows for the last run of the archiving program.
    std::string logged_command() const
    {
        // The last matching line wins, so the result is the latest run's command.
        const std::string marker = ":kxfd command: ";
        std::string command;
        std::istringstream in(kx_test::read_file(log_file()));
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(marker);
            if (at != std::string::npos) {
                command = line.substr(at + marker.size());
            }
        }
        return command;
    }

    Strings entries(const std::string& directory) const
    {
        Strings names;
        for (fs::directory_iterator it(directory), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        // Sorted so that comparisons do not depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string secret() const { return root_ / "var/tasks//task_secret_t1"; }
    std::string keys() const { return root_ / "keys/master-key," + root_ / "keys/secret-key.pem"; }

    std::string dir_;
    std::string source_;
    std::string deploy_;
};

TEST_F(RoadsTest, FullBackupThenRestore)
{
    quiet_log();
    auto module = start(backup("arch"), "", files());
    // Taken before wait, because the MODULE PID line is compared with it.
    const pid_t backup_pid = module->pid();
    const Outcome backed_up = module->wait();
    ASSERT_EQ(backed_up.status, 0) << backed_up.err;
    std::vector<KxfdRun> runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (Strings{"-a",   "sha2", "-2", "-b",   "16384",  "-c", dir_ + "/arch.kxfd.list",
                                     "-x",   keys(), "-z", "None", "-M",     "ms", "-N",
                                     "arch", "-T",   "t1", "-s",   secret(), "-m", dir_ + "/arch.snap_dir/arch.meta"}));
    EXPECT_EQ(runs[0].cwd, "/");
    // The backup's kxfd runs from "/" under mask 0077, whatever the test's own mask is.
    EXPECT_EQ(runs[0].umask, "0077");
    // quiet_log keeps log lines off standard output, so the whole output can be compared exactly.
    EXPECT_EQ(backed_up.out, "MODULE PID:" + std::to_string(backup_pid) +
                                 "\n"
                                 "KXFD PID: " +
                                 std::to_string(runs[0].pid) +
                                 "\n"
                                 "Packed: 2 files, 300011 bytes\n"
                                 "Transferred: 300011 bytes to ms\n"
                                 "MAIN ARCHIVE FILENAME:" +
                                 dir_ +
                                 "/arch.snap\n"
                                 "MAIN SNAPSHOT FILENAME:" +
                                 dir_ +
                                 "/arch.snap\n"
                                 "MAIN ARCHIVE SIGN FILENAME:" +
                                 dir_ + "/arch.signature\n");
    EXPECT_EQ(backed_up.err, "");
    EXPECT_EQ(calls(), (Strings{"load_module_config", "resource_exists", "prepare_resource_before_backup",
                                "release_resource_after_backup"}));
    // Only the snapshot file stays, readable by its owner only; it holds the
    // meta file and the module's own file, not the "leveldb" directory.
    EXPECT_EQ(entries(dir_), Strings{"arch.snap"});
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/arch.snap").c_str(), &st), 0);
    // Only the owner may read or write the snapshot.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string members = work_ / "members";
    // Members are sorted through the shell so that the comparison does not depend on archive
    // order.
    ASSERT_EQ(std::system(("/bin/tar tzf '" + dir_ + "/arch.snap' | sort > '" + members + "'").c_str()), 0);
    EXPECT_EQ(kx_test::read_file(members), "./\n./arch.meta\n./module.info\n");

    forget_runs();
    // The module's call journal is removed so that the restore's calls are checked alone.
    std::remove(journal_path_.c_str());
    // The restore's kxfd creates the restored files under the client's mask,
    // not under the backup's.
    const kx_test::FileCreationMask client_mask(022);
    // "-e last:true" marks the last part, so deployment runs and the restore directory is removed.
    module = start({"-r", "17", "-d", dir_, "-m", "ms", "-T", "t1", "-M", dir_ + "/arch.snap", "-e", "last:true"}, "",
                   files());
    const pid_t restore_pid = module->pid();
    const Outcome restored = module->wait();
    ASSERT_EQ(restored.status, 0) << restored.err;
    runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv,
              (Strings{"-a", "sha2", "-2", "-b", "16384", "-R", "17", "-M", "ms", "-T", "t1", "-s", secret(), "-m",
                       dir_ + "/17.rest/arch.snap_dir/arch.meta", "-d", dir_ + "/17.rest"}));
    EXPECT_EQ(runs[0].umask, "0022");
    EXPECT_EQ(restored.out, "MODULE PID:" + std::to_string(restore_pid) +
                                "\n"
                                "KXFD PID: " +
                                std::to_string(runs[0].pid) + "\nUnpacked: 2 files, 300011 bytes\n");
    EXPECT_EQ(calls(), (Strings{"load_module_config", "before_restore", "after_restore", "after_restore_last_file",
                                "deployment"}));
    EXPECT_EQ(kx_test::read_file(deploy_ + "/disk-1.img"), kx_test::read_file(source_ + "/disk-1.img"));
    EXPECT_EQ(kx_test::read_file(deploy_ + "/vm config.txt"), "name = web\n");
    // The snapshot file was consumed and the last part removed the restore
    // directory.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RoadsTest, RelativePathsOfTheClientNameTheSameFilesForTheArchivingProgram)
{
    // The client starts the module in the work directory and names the
    // operation directory and the snapshot file relative to it; kxfd runs
    // in "/".
    working_directory_ = work_.path();
    // "op" is relative to the working directory set above.
    const Outcome backed_up = run({"-b", "vm", "-d", "op", "-n", "arch", "-m", "ms", "-T", "t1"}, "", files());
    ASSERT_EQ(backed_up.status, 0) << backed_up.err;
    std::vector<KxfdRun> runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cwd, "/");
    // Index 6 is the value of "-c": "-a", "sha2", "-2", "-b", "16384", "-c", then the list, so the
    // path must arrive absolute.
    EXPECT_EQ(runs[0].argv[6], dir_ + "/arch.kxfd.list");
    EXPECT_EQ(runs[0].argv.back(), dir_ + "/arch.snap_dir/arch.meta");
    EXPECT_THAT(backed_up.out, HasSubstr("MAIN ARCHIVE FILENAME:" + dir_ + "/arch.snap\n"));

    forget_runs();
    const Outcome restored =
        run({"-r", "17", "-d", "op", "-m", "ms", "-T", "t1", "-M", "op/arch.snap", "-e", "last:true"}, "", files());
    ASSERT_EQ(restored.status, 0) << restored.err;
    runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    // The restore argv ends in "-m meta -d dir", so the meta path sits third from the end.
    EXPECT_EQ(runs[0].argv[runs[0].argv.size() - 3], dir_ + "/17.rest/arch.snap_dir/arch.meta");
    EXPECT_EQ(runs[0].argv.back(), dir_ + "/17.rest");
    EXPECT_EQ(kx_test::read_file(deploy_ + "/disk-1.img"), kx_test::read_file(source_ + "/disk-1.img"));
}

TEST_F(RoadsTest, AWorkingDirectoryThatIsGoneMattersOnlyToRelativePaths)
{
    // The client's working directory was removed after it started the
    // module: absolute paths still work, a relative one cannot be resolved.
    const std::string gone = work_ / "gone";
    const auto in_removed_directory = [&](const std::vector<std::string>& args) {
        // With $0 set to gone, sh enters it, removes it while it is the current directory, then
        // execs the program with the args, which therefore starts without a readable working
        // directory.
        std::vector<std::string> all{"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"", gone, program_};
        all.insert(all.end(), args.begin(), args.end());
        boost::filesystem::create_directories(gone);
        std::map<std::string, std::string> environment = env("");
        for (auto& [name, value] : files()) {
            environment[name] = value;
        }
        return kx_test::ChildProcess("/bin/sh", all, environment, work_.path()).wait();
    };
    const Outcome absolute = in_removed_directory({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms", "-T", "t1"});
    EXPECT_EQ(absolute.status, 0) << absolute.err;
    const Outcome relative = in_removed_directory({"-b", "vm", "-d", "op", "-n", "arch2", "-m", "ms", "-T", "t1"});
    // 14 is the status expected when a relative path cannot be resolved.
    EXPECT_EQ(relative.status, 14);
    EXPECT_THAT(relative.err, HasSubstr(": can't read the working directory: "));
}

TEST_F(RoadsTest, CommandLinesOfBackups)
{
    const std::string list = dir_ + "/arch.kxfd.list";
    const std::string meta = dir_ + "/arch.snap_dir/arch.meta";
    // The logged form, with two blanks after "-2" as the log shows it; each case's own argv is
    // compared separately.
    const std::string head = "cd / && " + root_ / "bin/kxfd" + " -a sha2 -2  -b 16384 -c " + list;
    const std::string server = " -M ms -N arch -T t1 -s " + secret() + " -m " + meta;
    const Strings server_argv{"-M", "ms", "-N", "arch", "-T", "t1", "-s", secret(), "-m", meta};
    const std::string restrictions = root_ / "etc/kx_test_restriction.list";
    const std::string key = work_ / "key file";
    kx_test::write_file(key, "k");
    kx_test::write_file(work_ / "ref.meta", "not a meta file");
    struct Case {
        std::string name;
        Strings args;
        std::string restriction_lines; // "-" = no restriction list
        int status;
        std::string display; // "" = the archiving program is not run
        Strings argv;
        std::map<std::string, std::string> env = {};
    };
    const auto join = [](Strings a, const Strings& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the table, "-z 3" maps to optimal and "-z 4" to best, kxd_hash_length:512 to "-5",
    // kxd_block_size:4096 to "-b 4096", and restriction lines are appended to "-x" with commas (an
    // empty list leaves a trailing comma). Status 6 cases with a display still run kxfd; those
    // without one never do.
    const Strings head_argv{"-a", "sha2", "-2", "-b", "16384", "-c", list};
    // clang-format off
    const std::vector<Case> cases = {
        {"defaults", {}, "-", 0, head + " -x " + keys() + " -z None" + server + " 2>&1",
         join(join(head_argv, {"-x", keys(), "-z", "None"}), server_argv)},
        {"parameters",
         {"-p", "0", "-z", "3", "-G", "100", "-e",
          "numeric_owner:true,enable_multithreading:true,kxd_hash_length:512,kxd_block_size:4096,"
          "worker_parallelism:4"},
         "-", 0,
         "cd / && " + root_ / "bin/kxfd" + " -a sha2 -5  -b 4096 -c " + list +
             " -p 0 -e worker_parallelism:4,enable_multithreading:true -x " + keys() +
             " --numeric-owner -z optimal --memory-threshold 100" + server + " 2>&1",
         join(Strings{"-a", "sha2", "-5", "-b", "4096", "-c", list, "-p", "0", "-e",
                      "worker_parallelism:4,enable_multithreading:true", "-x", keys(), "--numeric-owner", "-z",
                      "optimal", "--memory-threshold", "100"},
              server_argv)},
        {"empty restriction list", {"-j", "-p", "8", "-z", "4"}, "", 0,
         head + " -p 8 -x " + keys() + ", -z best" + server + " -X " + restrictions + " 2>&1",
         join(join(head_argv, {"-p", "8", "-x", keys() + ",", "-z", "best"}),
              join(server_argv, {"-X", restrictions}))},
        {"restricted paths", {"-j"}, "/a\n/b c\n", 0,
         head + " -x " + keys() + ",/a,/b c -z None" + server + " -X " + restrictions + " 2>&1",
         join(join(head_argv, {"-x", keys() + ",/a,/b c", "-z", "None"}),
              join(server_argv, {"-X", restrictions}))},
        {"autonomous", {"-b", "vm", "-d", dir_, "-n", "arch", "--autonomous"}, "-", 0,
         head + " -x " + keys() + " -z None -n " + dir_ + "/arch.kxfd -m " + meta + " 2>&1",
         join(head_argv, {"-x", keys(), "-z", "None", "-n", dir_ + "/arch.kxfd", "-m", meta}),
         {{"KX_TEST_PROPERTIES", "autonomous"}}},
        {"signed and encrypted", {"--dgst", "-C", "gost", "-k", key}, "-", 6,
         head + " -x " + keys() + " -z None" + server + " -g " + dir_ + "/arch.signature --passin " +
             root_ / "keys/master-key" + " --sign " + root_ / "keys/secret-key.pem" + " -C gost -k " + key +
             " 2>&1",
         join(join(head_argv, {"-x", keys(), "-z", "None"}),
              join(server_argv, {"-g", dir_ + "/arch.signature", "--passin", root_ / "keys/master-key", "--sign",
                                 root_ / "keys/secret-key.pem", "-C", "gost", "-k", key}))},
        {"differential", {"-3", "-s", work_ / "ref.meta"}, "-", 6,
         head + " -x " + keys() + " -S " + work_ / "ref.meta" + " -z None" + server + " 2>&1",
         join(join(head_argv, {"-x", keys(), "-S", work_ / "ref.meta", "-z", "None"}), server_argv)},
        {"incremental without reference", {"-2"}, "-", 6, "", {}},
        {"missing key file", {"-C", "gost", "-k", work_ / "nothing"}, "-", 6, "", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The restriction file is removed and rewritten per case, so "-" means no file while ""
        // means an empty one.
        fs::remove(restrictions);
        if (c.restriction_lines != "-") {
            kx_test::write_file(restrictions, c.restriction_lines);
        }
        // A fresh directory and log per case, so logged_command reads only this run's line.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::remove(log_file());
        forget_runs();
        std::map<std::string, std::string> env = files();
        env.insert(c.env.begin(), c.env.end());
        // Arguments that start with "-b" are the whole command line.
        const Strings args = !c.args.empty() && c.args[0] == "-b" ? c.args : backup("arch", c.args);
        const Outcome outcome = run(args, "", env);
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        const std::vector<KxfdRun> runs = kxfd_runs();
        // For refused cases, only the absence of any run is checked.
        if (c.display.empty()) {
            EXPECT_TRUE(runs.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(logged_command(), c.display) << c.name;
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_EQ(runs[0].argv, c.argv) << c.name;
    }
}

TEST_F(RoadsTest, IncrementalBackupTakesTheUnpackedReference)
{
    ASSERT_EQ(backup_files().status, 0);
    forget_runs();
    // The unpacked reference's meta is what kxfd gets after "-S".
    const Outcome incremental = backup_files("arch2", {"-2", "-s", dir_ + "/arch.snap"});
    ASSERT_EQ(incremental.status, 0) << incremental.err;
    const std::vector<KxfdRun> runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0].argv, ::testing::IsSupersetOf({std::string("-S"), dir_ + "/arch.snap_dir/arch.meta"}));
    // The reference was consumed and its unpacked directory removed.
    EXPECT_EQ(entries(dir_), Strings{"arch2.snap"});
    // Standard output is checked because this run keeps the Info level.
    EXPECT_THAT(incremental.out, HasSubstr("Info: Remove obsolete file: " + dir_ + "/arch.snap_dir\n"));

    // A reference with the new archive's name would be overwritten by it.
    forget_runs();
    // Refused with status 2 before kxfd runs, and the existing arch2.snap is left in place.
    const Outcome same = backup_files("arch2", {"-2", "-s", dir_ + "/arch2.snap"});
    EXPECT_EQ(same.status, 2);
    EXPECT_THAT(same.err, HasSubstr("has the name of the new archive"));
    EXPECT_TRUE(fs::exists(dir_ + "/arch2.snap"));
    EXPECT_TRUE(kxfd_runs().empty());
}

TEST_F(RoadsTest, ArchivingProgramStatuses)
{
    struct Case {
        std::string fault;
        int status;
        std::string logged; // in the log file
    };
    // exit 1, exit 2 and signal 9 all give 6; exit 100 passes through as 100 and still completes
    // the backup.
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"exit=1", 6, "Warning: kxfd finished with an error flag"},
        {"exit=2", 6, "Debug"}, // no further message (Debug is not logged)
        {"exit=100", 100,
         "Warning: The work of the module is completed without a guarantee of completeness "
         "and consistency of the data"},
        {"signal=9", 6, "Warning: kxfd process terminates with 0x9 signal."},
    };
    for (const Case& c : cases) {
        kxfd_fault(c.fault);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::remove(log_file());
        std::remove(journal_path_.c_str());
        // Archiving mode: the module deletes the resource after a backup
        // that is known to be complete.
        const Outcome outcome = run(backup("arch", {"-a"}), "", files());
        EXPECT_EQ(outcome.status, c.status) << c.fault << "\n" << outcome.err;
        // Status 100 counts as completed: the snapshot and the result lines must exist.
        const bool completed = c.status == 0 || c.status == 100;
        Strings expected{"load_module_config", "resource_exists", "prepare_resource_before_backup",
                         "release_resource_after_backup"};
        if (c.status == 0) {
            // make_archiving runs only at status 0; status 100 keeps the resource.
            expected.push_back("make_archiving");
        }
        EXPECT_EQ(calls(), expected) << c.fault;
        EXPECT_EQ(fs::exists(dir_ + "/arch.snap"), completed) << c.fault;
        EXPECT_EQ(outcome.out.find("MAIN ARCHIVE FILENAME:") != std::string::npos, completed) << c.fault;
        const std::string log = kx_test::read_file(log_file());
        // "Debug" marks a case whose message is not logged at this level, so no log line is
        // checked.
        if (c.logged != "Debug") {
            EXPECT_THAT(log, HasSubstr(c.logged)) << c.fault;
        }
        if (c.status == 6) {
            EXPECT_THAT(log, HasSubstr("Error: bool KxModuleUniversal::make_backup_locally(): cd / && ")) << c.fault;
            EXPECT_THAT(log, HasSubstr("Error: kxfd out: ")) << c.fault;
        }
        if (c.status == 100) {
            EXPECT_THAT(log, HasSubstr("Warning: Archiving mode: the resource \"vm\" is kept")) << c.fault;
        }
        // The catalogue and the list file are gone whatever happened.
        EXPECT_FALSE(fs::exists(dir_ + "/arch")) << c.fault;
        // Whatever the status, the catalogue directory and the list file are removed.
        EXPECT_FALSE(fs::exists(dir_ + "/arch.kxfd.list")) << c.fault;
    }
}

TEST_F(RoadsTest, FileListingOfTheNewArchive)
{
    quiet_log();
    Outcome outcome = backup_files("arch", {"-e", "file_list:true"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("MAIN ARCHIVE SIGN FILENAME:" + dir_ +
                                       "/arch.signature\n"
                                       "FILE LISTING START:\n300000\tdisk-1.img\n11\tvm config.txt\n"
                                       "FILE LISTING END\n"));

    // A listing that fails fails the backup; the snapshot file stays.
    kxfd_fault("exit.list=1");
    // Removed first, so its presence afterwards shows the failed listing left the new snapshot in
    // place.
    fs::remove(dir_ + "/arch.snap");
    outcome = backup_files("arch", {"-e", "file_list:true"});
    EXPECT_EQ(outcome.status, 6);
    EXPECT_THAT(outcome.err, HasSubstr("Error: bool KxModuleUniversal::close_backup(const bool&): command produced "
                                       "error: " +
                                       root_ / "bin/kxfd" + " -l '" + dir_ + "/arch.snap_dir/arch.meta' -v 1"));
    EXPECT_THAT(outcome.out, Not(HasSubstr("FILE LISTING")));
    EXPECT_TRUE(fs::exists(dir_ + "/arch.snap"));
}

TEST_F(RoadsTest, RestoreParts)
{
    ASSERT_EQ(backup_files().status, 0);
    // Each restore consumes the snapshot, so a copy is restored before every case.
    const std::string kept = work_ / "arch.snap";
    fs::copy_file(dir_ + "/arch.snap", kept);
    const Strings restore{"-r", "17", "-d", dir_, "-m", "ms", "-T", "t1", "-M", dir_ + "/arch.snap"};
    const Strings up_to_after{"load_module_config", "before_restore", "after_restore"};
    struct Case {
        std::string name;
        std::string fault;  // of kxfd
        std::string script; // of the module
        std::string params;
        int status;
        Strings more_calls;
        bool restore_directory_stays;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"extraction fails", "exit.extract=1", "", "last:false", 7, {}, false},
        {"earlier part", "", "", "last:false", 0, {}, true},
        // A failed check after the extraction fails any part, and ends the
        // restore as its last part does.
        {"check after extraction fails", "", "after_restore=fail", "last:false", 7, {}, false},
        {"without deployment", "", "", "last:true,without_deployment_restore:yes", 0, {"after_restore_last_file"}, true},
        {"last part", "", "", "last:true", 0, {"after_restore_last_file", "deployment"}, false},
        {"deployment fails", "", "deployment=fail", "last:true", 7, {"after_restore_last_file", "deployment"}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // An empty fault clears the one left by the case before.
        kxfd_fault(c.fault);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(kept, dir_ + "/arch.snap");
        std::remove(journal_path_.c_str());
        Strings args = restore;
        args.insert(args.end(), {"-e", c.params});
        const Outcome outcome = run(args, c.script, files());
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        Strings expected = up_to_after;
        expected.insert(expected.end(), c.more_calls.begin(), c.more_calls.end());
        EXPECT_EQ(calls(), expected) << c.name;
        // The unpacked snapshot always goes; the restore directory only with
        // the last part.
        EXPECT_FALSE(fs::exists(dir_ + "/17.rest/arch.snap_dir")) << c.name;
        // The restore directory stays only for earlier parts and for the last part without
        // deployment; any failure removes it.
        EXPECT_EQ(fs::exists(dir_ + "/17.rest"), c.restore_directory_stays) << c.name;
        if (c.restore_directory_stays) {
            EXPECT_EQ(kx_test::read_file(dir_ + "/17.rest/vm config.txt"), "name = web\n") << c.name;
        }
    }
}

TEST_F(RoadsTest, RestoreCommandLineEscapesItsPaths)
{
    const std::string dir = work_ / "op dir";
    fs::create_directories(dir);
    ASSERT_EQ(run({"-b", "vm", "-d", dir, "-n", "arch", "-m", "ms", "-T", "t1"}, "", files()).status, 0);
    fs::remove(log_file());
    const Outcome outcome = run({"-r", "17", "-d", dir, "-m", "ms", "-T", "t1", "-M", dir + "/arch.snap", "-p", "0",
                                 "-f", "disk-1.img,vm config.txt"},
                                "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The log shows the -m and -d paths with a backslash before each blank and each dot, while the
    // -f value appears unchanged.
    const std::string shielded = work_.path() + "/op\\ dir/17\\.rest";
    EXPECT_EQ(logged_command(), root_ / "bin/kxfd" + " -a sha2 -2  -b 16384 -R 17 -M ms -T t1 -s " + secret() + " -m " +
                                    shielded + "/arch\\.snap_dir/arch\\.meta -d " + shielded +
                                    " -p 0 -f disk-1.img,vm config.txt 2>&1");
    EXPECT_THAT(kx_test::read_file(log_file()), HasSubstr("Info: The archive '17' has been unpacked successfully"));
    EXPECT_THAT(kx_test::read_file(log_file()),
                HasSubstr("Info: Removing obsolete snapshot file: " + dir + "/arch.snap\n"));
}

TEST_F(RoadsTest, ReplicaCreatedAndApplied)
{
    quiet_log();
    // A replica never lists its files.
    Outcome outcome =
        run({"-A", "vm", "-d", dir_, "-n", "rep", "-m", "ms", "-T", "t1", "-e", "file_list:true"}, "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("MAIN SNAPSHOT FILENAME:" + dir_ + "/rep.snap\n"));
    EXPECT_THAT(outcome.out, Not(HasSubstr("FILE LISTING")));
    EXPECT_EQ(calls(), (Strings{"load_module_config", "resource_exists", "prepare_resource_before_backup replica",
                                "release_resource_after_backup"}));

    forget_runs();
    std::remove(journal_path_.c_str());
    outcome = run({"-R", "9", "-d", dir_, "-m", "ms", "-T", "t1", "-M", dir_ + "/rep.snap"}, "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<KxfdRun> runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (Strings{"-a", "sha2", "-2", "-b", "16384", "-R", "9", "-M", "ms", "-T", "t1", "-s",
                                     secret(), "-m", dir_ + "/rep.snap_dir/rep.meta", "-d", dir_, "-E"}));
    EXPECT_EQ(calls(), (Strings{"load_module_config", "before_restore", "after_restore", "after_restore_last_file",
                                "deployment replica"}));
    EXPECT_EQ(kx_test::read_file(deploy_ + "/disk-1.img"), kx_test::read_file(source_ + "/disk-1.img"));
    EXPECT_FALSE(fs::exists(dir_ + "/rep.snap_dir"));

    // A failed extraction removes the unpacked snapshot as well.
    outcome = run({"-A", "vm", "-d", dir_, "-n", "rep", "-m", "ms", "-T", "t1"}, "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // A second replica is made first, because the previous apply consumed rep.snap.
    kxfd_fault("exit.extract=1");
    std::remove(journal_path_.c_str());
    outcome = run({"-R", "9", "-d", dir_, "-m", "ms", "-T", "t1", "-M", dir_ + "/rep.snap"}, "", files());
    EXPECT_EQ(outcome.status, 7);
    EXPECT_EQ(calls(), (Strings{"load_module_config", "before_restore", "after_restore"}));
    EXPECT_FALSE(fs::exists(dir_ + "/rep.snap_dir"));
}

TEST_F(RoadsTest, DeletionRequestWithASnapshotFile)
{
    ASSERT_EQ(backup_files().status, 0);
    const std::string snapshot = dir_ + "/arch.snap";
    const std::string before = kx_test::read_file(snapshot);
    const Outcome outcome = run({"--delete_from_client_defined_storage",
                                 R"({"a": "local-directory@7@arch", "b": "ftp@1@x"})", "-T", "t1", "-M", snapshot});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("wrong client defined storage type here: ftp@1@x"));
    const std::string log = kx_test::read_file(log_file());
    EXPECT_THAT(log, HasSubstr("Warning: The module doesn't support deletion from client defined storage"));
    // The log shows the local-directory entry in this form; the test only matches the text.
    EXPECT_THAT(log, HasSubstr("Warning: Type: 1 7@arch"));
    // The client's snapshot file is unpacked from a copy and stays as it was.
    EXPECT_EQ(kx_test::read_file(snapshot), before);
    EXPECT_EQ(entries(dir_), Strings{"arch.snap"});
}

TEST_F(RoadsTest, ExtraFilesAppendedToAnArchive)
{
    // An autonomous backup leaves arch.kxfd in dir_, which the append below updates.
    const Outcome outcome = run({"-b", "vm", "-d", dir_, "-n", "arch", "--autonomous"}, "",
                                {{"KX_TEST_SOURCE", source_}, {"KX_TEST_PROPERTIES", "autonomous"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    forget_runs();
    const std::string extra = work_ / "extra file.txt";
    kx_test::write_file(extra, "extra");

    KxTestModule module(KxModuleOptions{});
    KxModuleOptions& options = module.mutable_options();
    options.tmp_operation_directory = dir_;
    options.archive_name = "arch";
    options.autonomous_mode = true;
    // With no extra files it succeeds without running kxfd.
    EXPECT_TRUE(module.append_some_special()); // nothing to append
    module.extra_files()[extra] = "extra file.txt";
    // Extra files but no list file to write them to: refused, still without a run.
    EXPECT_FALSE(module.append_some_special()); // no list file named
    options.resource_list_file = dir_ + "/extra.list";
    ASSERT_TRUE(module.append_some_special());
    const std::vector<KxfdRun> runs = kxfd_runs();
    ASSERT_EQ(runs.size(), 1u);
    // "-u" names the archive to update and "--add" the list holding the extra file.
    EXPECT_EQ(runs[0].argv, (Strings{"-a", "sha2", "-2", "-b", "16384", "-u", dir_ + "/arch.kxfd", "--add",
                                     dir_ + "/extra.list", "-z", "None"}));
    EXPECT_EQ(runs[0].cwd, dir_);
    // The list format: a header line, then three blanks, the path, " : " and the name inside the
    // archive.
    EXPECT_EQ(kx_test::read_file(dir_ + "/extra.list"), "KXFD file list:\n   " + extra + " : extra file.txt\n");
}

TEST_F(RoadsTest, PauseReachesTheRunningArchivingProgram)
{
    // Two seconds of delay keep kxfd running long enough to pause it.
    kxfd_fault("delay=2");
    auto module = start(backup("arch"), "", files());
    ASSERT_TRUE(kx_fw_test::eventually([&] { return !kxfd_runs().empty(); }));
    const int kxfd = kxfd_runs()[0].pid;
    // The number is known once the program's first line has been read.
    const auto relayed = [&] { return module->out().find("KXFD PID: " + std::to_string(kxfd)) != std::string::npos; };
    ASSERT_TRUE(kx_fw_test::eventually(relayed));
    kill(module->pid(), SIGTSTP);
    ASSERT_TRUE(kx_fw_test::eventually(
        [&] { return kx_test::read_file(log_file()).find(" put on pause") != std::string::npos; }));
    kill(module->pid(), SIGCONT);
    const Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // 20 and 18 are the numbers of SIGTSTP and SIGCONT on Linux: the module passed both to kxfd's
    // PID.
    EXPECT_THAT(outcome.out, HasSubstr("sent signal 20 to the process: " + std::to_string(kxfd) + "\n"));
    EXPECT_THAT(outcome.out, HasSubstr("sent signal 18 to the process: " + std::to_string(kxfd) + "\n"));
}

TEST_F(RoadsTest, TheArchivingProgramEndedByTheTerminationIsNoError)
{
    // Ctrl-C or the client's SIGTERM while kxfd archives: its end is asked
    // for, so its command and output are no Errors on standard error.
    for (const Strings& args : {backup("arch"), Strings{"-r", "17", "-d", dir_, "-m", "ms", "-T", "t1"}}) {
        const std::string label = args[0];
        forget_runs();
        kxfd_fault("delay=5");
        auto module = start(args, "", files());
        // Both the run and the relayed PID are awaited, so the SIGTERM lands while kxfd is still
        // archiving.
        ASSERT_TRUE(kx_fw_test::eventually([&] {
            return !kxfd_runs().empty() && module->out().find("KXFD PID: ") != std::string::npos;
        })) << label;
        kill(module->pid(), SIGTERM);
        const Outcome outcome = module->wait();
        // 17 again; kxfd's end after SIGTERM must not appear as an Error or as its output.
        EXPECT_EQ(outcome.status, 17) << label;
        EXPECT_THAT(outcome.err, Not(HasSubstr("kxfd out:"))) << label;
        EXPECT_THAT(outcome.err, Not(HasSubstr("Error"))) << label;
    }
}

TEST_F(RoadsTest, NamesFromOutsideRunNothing)
{
    // Shell text in names is only text: the archive, the file and the
    // resource keep their names and no command runs.
    kx_test::write_file(source_ + "/$(touch Q)", "q");
    const std::string name = "$(touch P)";
    Outcome outcome = run({"-b", "`touch R`", "-d", dir_, "-n", name, "-m", "ms", "-T", "t1"}, "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(dir_ + "/" + name + ".snap"));
    EXPECT_TRUE(fs::exists(root_ / "var/standin/media/" + name));
    // The root directory is checked too, because kxfd runs from there.
    for (const std::string& place : {work_.path(), dir_, fs::current_path().string(), std::string("/")}) {
        for (const char* created : {"P", "Q", "R"}) {
            EXPECT_FALSE(fs::exists(place + "/" + created)) << place << " " << created;
        }
    }

    // A line break in a file name would add an entry to the list file: the
    // preparation fails and the archiving program does not run.
    forget_runs();
    // After its line break, the name copies the list's entry format, "   path : name", so written
    // as it is it would add a second entry.
    kx_test::write_file(source_ + "/evil\n   passwd : passwd", "x");
    outcome = backup_files();
    // The preparation fails with 6; no list file is left behind and kxfd never runs.
    EXPECT_EQ(outcome.status, 6);
    EXPECT_THAT(outcome.err, HasSubstr("a list entry holds a line break; nothing is written"));
    EXPECT_TRUE(kxfd_runs().empty());
    EXPECT_FALSE(fs::exists(dir_ + "/arch.kxfd.list"));
}

TEST_F(RoadsTest, ANameWithALineBreakNeverStartsALineOfItsOwn)
{
    // A machine name holding a line break and a line that the client reads:
    // every log line shows it escaped, and the only result lines are the
    // module's own.
    const std::string forged = "MAIN ARCHIVE FILENAME: x";
    const Outcome outcome = run({"-b", "vm\n" + forged, "-d", dir_, "-n", "arch", "-m", "ms", "-T", "t1"}, "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const std::string& text : {outcome.out, outcome.err, kx_test::read_file(log_file())}) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // rfind(forged, 0) == 0 means the line starts with the forged text, which no line of
            // output, error or log may do.
            EXPECT_NE(line.rfind(forged, 0), 0u) << line;
        }
    }
    EXPECT_THAT(outcome.out, HasSubstr("Info: The task to make a full backup of resource 'vm\\n" + forged +
                                       "' completed successfully\n"));
    EXPECT_THAT(outcome.out, HasSubstr("MAIN ARCHIVE FILENAME:" + dir_ + "/arch.snap\n"));
}

TEST_F(RoadsTest, TheResultLinesNameTheFilesExactlyWhateverTheOperationDirectoryHolds)
{
    // The client opens the files that the result lines name: a name with a
    // terminal sequence or DEL in it is given as it is, not as a log line
    // would show it (a line break fails the backup before any result line).
    const std::string dir = work_ / "op\x1b[2J\x7f";
    fs::create_directories(dir);
    const Outcome outcome = run({"-b", "vm", "-d", dir, "-n", "arch", "-m", "ms", "-T", "t1"}, "", files());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("\nMAIN ARCHIVE FILENAME:" + dir + "/arch.snap\n"));
    EXPECT_THAT(outcome.out, HasSubstr("\nMAIN SNAPSHOT FILENAME:" + dir + "/arch.snap\n"));
    EXPECT_THAT(outcome.out, HasSubstr("\nMAIN ARCHIVE SIGN FILENAME:" + dir + "/arch.signature\n"));
    EXPECT_TRUE(fs::exists(dir + "/arch.snap"));
}

TEST_F(RoadsTest, ClientLinesKeepTheirPlaceAmongTheLogLines)
{
    // One pipe carries the Info log lines and the lines the client reads:
    // each line arrives where the operation wrote it, none held back.
    const Outcome outcome = backup_files("arch", {"-e", "file_list:true"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Strips the leading "[date time] " stamp, so log lines and client lines compare alike.
    const std::regex stamp(R"(^\[[-0-9]+ [:0-9]+\] )");
    Strings lines;
    std::istringstream in(outcome.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::regex_replace(line, stamp, ""));
    }
    const std::string listed = "Info: Adding record to kxfd file list: ";
    // Seventeen prefixes; the last, an empty one, accepts any line, so the output must have
    // exactly seventeen lines in this order.
    const Strings starts = {"MODULE PID:",
                            listed + "KXFD file list:",
                            listed + dir_ + "/arch/disk-1.img : disk-1.img",
                            listed + dir_ + "/arch/vm config.txt : vm config.txt",
                            "Info: bool KxModuleUniversal::run_kxfd_command(",
                            "KXFD PID: ",
                            "Packed: ",
                            "Transferred: ",
                            "MAIN ARCHIVE FILENAME:",
                            "MAIN SNAPSHOT FILENAME:",
                            "MAIN ARCHIVE SIGN FILENAME:",
                            "FILE LISTING START:",
                            "300000\tdisk-1.img",
                            "11\tvm config.txt",
                            "FILE LISTING END",
                            "Info: The task to make a full backup of resource 'vm' completed successfully",
                            ""};
    std::vector<::testing::Matcher<std::string>> expected;
    for (const std::string& start : starts) {
        expected.push_back(::testing::StartsWith(start));
    }
    EXPECT_THAT(lines, ::testing::ElementsAreArray(expected)) << outcome.out;
}

} // namespace
