// Remote backup in process, against fake ssh and scp that record their
// arguments.
#include "fake_tools.h"
#include "framework_fixture.h"
#include "kx_run.h"
#include "kx_test_module.h"
#include "kx_test_support.h"

#include <gmock/gmock.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kx_fw_test::FakeTools;
using kx_fw_test::ToolCall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;
namespace kp = korvax::paths;
using Strings = std::vector<std::string>;

// Options and destination that every ssh call after the first carries before its command; the
// connection check in the expected list spells them out itself with two authentication options
// added before "-l".
const Strings kSsh = {"-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-l", "root", "host7"};

// What scp prints when run without operands: an scp that offers the SFTP
// protocol (-s), and one that does not.
const std::string kScpUsage = "usage: scp [-346ABCOpqRrsTv] [-c cipher] [-D sftp_server_path] [-F ssh_config]\n"
                              "           [-i identity_file] [-J destination] [-l limit] [-o ssh_option]\n"
                              "           [-P port] [-S program] [-X sftp_option] source ... target\n";
// The flag group here has no "s", and the SFTP test expects copies without "-s" when scp prints
// this text.
const std::string kOldScpUsage = "usage: scp [-346BCpqrTv] [-c cipher] [-F ssh_config] [-i identity_file]\n"
                                 "            [-J destination] [-l limit] [-o ssh_option] [-P port]\n"
                                 "            [-S program] source ... target\n";

// Builds the argv that the fake ssh records for one remote command: the shared prefix, then the
// whole command as a single last argument, which is the string the remote shell reads.
Strings ssh_args(const std::string& command)
{
    Strings args = kSsh;
    args.push_back(command);
    return args;
}

// The argv of one copy when scp offers SFTP: "-s" first, the same batch and timeout options as ssh
// but no "-q" or "-l", then source and target, the remote side written as root@host7:path.
Strings scp_args(const std::string& from, const std::string& to)
{
    return {"-s", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", from, to};
}

// The words that a POSIX shell makes of a command line.
Strings shell_words(const std::string& line)
{
    std::string output;
    // The line is pasted unquoted after "for w in", so sh splits, expands and unquotes it as it
    // would a command's arguments. printf ends each resulting word with a \036 byte, so words
    // holding blanks or line breaks come back whole.
    kx_utils_common::run_program({"/bin/sh", "-c", "for w in " + line + "; do printf '%s\\036' \"$w\"; done"}, output);
    Strings words;
    std::size_t start = 0;
    // Each separator closes one word. printf writes one after every word, so no text trails the
    // last one, and an empty line yields no words at all.
    for (std::size_t end; (end = output.find('\036', start)) != std::string::npos; start = end + 1) {
        words.push_back(output.substr(start, end - start));
    }
    return words;
}

// An address of one of this host's interfaces other than loopback; empty
// when it has none.
std::string own_address()
{
    ifaddrs* list = nullptr;
    // On failure the result is empty, and the caller then adds no address case.
    if (getifaddrs(&list) != 0) {
        return "";
    }
    std::string found;
    // The loop stops at the first entry whose address converts, because found is then no longer
    // empty.
    for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // Skips entries without an address, loopback interfaces, and families other than IPv4 and
        // IPv6, such as link-level entries.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 ||
            (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        // The address bytes sit at different offsets in sockaddr_in and sockaddr_in6, so the
        // pointer handed to inet_ntop is chosen by family.
        const void* address = entry->ifa_addr->sa_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                  : &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        // INET6_ADDRSTRLEN is large enough for either text form. A failed conversion leaves found
        // empty, and the loop moves on to the next entry.
        if (inet_ntop(entry->ifa_addr->sa_family, address, text, sizeof text) != nullptr) {
            found = text;
        }
    }
    freeifaddrs(list);
    return found;
}

// Runs the module in this process with ssh and scp replaced by fakes that journal each argv. root_
// is a temporary tree holding etc, bin, keys and var/tasks, and dir_ is the operation directory
// under work_.
class RemoteBackupTest : public ::testing::Test {
protected:
    // Logging at Info so that the captured standard output carries the Info and Warning lines the
    // tests match. The bare rule makes scp run without operands exit 1 printing kScpUsage, so
    // every test starts with SFTP offered.
    RemoteBackupTest() : dir_(work_ / "op")
    {
        kx_test::write_file(root_ / "etc/kx_logger.config",
                            "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
        fakes_.fake(kp::Tool::Ssh, "ssh");
        fakes_.fake(kp::Tool::Scp, "scp");
        fakes_.bare_rule("scp", 1, kScpUsage);
    }

    // A backup module for the operation directory `dir`, as the driver has
    // it when the archiving starts.
    std::unique_ptr<KxTestModule> module(const std::string& dir, const Strings& more = {})
    {
        // Rebuilds what the driver leaves before archiving: the snap_dir, the task secret with
        // mode 0600, and a list file holding only its header. Each call rewrites them, so every
        // case of a loop starts from the same files.
        fs::create_directories(dir + "/vm-1.snap_dir");
        kx_test::write_file(secret(), "secret", 0600);
        kx_test::write_file(list(dir), "KXFD file list:\n");
        auto m = std::make_unique<KxTestModule>(KxModuleOptions{});
        Strings args{"prog", "-b", "vm", "-d", dir, "-n", "vm-1", "-m", "ms", "-T", "t1"};
        args.insert(args.end(), more.begin(), more.end());
        // A failed parse is only reported, and the module is still returned.
        EXPECT_TRUE(m->parse(args));
        // Host and list file are set on the parsed options rather than passed as arguments; tests
        // may override them again afterwards.
        m->mutable_options().remote_host = "host7";
        m->mutable_options().resource_list_file = list(dir);
        return m;
    }

    // The double slash stays: expected argv are compared as strings, so the path must match
    // character for character.
    std::string secret() const { return root_ / "var/tasks//task_secret_t1"; }
    static std::string list(const std::string& dir) { return dir + "/vm-1.kxfd.list"; }
    static std::string meta(const std::string& dir) { return dir + "/vm-1.snap_dir/vm-1.meta"; }

    // Captures standard output across make_backup, where the module's log lines and client lines
    // go. The text is handed back only when out is given.
    bool backup(KxTestModule& m, std::string* out = nullptr)
    {
        testing::internal::CaptureStdout();
        const bool ok = m.make_backup();
        const std::string text = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = text;
        }
        return ok;
    }

    kx_test::TempRoot root_;
    kx_test::TempDir work_;
    FakeTools fakes_;
    // Declared after work_, so work_ already exists when the constructor derives this path from
    // it.
    std::string dir_;
};

TEST_F(RemoteBackupTest, CopiesRunsOverSshCopiesBackAndCleansUp)
{
    // The rule matches only the remote run, whose command ends in 2>&1. Every other call gets the
    // fakes' behaviour without a rule, and this test needs that to succeed.
    fakes_.rule("ssh", "2>&1", 0, "KXFD PID: 99999\nprogress\nTransferred: 1 MB\n");
    auto m = module(dir_);
    std::string out;
    ASSERT_TRUE(backup(*m, &out));
    EXPECT_TRUE(m->backup_finished());
    EXPECT_THAT(out, HasSubstr("\nKXFD PID: 99999\n"));
    EXPECT_THAT(out, HasSubstr("\nTransferred: 1 MB\n"));
    // Still 0 after the run although the remote kxfd printed a PID; a later test checks that it
    // stays 0 during the run as well.
    EXPECT_EQ(m->archiving_pid().load(), 0);

    const std::string kxfd = root_ / "bin/kxfd";
    // The key option is one argument: the master key and the secret key joined by a comma.
    const std::string keys = root_ / "keys/master-key," + root_ / "keys/secret-key.pem";
    const std::string snap = dir_ + "/vm-1.snap_dir";
    const auto calls = fakes_.calls();
    std::vector<Strings> argvs;
    for (const ToolCall& call : calls) {
        argvs.push_back(call.argv);
    }
    // The order is part of what is checked: connection check, directory check, mkdir of snap_dir
    // and the task directory, the scp probe, the secret copy then its chmod, the list copy, the
    // run from "/", the meta check, the copy back, then removal of the three copies and snap_dir.
    const std::vector<Strings> expected = {
        {"-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "PasswordAuthentication=no", "-o",
         "PubkeyAuthentication=yes", "-l", "root", "host7", "exit 0"},
        ssh_args("test -d '" + dir_ + "'"),
        ssh_args("mkdir -p '" + snap + "' '" + root_ / "var/tasks/" + "'"),
        {}, // scp's usage: whether it offers the SFTP protocol
        scp_args(secret(), "root@host7:" + secret()),
        ssh_args("chmod 600 '" + secret() + "'"),
        scp_args(list(dir_), "root@host7:" + list(dir_)),
        ssh_args("cd / && '" + kxfd + "' '-a' 'sha2' '-2' '-b' '16384' '-c' '" + list(dir_) + "' '-x' '" + keys +
                 "' '-z' 'None' '-M' 'ms' '-N' 'vm-1' '-T' 't1' '-s' '" + secret() + "' '-m' '" + meta(dir_) +
                 "' 2>&1"),
        ssh_args("test -f '" + meta(dir_) + "'"),
        scp_args("root@host7:" + meta(dir_), meta(dir_)),
        ssh_args("rm -- '" + list(dir_) + "' '" + secret() + "' '" + meta(dir_) + "'"),
        ssh_args("rmdir -- '" + snap + "'"),
    };
    // ASSERT, so that the indexed loop below never reads past either vector.
    ASSERT_EQ(argvs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(argvs[i], expected[i]) << i;
        // The tool is inferred from the expected argv: empty (the probe) or starting with "-s"
        // means scp, anything else means ssh. This works only while every copy uses SFTP.
        EXPECT_EQ(calls[i].tool, expected[i].empty() || expected[i][0] == "-s" ? "scp" : "ssh") << i;
    }
}

TEST_F(RemoteBackupTest, EveryFailureAfterTheFirstCopyRemovesTheCopies)
{
    // tool and match pick the failing call, status is its exit code, ok is the expected result,
    // and cleaned says whether rm and rmdir must be the last two calls.
    struct Case {
        std::string tool;
        std::string match;
        int status;
        bool ok;
        bool cleaned;
        std::string message;
    };
    // Failures up to mkdir happen before anything is copied, so no clean-up runs; from the secret
    // copy on, each failure must still end with the clean-up. Status 100 of the run and a failed
    // rmdir leave the backup successful.
    const std::vector<Case> cases = {
        {"ssh", "exit 0", 255, false, false, "the ssh unable to connect. command output: "},
        {"ssh", "test -d", 1, false, false, "does not exist on remote host: host7"},
        {"ssh", "mkdir -p", 1, false, false, ": the following command produced an error: "},
        {"scp", "task_secret_t1", 1, false, true, ": the following command produced an error: "},
        {"ssh", "chmod 600", 1, false, true, ": the following command produced an error: "},
        {"scp", ".kxfd.list", 1, false, true, ": the following command produced an error: "},
        {"ssh", "2>&1", 1, false, true, "produced an error, kxfd out: remote says no"},
        {"ssh", "2>&1", 2, false, true, "produced an error, kxfd out: remote says no"},
        {"ssh", "2>&1", 255, false, true, "produced an error, kxfd out: remote says no"},
        {"ssh", "test -f", 1, false, true, "does not exist on remote host: host7"},
        {"scp", ".meta", 1, false, true, ": the following command produced an error: "},
        // A defect of the remote archiving program is a success.
        {"ssh", "2>&1", 100, true, true, "kxfd finished with a defect flag"},
        // A failed clean-up only warns.
        {"ssh", "rmdir", 1, true, true, ": unable to cleanup remote host: host7"},
    };
    for (const Case& c : cases) {
        // Rules and journal are reset so that calls() holds only this case's calls.
        fakes_.clear_rules();
        boost::filesystem::remove(fakes_.journal());
        // The rule's output is the text that the run's error message is expected to quote.
        fakes_.rule(c.tool, c.match, c.status, "remote says no\n");
        auto m = module(dir_);
        std::string out;
        EXPECT_EQ(backup(*m, &out), c.ok) << c.match << " " << c.status;
        EXPECT_THAT(out, HasSubstr(c.message)) << c.match;
        // Only status 100 of the remote run sets the defect flag; all other cases must leave it
        // false.
        EXPECT_EQ(m->archiving_defect(), c.status == 100) << c.match;
        EXPECT_EQ(m->backup_finished(), c.ok) << c.match;
        const auto calls = fakes_.calls();
        ASSERT_FALSE(calls.empty());
        const std::string rm = "rm -- '" + list(dir_) + "' '" + secret() + "' '" + meta(dir_) + "'";
        if (c.cleaned) {
            // When cleaned, the second-to-last call removes list, secret and meta, even when the
            // meta was never made remotely, and the last call removes snap_dir.
            EXPECT_EQ(calls[calls.size() - 2].argv, ssh_args(rm)) << c.match;
            EXPECT_EQ(calls.back().argv, ssh_args("rmdir -- '" + dir_ + "/vm-1.snap_dir'")) << c.match;
        } else {
            // No scp call at all means neither the probe nor any copy ran before the failure.
            EXPECT_TRUE(fakes_.calls("scp").empty()) << c.match;
            EXPECT_THAT(out, Not(HasSubstr("Cleaning remote host"))) << c.match;
        }
    }
}

TEST_F(RemoteBackupTest, AFailedRemoteRunShowsOnlyWhatItPrinted)
{
    // The copy before the run succeeded and printed something.
    fakes_.rule("scp", ".kxfd.list", 0, "copy chatter\n");
    // The run fails with its own output. The error message must quote only that text, not what the
    // earlier copy printed.
    fakes_.rule("ssh", "2>&1", 1, "remote says no\n");
    auto m = module(dir_);
    std::string out;
    EXPECT_FALSE(backup(*m, &out));
    EXPECT_THAT(out, HasSubstr("produced an error, kxfd out: remote says no"));
    EXPECT_THAT(out, Not(HasSubstr("copy chatter")));
}

TEST_F(RemoteBackupTest, RefusedBeforeAnythingReachesTheRemoteHost)
{
    kx_test::write_file(work_ / "key", "k");
    struct Case {
        std::string name;
        Strings options;
        std::string host;
        std::string user;
        std::string message;
    };
    // clang-format off
    std::vector<Case> cases = {
        {"signed", {"--dgst"}, "host7", "root", "Digital signature is not supported for remote backup kxfd mode"},
        {"encrypted", {"-C", "aes", "-k", work_ / "key"}, "host7", "root",
         "Encrytping signature is not supported for remote backup kxfd mode"},
        {"option as host", {}, "-oProxyCommand=touch " + work_ / "pwned", "root", "is not a plain host"},
        {"user with blank", {}, "host7", "root -oX=y", "is not a plain host"},
        {"user@host", {}, "other@host7", "root", "is not a plain host"},
        {"empty user", {}, "host7", "", "is not a plain host"},
    };
    // clang-format on
    // This host by its names and addresses: the clean-up there would remove
    // the client's own files.
    std::vector<std::string> this_host = {"localhost", "LocalHost.",       "backup.localhost", "127.0.0.1", "127.7.7.7",
                                          "::1",       "::ffff:127.0.0.1", "0.0.0.0",          "::"};
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name
    // always ends in a null.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    this_host.push_back(name);
    // The same name in capitals must be recognised as this host too.
    this_host.push_back(boost::algorithm::to_upper_copy(std::string(name)));
    const std::string own = own_address();
    if (!own.empty()) {
        this_host.push_back(own);
    }
    // Each name of this host gets a case whose message quotes the host exactly as given.
    for (const std::string& host : this_host) {
        cases.push_back({"this host " + host,
                         {},
                         host,
                         "root",
                         ": the remote host \"" + host +
                             "\" is this host, whose own files the remote clean-up "
                             "would remove"});
    }
    // module() runs per case so that the files exist, and host and user are overridden after
    // parsing.
    for (const Case& c : cases) {
        auto m = module(dir_, c.options);
        m->mutable_options().remote_host = c.host;
        m->mutable_options().remote_user = c.user;
        std::string out;
        EXPECT_FALSE(backup(*m, &out)) << c.name;
        EXPECT_THAT(out, HasSubstr(c.message)) << c.name;
    }
    auto autonomous = module(dir_);
    autonomous->mutable_options().autonomous_mode = true;
    std::string out;
    EXPECT_FALSE(backup(*autonomous, &out));
    EXPECT_THAT(out, HasSubstr("Autonomous mode is not supported for remote backup kxfd mode"));
    auto no_task = module(dir_);
    // A module whose task id is emptied after parsing must be refused too.
    no_task->mutable_options().task_id.clear();
    EXPECT_FALSE(backup(*no_task, &out));
    EXPECT_THAT(out, HasSubstr(": Task ID is empty"));
    // No case reached ssh or scp, and the touch hidden in the ProxyCommand value never ran.
    EXPECT_TRUE(fakes_.calls().empty());
    EXPECT_FALSE(fs::exists(work_ / "pwned"));
}

TEST_F(RemoteBackupTest, CopiesUseTheSftpProtocolWhereScpOffersIt)
{
    // Then no remote shell reads a remote path.
    const struct {
        std::string name;
        std::string usage;
        bool sftp;
    } cases[] = {
        {"offered", kScpUsage, true},
        {"not offered", kOldScpUsage, false},
        {"no usage", "", false},
    };
    for (const auto& c : cases) {
        fakes_.clear_rules();
        boost::filesystem::remove(fakes_.journal());
        // All three usages exit with status 1, so only the printed text decides whether copies use
        // "-s"; an empty text counts as not offered.
        fakes_.bare_rule("scp", 1, c.usage);
        fakes_.rule("ssh", "2>&1", 0, "Transferred: 1 MB\n");
        auto m = module(dir_);
        ASSERT_TRUE(backup(*m)) << c.name;
        const auto scp = fakes_.calls("scp");
        // Four calls: the probe, then the secret, list and meta copies.
        ASSERT_EQ(scp.size(), 4u) << c.name;
        // scp is asked once, with no arguments, and its answer serves all three copies.
        EXPECT_TRUE(scp[0].argv.empty()) << c.name; // asked once
        for (std::size_t i = 1; i < scp.size(); ++i) {
            EXPECT_EQ(scp[i].argv[0] == "-s", c.sftp) << c.name << " " << i;
            // The timeout option is present whether or not "-s" leads the argv.
            EXPECT_THAT(scp[i].argv, testing::Contains("ConnectTimeout=5")) << c.name << " " << i;
        }
    }
}

TEST_F(RemoteBackupTest, AHostileDirectoryNameIsOneWordForTheRemoteShell)
{
    // The name holds both forms of command substitution, a semicolon, both quote kinds and a
    // trailing backslash. A shell reading it unquoted would create x1, x2 or x3, which are looked
    // for below.
    const std::string hostile = work_ / "op $(touch x1) `touch x2`; touch x3 'q' \"d\" \\";
    fakes_.rule("ssh", "2>&1", 0, "Transferred: 1 MB\n");
    kx_test::write_file(root_ / "etc/kx_test_restriction.list", "/etc/secrets\n");
    // "-j" makes the module pass a restriction list to kxfd, which must then be copied to the
    // remote host as well.
    auto m = module(hostile, {"-j"});
    m->mutable_options().restriction_list = root_ / "etc/kx_test_restriction.list";
    ASSERT_TRUE(backup(*m));
    for (const char* name : {"x1", "x2", "x3"}) {
        EXPECT_FALSE(fs::exists(work_ / name)) << name;
        EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    }
    // Each command that ssh hands over is read by the remote shell as the
    // words it was made of.
    const auto ssh = fakes_.calls("ssh");
    // Connection check, test -d, mkdir, chmod, the run, test -f, rm and rmdir; the run is index 4,
    // and rm and rmdir are 6 and 7.
    ASSERT_EQ(ssh.size(), 8u);
    EXPECT_THAT(shell_words(ssh[1].argv.back()), ElementsAre("test", "-d", hostile));
    const std::string run = ssh[4].argv.back();
    // "cd / &&" and "2>&1" are shell syntax rather than words, so only the text between them is
    // split.
    const std::string head = "cd / && ";
    const std::string tail = " 2>&1";
    ASSERT_EQ(run.compare(0, head.size(), head), 0) << run;
    ASSERT_EQ(run.compare(run.size() - tail.size(), tail.size(), tail), 0) << run;
    const Strings words = shell_words(run.substr(head.size(), run.size() - head.size() - tail.size()));
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words.front(), root_ / "bin/kxfd");
    // The last pair names the restriction list's copy inside the remote snap_dir.
    EXPECT_EQ(words[words.size() - 2], "-X");
    EXPECT_EQ(words.back(), hostile + "/vm-1.snap_dir/kx_test_restriction.list");
    EXPECT_THAT(words, testing::Contains(list(hostile)));
    EXPECT_THAT(shell_words(ssh[7].argv.back()), ElementsAre("rmdir", "--", hostile + "/vm-1.snap_dir"));
    // The restriction list travels too, and is removed with the rest.
    const auto scp = fakes_.calls("scp");
    // The probe, the secret, the list, the restriction list (index 3) and the meta copy back.
    ASSERT_EQ(scp.size(), 5u);
    EXPECT_EQ(scp[3].argv, scp_args(root_ / "etc/kx_test_restriction.list",
                                    "root@host7:" + hostile + "/vm-1.snap_dir/kx_test_restriction.list"));
    EXPECT_EQ(shell_words(ssh[6].argv.back()).back(), hostile + "/vm-1.snap_dir/kx_test_restriction.list");
}

TEST_F(RemoteBackupTest, AFailedCleanUpShowsALineBreakInAPathEscaped)
{
    // A line break followed by text that looks like a log line.
    const std::string dir = work_ / "op\nError: forged";
    fakes_.rule("ssh", "2>&1", 0, "Transferred: 1 MB\n");
    fakes_.rule("ssh", "rmdir", 1, "remote says no\n");
    auto m = module(dir);
    std::string out;
    ASSERT_TRUE(backup(*m, &out));
    EXPECT_THAT(out, HasSubstr(": unable to cleanup remote host: host7"));
    // The path never starts a line of its own.
    std::istringstream lines(out);
    // Every line holding the text must show the break as \n; shown > 0 proves that the path was
    // printed at all.
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("forged") != std::string::npos) {
            EXPECT_THAT(line, HasSubstr("op\\nError: forged")) << line;
            ++shown;
        }
    }
    EXPECT_GT(shown, 0);
}

TEST_F(RemoteBackupTest, TheRemoteProcessNumberIsNeverSignalledHere)
{
    // A process of this host with the number that the remote kxfd reports.
    const pid_t local = fork();
    ASSERT_GE(local, 0);
    if (local == 0) {
        // _exit keeps the child from running the parent's test teardown.
        pause();
        _exit(0);
    }
    const std::string printed = work_ / "printed";
    // The rule also gets the printed path and 3. The thread below waits for that path, so its
    // check falls while the remote run is still going.
    fakes_.rule("ssh", "2>&1", 0, "KXFD PID: " + std::to_string(local) + "\n", printed, 3);
    auto m = module(dir_);
    pid_t seen = -1;
    bool signalled = true;
    std::thread pauser([&] {
        // At most 200 waits of 25 ms, about 5 seconds.
        for (int i = 0; i < 200 && !fs::exists(printed); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // Extra time for the module to have read the PID line before archiving_pid is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        seen = m->archiving_pid().load();
        // Sending must report failure, because the number belongs to another host.
        signalled = m->send_signal_to_kxfd(SIGKILL);
    });
    const bool ok = backup(*m);
    pauser.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fs::exists(printed));
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(signalled);
    // WNOHANG returns 0 while the child is still alive, which shows that no signal reached it.
    EXPECT_EQ(waitpid(local, nullptr, WNOHANG), 0) << "the local process was signalled";
    // The child is killed and reaped here so that no process outlives the test.
    kill(local, SIGKILL);
    waitpid(local, nullptr, 0);
}

} // namespace

namespace {

// Runs the program as a separate process through the framework fixture, so a real SIGTERM can be
// delivered.
class RemoteTerminationTest : public kx_fw_test::FrameworkTest {};

TEST_F(RemoteTerminationTest, TerminationDuringTheRemoteRunRemovesTheCopies)
{
    FakeTools fakes;
    fakes.fake(kp::Tool::Ssh, "ssh");
    fakes.fake(kp::Tool::Scp, "scp");
    const std::string running = work_ / "running";
    // The rule's marker path tells the test when the remote run has started.
    fakes.rule("ssh", "2>&1", 0, "KXFD PID: 1\n", running, 60);
    make_task("t1");
    const std::string dir = work_ / "op";
    fs::create_directories(dir);
    kx_test::write_file(work_ / "source/disk.img", "data");
    // The environment points the program at the fakes and sets the remote host, so the program
    // itself takes the remote road.
    auto module = start({"-b", "vm", "-d", dir, "-n", "vm-1", "-m", "ms", "-T", "t1"}, "",
                        {{"KX_TEST_SSH", fakes.directory() + "/ssh"},
                         {"KX_TEST_SCP", fakes.directory() + "/scp"},
                         {"KX_TEST_REMOTE_HOST", "host7"},
                         {"KX_TEST_SOURCE", work_ / "source"}});
    ASSERT_TRUE(kx_test::eventually([&] { return fs::exists(running); }));
    kill(module->pid(), SIGTERM);
    const kx_test::Outcome outcome = module->wait();
    // 17 is the status these tests expect after a SIGTERM.
    EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
    const auto ssh = fakes.calls("ssh");
    ASSERT_GE(ssh.size(), 2u);
    const std::string secret = root_ / "var/tasks//task_secret_t1";
    // The second-to-last ssh call must be the rm, and it must name the task secret's copy.
    const std::string rm = ssh[ssh.size() - 2].argv.back();
    EXPECT_EQ(rm.rfind("rm -- ", 0), 0u) << rm;
    EXPECT_THAT(rm, HasSubstr("'" + secret + "'"));
    EXPECT_EQ(ssh.back().argv.back(), "rmdir -- '" + dir + "/vm-1.snap_dir'");
    EXPECT_TRUE(journal_has("release_resource_after_backup"));
}

} // namespace
