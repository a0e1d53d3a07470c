// The disk library session against the stand-in library and its journal.
#include "vddk_fixture.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "standins.h"
#include "vmware_disk.h"
#include "vmware_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kx_vddk_test::VddkTest;

const std::string kInit =
    "static bool VmWareDiskLib::init(const string&, const string&, const string&, const string&, const string&, "
    "const uint32&, const uint32&, const string&, bool, bool)";
const std::string kConnect = "static bool VmWareDiskLib::connect(const string&, bool)";
const std::string kDeinit = "static bool VmWareDiskLib::deinit()";
const std::string kDisk = "VmWareDisk::VmWareDisk(VixDiskLibConnection, const string&, uint32, const string&)";

std::string host_name()
{
    // The buffer is one byte longer than the length passed to gethostname and starts zeroed, so
    // its last byte stays zero and the string ends even if a 64-character name fills the rest.
    char host[65] = {};
    ::gethostname(host, 64);
    return host;
}

// Adds nothing to VddkTest; it only gives the session tests their own name.
class VmWareDiskSession : public VddkTest {};

// Runs one whole session (init, connect, a disk with no connection, deinit) and then compares the
// complete journal with the order of library calls it must produce.
TEST_F(VmWareDiskSession, AWholeSessionCallsTheLibraryInItsOrderWithTheRecordFilled)
{
    // 64 sectors of 512 bytes each, 32768 bytes in all.
    make_disk("web/web.vmdk", 64 * 512);
    // FuncDetail is needed for the per-call trace that is checked as "VixDiskLib_Exit -> done"
    // further down.
    KxLogStream::global_log_level_ = KxLogLvl::InfoMask | KxLogLvl::FuncDetail;
    ASSERT_TRUE(init("a full_backup_vm-42"));
    ASSERT_TRUE(VmWareDiskLib::connect("", true));
    {
        // The null connection means the constructor returns before it calls the library, so the
        // journal has no VixDiskLib_Open line and Disconnect reports open_disks=0.
        VmWareDisk disk(nullptr, "[datastore1] web/web.vmdk", 0, "2000");
        EXPECT_FALSE(disk.is_valid()); // no connection given: the library is not called
    }
    // The identity is the host name, then "_", then the id given to init; the long host name test
    // checks the same form.
    const std::string identity = host_name() + "_a full_backup_vm-42";
    const std::string libdir = korvax::paths::vmware_lib_dir();
    // deinit runs before the journal is read, so the EndAccess, Disconnect, FreeConnectParams and
    // Exit lines are in it.
    EXPECT_TRUE(VmWareDiskLib::deinit());
    // Cleanup comes before PrepareForAccess, and EndAccess before Disconnect; connection=1 is the
    // connection that Disconnect later closes.
    const std::vector<std::string> expected = {
        "VixDiskLib_AllocateConnectParams -> ok",
        "VixDiskLib_InitEx major=7 minor=0 libDir=\"" + libdir + "\" configFile=\"\" -> 0",
        "VixDiskLib_Cleanup -> 0",
        "VixDiskLib_PrepareForAccess vmxSpec=\"moref=vm-42\" identity=\"" + identity + "\" -> 0",
        // The password holds ":" and was accepted: the login was split at its
        // first ":" only.
        std::string("VixDiskLib_ConnectEx vmxSpec=\"moref=vm-42\" server=\"vc.test\" thumbprint=\"") +
            kx_vddk_test::kThumb +
            "\" credType=1 user=\"administrator@vsphere.local\" port=0 nfcHostPort=0 readOnly=1 snapshotRef=null "
            "transportModes=null connection=1 -> 0",
        "VixDiskLib_EndAccess vmxSpec=\"moref=vm-42\" identity=\"" + identity + "\" -> 0",
        "VixDiskLib_Disconnect connection=1 open_disks=0 -> 0",
        "VixDiskLib_FreeConnectParams -> void",
        "VixDiskLib_Exit -> void",
    };
    EXPECT_EQ(journal(), expected);
    // Both counts are 0 because nothing was left from an earlier session to clean up.
    EXPECT_TRUE(logged("Info", ": VMware disk library: number of VMs cleaned up: 0, Remaining: 0"));
    // The disk's failure is logged as an Error even though the session itself succeeds.
    EXPECT_TRUE(logged("Error", kDisk + ": error opening disk: '[datastore1] web/web.vmdk', error: the disk library "
                                        "is not connected"));
    // The password must never be written to the log, in any message.
    EXPECT_EQ(log().find("pa:ss:word"), std::string::npos);
    // The library's log callback reaches the log; the doorway traces every
    // call at FuncDetail.
    EXPECT_TRUE(logged("Info", ": VixDiskLib: stand-in disk library initialised from " +
                                   kx_test::vddk_config_file(root_.path()) + "\n"));
    EXPECT_TRUE(logged("FuncDetail", "VixDiskLib_Exit -> done"));

    // The session is over: another one may start.
    ASSERT_TRUE(init("restore_7"));
    EXPECT_TRUE(VmWareDiskLib::deinit());
}

// Runs a session in a child process whose host name is 64 characters, and checks that the access
// identity carries the whole name.
TEST_F(VmWareDiskSession, AHostNameOfTheLongestLengthIsTheWholeFirstPartOfTheIdentity)
{
    // 64 characters, the longest host name Linux allows, set in a private
    // UTS namespace of a child process that runs the session.
    std::string name;
    // Builds "abc…xyz" repeated until the name is 64 characters long.
    for (int i = 0; name.size() < 64; ++i) {
        name += static_cast<char>('a' + i % 26);
    }
    // Makes the last character unlike the rest, so an identity cut one character short would be
    // missing the "Z".
    name.back() = 'Z';
    // Any exit code the session itself cannot produce would do here; the session only exits with 0
    // or 1.
    const int kNoNamespace = 77;
    // After the fork, unshare and sethostname change only the child, so the host name of the test
    // process is left alone.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Without the privilege to make a namespace, the child reports kNoNamespace, and the
        // parent skips the test instead of failing it.
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
            ::_exit(kNoNamespace);
        }
        // The child exits 0 only if both init and deinit return true; _exit leaves the process
        // without running its exit handlers.
        const bool done = init("restore_7") && VmWareDiskLib::deinit();
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to compare, so this must hold before
    // WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "no private UTS namespace can be made here (unshare(CLONE_NEWUTS) needs CAP_SYS_ADMIN)";
    }
    // On a failure the log is printed, since the child's own output is gone.
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    const std::string identity = "identity=\"" + name + "_restore_7\" -> 0";
    std::vector<std::string> access;
    // Keeps only the PrepareForAccess and EndAccess lines, which are the two calls that carry the
    // identity.
    for (const std::string& line : journal()) {
        if (line.find("Access ") != std::string::npos) {
            access.push_back(line);
        }
    }
    EXPECT_EQ(access, (std::vector<std::string>{
                          "VixDiskLib_PrepareForAccess vmxSpec=\"moref=vm-42\" " + identity,
                          "VixDiskLib_EndAccess vmxSpec=\"moref=vm-42\" " + identity,
                      }));
}

// A second init while a session is open must not touch the library or change the session; connect
// then still uses the first session.
TEST_F(VmWareDiskSession, ASecondInitIsRefusedAndLeavesTheSessionAsItWas)
{
    ASSERT_TRUE(init());
    // A snapshot of the journal: the refused init must add no line to it.
    const auto before = journal();
    EXPECT_FALSE(init("other"));
    EXPECT_EQ(journal(), before);
    EXPECT_TRUE(logged("Warning", kInit + ": VmWare disk library has been opened already"));
    EXPECT_TRUE(VmWareDiskLib::connect("nbd", false));
    // The transport passed to connect shows up in ConnectEx, where the test above, which passes
    // "", gets transportModes=null.
    EXPECT_THAT(journal().back(), ::testing::HasSubstr("transportModes=\"nbd\" connection=1 -> 0"));

    // A failed initialisation keeps its record until deinit, which still ends
    // the access once; only then may a new session start.
    VmWareDiskLib::deinit();
    setting("fail=VixDiskLib_InitEx:2");
    EXPECT_FALSE(init());
    EXPECT_TRUE(logged("Error", kInit + ": unable to initialize VmWare disk library, error: Unknown error"));
    // The record of the failed init is still there, so this init is refused as well.
    EXPECT_FALSE(init());
    EXPECT_FALSE(VmWareDiskLib::connect("", true));
    EXPECT_TRUE(logged("Error", kConnect + ": VmWare disk library has not been initialized, call init first"));
    // Everything after this size is what deinit adds.
    const auto at_deinit = journal().size();
    EXPECT_TRUE(VmWareDiskLib::deinit());
    const auto lines = journal();
    // Exactly two lines follow: EndAccess, which fails because the library was never initialised,
    // and FreeConnectParams; there is no Disconnect and no Exit.
    ASSERT_EQ(lines.size(), at_deinit + 2);
    EXPECT_EQ(lines[at_deinit].rfind("VixDiskLib_EndAccess ", 0), 0u);
    EXPECT_EQ(lines[at_deinit + 1], "VixDiskLib_FreeConnectParams -> void");
    EXPECT_TRUE(logged("Error", kDeinit + ": error ending VmWare disk library access: The disk library has not been "
                                          "initialized"));
    // Once deinit has cleared the record, a new init succeeds.
    EXPECT_TRUE(init());
}

// Table-driven test: each case sets the library's configuration, runs init and deinit, and counts
// the PrepareForAccess and EndAccess lines in the journal.
TEST_F(VmWareDiskSession, PrepareForAccessOutcomes)
{
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        bool ignore_access_errors;
        bool disable_access_calls;
        bool result;
        // For example, prepare_fail=3 gives 4 calls (three failures, then the grant); a grant that
        // never comes stops after 299 attempts.
        std::size_t prepare_calls;
        std::size_t end_access_calls;
        std::vector<std::pair<std::string, std::string>> messages;
    };
    const std::string waiting = "Waiting for prepare for access...";
    // clang-format off
    const std::vector<Case> cases = {
        {"granted at once", {}, false, false, true, 1, 1, {}},
        {"already granted counts as success",
         {"prepare_already_granted=1"}, false, false, true, 1, 1,
         {{"Info", "VmWare disk library access already granted, status: Access to the virtual machine has already "
                   "been granted"}}},
        {"three failures, then granted",
         {"prepare_fail=3"}, false, false, true, 4, 1,
         {{"Warning", ": unable to prepare VmWare disk library for access, error: Unknown error"},
          {"Info", waiting}}},
        {"never granted",
         {"prepare_fail=1000"}, false, false, false, 299, 1,
         {{"Error", kInit + ": failed to prepare VMware disk library for access, timeout"}}},
        {"never granted, ignored",
         {"prepare_fail=1000"}, true, false, true, 299, 1,
         {{"Warning", ": VixDiskLib_PrepareForAccess error ignored due to ignore_access_errors configuration "
                      "parameter set to TRUE"}}},
        {"access calls disabled",
         {"prepare_fail=1000"}, false, true, true, 0, 0,
         {{"Warning", ": VixDiskLib_PrepareForAccess call disabled due to disable_access_calls configuration "
                      "parameter set to TRUE"},
          {"Warning", ": VixDiskLib_EndAccess call disabled due to disable_access_calls configuration parameter set "
                      "to TRUE"}}},
    };
    // clang-format on
    const std::string conf = kx_test::vddk_config_file(root_.path());
    // The plain configuration is read once and written back for each case, so the settings of one
    // case do not carry into the next.
    const std::string plain = kx_test::read_file(conf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kx_test::write_file(conf, plain);
        for (const auto& s : c.settings) {
            setting(s);
        }
        // The journal and the log are removed so that the counts and messages belong to this case
        // alone.
        std::remove(kx_test::vddk_journal_file(root_.path()).c_str());
        std::remove(log_file_.c_str());
        EXPECT_EQ(init("id", c.ignore_access_errors, c.disable_access_calls), c.result);
        // Without this deinit, the next case's init would be refused as a second init.
        VmWareDiskLib::deinit();
        std::size_t prepares = 0, ends = 0;
        for (const auto& line : journal()) {
            prepares += line.rfind("VixDiskLib_PrepareForAccess ", 0) == 0;
            ends += line.rfind("VixDiskLib_EndAccess ", 0) == 0;
        }
        EXPECT_EQ(prepares, c.prepare_calls);
        EXPECT_EQ(ends, c.end_access_calls);
        for (const auto& [level, text] : c.messages) {
            EXPECT_TRUE(logged(level, text)) << level << ": " << text << "\n" << log();
        }
        if (c.prepare_calls > 1) {
            // One "Waiting" is logged per failed attempt. For "three failures, then granted", 4
            // calls and a result of true give 3; a grant that never comes, whether ignored or not,
            // gives 299 for 299 calls.
            EXPECT_EQ(count_logged(waiting), c.prepare_calls - (c.result && !c.ignore_access_errors ? 1 : 0));
        }
    }
}

// The termination is one-way for the process: these cases run in a child
// process each, which reports what init and the termination returned in its
// exit status.
int outcome(bool initialised, bool termination_ended)
{
    // Packs both results into the exit status: bit 1 for init, bit 2 for the termination.
    // outcome(false, true) is 2, and outcome(false, false) is 0.
    return (initialised ? 1 : 0) | (termination_ended ? 2 : 0);
}

// A termination that starts while init is still trying to get access must leave every access it
// announced ended, and init must return false without logging a timeout.
TEST_F(VmWareDiskSession, ATerminationDuringPrepareForAccessLeavesNoAccessAnnounced)
{
    struct Case {
        const char* name;
        std::string setting;
        // The termination begins once this is in the log or the journal.
        std::string begun_at;
        // For "repeated attempts", 1000 ms is long enough to catch a pause between two attempts;
        // for the slow attempt, 200 ms is shorter than its 1500 ms delay, so the wait ends first.
        std::chrono::milliseconds limit; // of the termination's wait
        bool termination_ended;          // within its limit
    };
    const std::vector<Case> cases = {
        // Attempts for two seconds, then granted: the termination ends the
        // session in a pause between two of them.
        {"repeated attempts", "prepare_fail=100", "VixDiskLib_PrepareForAccess ", std::chrono::milliseconds(1000),
         true},
        // An attempt outlasts the termination's wait and is granted then:
        // init ends the access itself.
        {"an attempt that outlasts the termination", "delay=VixDiskLib_PrepareForAccess:1500",
         "number of VMs cleaned up", std::chrono::milliseconds(200), false},
    };
    const std::string conf = kx_test::vddk_config_file(root_.path());
    const std::string plain = kx_test::read_file(conf);
    const std::string journal_file = kx_test::vddk_journal_file(root_.path());
    // With a pause of 20 ms, prepare_fail=100 takes about 100 × 20 ms = 2 s of attempts, which is
    // the "two seconds" above.
    VmWareDiskLib::Waits waits;
    waits.pause = std::chrono::milliseconds(20);
    VmWareDiskLib::set_waits(waits);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kx_test::write_file(conf, plain);
        setting(c.setting);
        std::remove(journal_file.c_str());
        std::remove(log_file_.c_str());
        // Each case runs in a child process, because after the termination nothing more can start
        // in that process.
        EXPECT_EXIT(
            {
                bool initialised = true;
                std::thread operation([&] { initialised = init(); });
                for (int i = 0; i < 2000; ++i) {
                    // Polls the log and the journal every millisecond, for about two seconds at
                    // most, until the point where the case's termination is to begin shows up.
                    if ((log() + kx_test::read_quietly(journal_file)).find(c.begun_at) != std::string::npos) {
                        break;
                    }
                    usleep(1000);
                }
                const bool ended = VmWareDiskLib::end_session_on_termination(c.limit);
                operation.join();
                std::exit(outcome(initialised, ended));
            },
            ::testing::ExitedWithCode(outcome(false, c.termination_ended)), "");
        // Every access announced was ended, after it.
        int announced = 0;
        // Only calls that succeeded (" -> 0") announce or end an access.
        for (const auto& line : journal()) {
            if (line.find(" -> 0") == std::string::npos) {
                continue;
            }
            // Adds one for each access announced and takes one away for each access ended.
            announced += line.rfind("VixDiskLib_PrepareForAccess ", 0) == 0;
            announced -= line.rfind("VixDiskLib_EndAccess ", 0) == 0;
            // A negative count would mean an access was ended before it was announced.
            EXPECT_GE(announced, 0) << line;
        }
        // Zero at the end means each announced access was ended once.
        EXPECT_EQ(announced, 0) << ::testing::PrintToString(journal());
        EXPECT_TRUE(logged("Info", kInit + ": the module is being terminated")) << log();
        // Being stopped by the termination is not logged as a failure to prepare.
        EXPECT_EQ(count_logged("failed to prepare VMware disk library for access"), 0u);
    }
}

// After the termination has ended a session, both connect and a new init return false; this is
// logged at Info, never as an Error, and ConnectEx is never called.
TEST_F(VmWareDiskSession, OnceTheTerminationEndedTheSessionNothingStartsAndNothingIsAnError)
{
    EXPECT_EXIT(
        {
            const bool started = init();
            const bool ended = VmWareDiskLib::end_session_on_termination(std::chrono::seconds(5));
            const bool connected = VmWareDiskLib::connect("", true);
            const bool restarted = init();
            std::exit(started && ended && !connected && !restarted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The refusal is logged at Info because the termination is expected and is not a fault.
    EXPECT_TRUE(logged("Info", kConnect + ": the disk library session is ended by the termination of the module"))
        << log();
    EXPECT_TRUE(logged("Info", kInit + ": the module is being terminated"));
    // No line in the whole log may contain "Error".
    EXPECT_EQ(log().find("Error"), std::string::npos) << log();
    const auto lines = journal();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("VixDiskLib_ConnectEx ", 0) == 0; }),
              0);
}

// The script written as dmidecode prints two lines; the connection error carries them with each
// newline written as "\n", so the whole message stays on one log line.
TEST_F(VmWareDiskSession, AFailedConnectionNamesTheTransportsAndThePlatform)
{
    // What the tool prints is shown escaped: its lines stay on the Error's.
    const std::string fake = root_ / "bin/dmidecode";
    kx_test::write_file(fake, "#!/bin/sh\necho 'Manufacturer: VMware, Inc.'\necho 'Product Name: VMware7,1'\n", 0755);
    korvax::paths::set_tool_path(korvax::paths::Tool::Dmidecode, fake);
    // Here the third argument, disable_access_calls, is true, and the login is passed through
    // base64_login.
    ASSERT_TRUE(init("id", false, true, base64_login(kx_vddk_test::kUser, "pa")));
    EXPECT_FALSE(VmWareDiskLib::connect("nbdssl:nbd", true));
    EXPECT_TRUE(logged("Error", kConnect + ": failed connecting VmWare disk library, error: Unknown error, "
                                           "transport:nbdssl:nbd, platform:Manufacturer: VMware, Inc.\\n"
                                           "Product Name: VMware7,1\\n"))
        << log();
    // Nothing is connected, so a later connection may still be tried.
    EXPECT_FALSE(VmWareDiskLib::connect("nbd", true));
    EXPECT_EQ(log().find("connection object is not empty"), std::string::npos);
    // The tool path is global, so it is reset to leave later tests with the default.
    korvax::paths::set_tool_path(korvax::paths::Tool::Dmidecode, "");
}

// Once open_session has connected, a second connect is refused instead of replacing the
// connection.
TEST_F(VmWareDiskSession, ASecondConnectionIsRefused)
{
    open_session();
    EXPECT_FALSE(VmWareDiskLib::connect("", true));
    EXPECT_TRUE(logged("Error", kConnect + ": VmWare disk library connection object is not empty"));
}

// With no session, deinit returns true, calls nothing in the library and writes nothing to the
// log, even when it is called twice.
TEST_F(VmWareDiskSession, DeinitWithoutASessionDoesNothing)
{
    EXPECT_TRUE(VmWareDiskLib::deinit());
    EXPECT_TRUE(VmWareDiskLib::deinit());
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(log(), "");
}

// The login is split at its first ":" only: the text before it is the user, and everything after
// it is the password.
TEST_F(VmWareDiskSession, LoginsAreSplitAtTheirFirstColon)
{
    struct Case {
        std::string login, user, password;
    };
    // "user:pa:ss" keeps "pa:ss" as the password; with no ":" at all, the whole login is the user
    // and the password is empty.
    for (const Case& c : {Case{"user:pa:ss", "user", "pa:ss"}, Case{"user", "user", ""}, Case{"user:", "user", ""},
                          Case{":pw", "", "pw"}, Case{"", "", ""}}) {
        // The outputs start as "x" and "y", so a case in which get_login_password left them
        // untouched would fail.
        std::string user = "x", password = "y";
        get_login_password(c.login, user, password);
        EXPECT_EQ(user, c.user) << c.login;
        EXPECT_EQ(password, c.password) << c.login;
    }
}

// Builds a real va_list from the arguments, which is what the library hands to its log callbacks.
void call_with(void (*callback)(const char*, va_list), const char* format, ...)
{
    va_list args;
    va_start(args, format);
    callback(format, args);
    va_end(args);
}

TEST_F(VmWareDiskSession, TheLibraryCallbacksLogItsFormattedTexts)
{
    // 5000 characters: a long text must reach the log whole, not cut short.
    const std::string long_text(5000, 'x');
    call_with(log_func, "read %d sectors of %s\n", 8, long_text.c_str());
    call_with(warn_func, "slow %s", "host");
    EXPECT_TRUE(logged("Info", ": VixDiskLib: read 8 sectors of " + long_text + "\n"));
    EXPECT_TRUE(logged("Warning", ": VixDiskLib: slow host"));
}

// A library panic must end the process with status 10 at once: the atexit handler never runs, so
// its text never reaches stderr.
TEST_F(VmWareDiskSession, APanicOfTheLibraryEndsTheProcessWithStatus10AtOnce)
{
    setting("panic=VixDiskLib_Cleanup:1");
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
            init();
            std::exit(0);
        },
        ::testing::ExitedWithCode(10), ::testing::Not(::testing::HasSubstr("exit handlers ran")));
    // The panic's text is logged before the process ends.
    EXPECT_TRUE(logged("Error", ": VixDiskLib: stand-in panic in VixDiskLib_Cleanup")) << log();
}

} // namespace
