#include "kx_process.h"
#include "kx_run.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <linux/prctl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ku = kx_utils_common;

namespace {

// Set in a process that a test forked to play the module: a program it
// starts asks for the parent-death signal only once that process has ended.
bool module_ends_first = false;

} // namespace

// The C library's prctl, made through the system call. In a child of the
// process marked above, the request for the parent-death signal first waits
// (up to 10 s) until the child has another parent: the moment between the
// fork and that request, made long enough for the module to end in it. It
// runs between the fork and the exec, so it makes system calls only.
extern "C" int prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    unsigned long values[4];
    for (unsigned long& value : values) {
        value = va_arg(args, unsigned long);
    }
    va_end(args);
    if (module_ends_first && option == PR_SET_PDEATHSIG) {
        const long module = ::syscall(SYS_getppid);
        const struct timespec millisecond = {0, 1000000};
        for (int i = 0; i < 10000 && ::syscall(SYS_getppid) == module; ++i) {
            ::syscall(SYS_nanosleep, &millisecond, nullptr);
        }
    }
    return static_cast<int>(::syscall(SYS_prctl, option, values[0], values[1], values[2], values[3]));
}

TEST(RunProgram, MergesStandardErrorInOrderAndAppends)
{
    std::string out = "kept:";
    const int status = ku::run_program({"/bin/sh", "-c", "echo one; echo two >&2; echo three"}, out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "kept:one\ntwo\nthree\n");
}

TEST(RunProgram, StatusesAsTheShellHelperGivesThem)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
    // On a PATH, a program found but not executable is reported as such,
    // unless a later directory holds one that is.
    kx_test::write_file(dir / "denied/kxprog", "#!/bin/sh\necho denied\n", 0644);
    kx_test::write_file(dir / "found/kxprog", "#!/bin/sh\necho found\n", 0755);
    ASSERT_EQ(::mkdir((dir / "none").c_str(), 0755), 0);
    const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    const struct {
        std::vector<std::string> argv;
        int status;
        const char* output;
        std::string path = ""; // PATH for this row; empty: the test's own
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0, ""},
        {{"/bin/sh", "-c", "exit 3"}, 3, ""},
        {{"/bin/sh", "-c", "exit 255"}, 255, ""},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 0, ""}, // ended by a signal
        {{"true"}, 0, ""},                           // found through PATH
        {{"cat"}, 0, ""},                            // standard input is empty
        {{dir / "missing"}, 127, "missing: No such file or directory\n"},
        {{dir / "not-executable"}, 126, "not-executable: Permission denied\n"},
        {{"kx-no-such-program"}, 127, "kx-no-such-program: No such file or directory\n"}, // on no PATH
        {{"kxprog"}, 126, "kxprog: Permission denied\n", (dir / "denied") + ":" + (dir / "none")},
        {{"kxprog"}, 0, "found\n", (dir / "denied") + ":" + (dir / "found")},
    };
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.empty() ? path.c_str() : c.path.c_str(), 1);
        std::string out;
        EXPECT_EQ(ku::run_program(c.argv, out), c.status) << c.argv.back() << " " << c.path;
        if (c.status >= 126) {
            EXPECT_NE(out.find(c.output), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.output) << c.argv.back();
        }
    }
    ::setenv("PATH", path.c_str(), 1);
    std::string out;
    EXPECT_EQ(ku::run_program({}, out), 1);
}

TEST(RunProgram, SignalIsVisibleInTheWaitStatus)
{
    const ku::RunResult r = ku::run_program_lines({"/bin/sh", "-c", "kill -TERM $$"}, [](const std::string&) {});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGTERM);
}

TEST(RunProgram, ArgumentsReachTheProgramUninterpreted)
{
    const std::vector<std::string> values = {"$(id)",           "`id`", "it's", "a \"quoted\" word", "two\nlines", "*",
                                             "; rm -rf /tmp/x", ""};
    std::vector<std::string> argv = {"printf", "[%s]"};
    std::string expected;
    for (const std::string& v : values) {
        argv.push_back(v);
        expected += "[" + v + "]";
    }
    std::string out;
    EXPECT_EQ(ku::run_program(argv, out), 0);
    EXPECT_EQ(out, expected);
}

TEST(RunProgram, EnvironmentOnlyForTheChildAndWorkingDirectory)
{
    kx_test::TempDir dir;
    ::setenv("KX_RUN_TEST_REPLACED", "parent", 1);
    ku::RunOptions options;
    options.environment = {{"KX_RUN_TEST_SECRET", "p@ss word$(id)"}, {"KX_RUN_TEST_REPLACED", "child"}};
    options.working_directory = dir.path();
    std::string out;
    EXPECT_EQ(ku::run_program({"/bin/sh", "-c",
                               "printf '%s|%s|%s|' \"$KX_RUN_TEST_SECRET\" "
                               "\"$KX_RUN_TEST_REPLACED\" \"$(pwd -P)\"; "
                               "env | grep -c '^KX_RUN_TEST_REPLACED='"},
                              out, options),
              0);
    char resolved[4096];
    ASSERT_NE(::realpath(dir.path().c_str(), resolved), nullptr);
    EXPECT_EQ(out, "p@ss word$(id)|child|" + std::string(resolved) + "|1\n");
    // Our own environment is untouched.
    EXPECT_EQ(::getenv("KX_RUN_TEST_SECRET"), nullptr);
    EXPECT_STREQ(::getenv("KX_RUN_TEST_REPLACED"), "parent");
    ::unsetenv("KX_RUN_TEST_REPLACED");

    // A missing working directory means the program could not be started.
    options.working_directory = dir / "missing";
    out.clear();
    EXPECT_EQ(ku::run_program({"true"}, out, options), 127);
    EXPECT_NE(out.find("working directory"), std::string::npos) << out;
    // A variable name with "=" is refused before anything starts.
    options = {};
    options.environment = {{"A=B", "x"}};
    out.clear();
    EXPECT_EQ(ku::run_program({"true"}, out, options), 1);
}

TEST(RunProgramLines, SplitsAtTheChosenLineEnds)
{
    const std::string script = "printf 'a\\nb\\r\\n\\nc'";
    const struct {
        ku::LineOptions options;
        std::vector<std::string> lines;
    } cases[] = {
        {ku::LineOptions{}, {"a", "b\r", "", "c"}},
        {ku::LineOptions{"\r\n", false}, {"a", "b", "", ""}},
        {ku::LineOptions{"\r\n", true}, {"a", "b", "", "", "c"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        const ku::RunResult r = ku::run_program_lines(
            {"/bin/sh", "-c", script}, [&got](const std::string& l) { got.push_back(l); }, {}, c.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(RunProgramLines, HandlerExceptionStopsReadingAndLeavesNoChild)
{
    // A child that keeps writing, one that goes quiet, and one that ignores
    // SIGTERM: each is ended and reaped at once, not when it would finish.
    const std::vector<std::vector<std::string>> programs = {
        {"yes"},
        {"/bin/sh", "-c", "echo first; exec sleep 30"},
        {"/bin/sh", "-c", "trap '' TERM; echo first; while :; do :; done"},
    };
    for (const auto& argv : programs) {
        int calls = 0;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(ku::run_program_lines(argv,
                                           [&calls](const std::string&) {
                                               ++calls;
                                               throw std::runtime_error("stop");
                                           }),
                     std::runtime_error);
        EXPECT_EQ(calls, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << argv.back();
        // The child was waited for: no process of ours is left.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(RunProgramLines, TimeLimitEndsAChildThatRunsTooLong)
{
    // A child that goes quiet and one that ignores SIGTERM are ended once the
    // time is up, their earlier output kept; one that ends in time keeps its
    // status.
    struct Case {
        std::vector<std::string> argv;
        bool timed_out;
        int status;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"/bin/sh", "-c", "echo first; exec sleep 30"}, true, 0, {"first"}},
        {{"/bin/sh", "-c", "trap '' TERM; echo first; while :; do :; done"}, true, 0, {"first"}},
        {{"/bin/sh", "-c", "echo done; exit 3"}, false, 3, {"done"}},
    };
    ku::RunOptions options;
    options.time_limit = std::chrono::milliseconds(300);
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        const auto started = std::chrono::steady_clock::now();
        const ku::RunResult r = ku::run_program_lines(
            c.argv, [&lines](const std::string& l) { lines.push_back(l); }, options);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.argv.back();
        EXPECT_EQ(r.status, c.status) << c.argv.back();
        EXPECT_EQ(lines, c.lines) << c.argv.back();
        if (c.timed_out) {
            EXPECT_TRUE(WIFSIGNALED(r.wait_status)) << c.argv.back();
            EXPECT_GE(took, std::chrono::milliseconds(300)) << c.argv.back();
        }
        EXPECT_LT(took, std::chrono::seconds(5)) << c.argv.back();
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(ShellQuote, RoundTripThroughTheShell)
{
    EXPECT_EQ(ku::shell_quote("it's"), "'it'\\''s'");
    const std::vector<std::string> values = {"it's", "$(id)", "`id`", "a\nb", "", "'", "\\", "* ?", "x'\"'y", "$HOME"};
    for (const std::string& v : values) {
        std::string out;
        EXPECT_EQ(ku::run_program({"/bin/sh", "-c", "printf %s " + ku::shell_quote(v)}, out), 0);
        EXPECT_EQ(out, v);
    }
}

// The module blocks its termination and pause signals in every thread; a
// program it starts must not inherit that (it could not be ended), nor an
// ignored signal.
TEST(Children, StartWithAnEmptySignalMaskAndDefaultActions)
{
    const std::string report = "^Sig(Blk|Ign)";
    std::string run_out;
    std::string shell_out;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_quit {};
    struct sigaction old_hup {};
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    ::sigaction(SIGHUP, &ignore, &old_hup);
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGUSR1}) {
            sigaddset(&blocked, sig);
        }
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        ku::run_program({"grep", "-E", report, "/proc/self/status"}, run_out);
        ku::execute_command("exec grep -E '" + report + "' /proc/self/status", shell_out);
    }).join();
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    // The two real-time signals that the C library keeps for itself are
    // (32 and 33) are always ignored in a child it starts; signals 1 to 31
    // must be clean.
    const auto standard_signals = [](const std::string& out, const std::string& field) {
        const std::size_t at = out.find(field + ":\t");
        return at == std::string::npos
                   ? ~0ULL
                   : std::stoull(out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffULL;
    };
    for (const std::string& out : {run_out, shell_out}) {
        EXPECT_EQ(standard_signals(out, "SigBlk"), 0U) << out;
        EXPECT_EQ(standard_signals(out, "SigIgn"), 0U) << out;
    }
}

// A terminal sends Ctrl-C and Ctrl-Z to its whole foreground process group:
// a program that the module starts leads a group of its own, so that only
// the module gets them and its own termination ends the program in order.
TEST(Children, StartInAProcessGroupOfTheirOwn)
{
    const std::string report = "echo $$ $(cut -d' ' -f5 /proc/$$/stat)";
    std::string run_out;
    std::string shell_out;
    ku::run_program({"/bin/sh", "-c", report}, run_out);
    ku::execute_command(report, shell_out);
    for (const std::string& out : {run_out, shell_out}) {
        std::istringstream words(out);
        pid_t pid = 0;
        pid_t group = 0;
        words >> pid >> group;
        EXPECT_GT(pid, 0) << out;
        EXPECT_EQ(group, pid) << out;
        EXPECT_NE(group, ::getpgrp()) << out;
    }
}

// Once one thread has reserved the starts, the others cannot start a program
// (so none can outlive a module that is ending its children). Run in a child
// process: the reservation cannot be undone.
TEST(Children, StartsReservedToOneThreadAreRefusedToOthers)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        testing::internal::CaptureStderr();
        ku::reserve_program_starts_to_this_thread();
        std::string out;
        int own = ku::run_program({"true"}, out);
        int other = -1;
        int shell = -1;
        std::thread([&] {
            other = ku::run_program({"true"}, out);
            shell = ku::execute_command("true", out);
        }).join();
        own += ku::execute_command("true", out);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool ok = own == 0 && other == 1 && shell == 1 && out.empty() &&
                        err == "Couldn't start OS command: true: Operation canceled\n"
                               "Couldn't start OS command: true 2>&1\n";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A module ended by SIGKILL (or the out-of-memory killer) between the fork
// of a child and its request for the parent-death signal: the child would
// get no signal, and must not become the program (kxfd archiving unattended,
// or the connector making a VM snapshot that nobody deletes).
TEST(Children, NoProgramStartsOnceItsModuleHasEnded)
{
    kx_test::TempDir dir;
    const std::string mark = dir / "MARK";
    const pid_t module = ::fork();
    if (module == 0) {
        module_ends_first = true;
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::_exit(0);
        }).detach();
        std::string out;
        ku::run_program({"/bin/sh", "-c", "touch \"$0\"", mark}, out);
        ::_exit(1); // the program ended before the module did
    }
    int status = 0;
    ASSERT_EQ(::waitpid(module, &status, 0), module);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child saw its new parent at once; had it gone on, the program
    // would have made the mark by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the program ran after its module had ended";
}

TEST(CommandText, PlainWordsStayBareOthersAreQuoted)
{
    EXPECT_EQ(ku::command_text({"/sbin/lvcreate", "--size=512B", "-o", "ro,norecovery", "u@h:/a%b+c"}),
              "/sbin/lvcreate --size=512B -o ro,norecovery u@h:/a%b+c");
    EXPECT_EQ(ku::command_text({"mount", "/mnt/my disk", "", "it's", "$(id)"}),
              "mount '/mnt/my disk' '' 'it'\\''s' '$(id)'");
    // What the log shows is what a shell would run.
    const std::vector<std::string> argv = {"printf", "%s|", "a b", "", "x'y", "$HOME", "*"};
    std::string out;
    EXPECT_EQ(ku::run_program({"/bin/sh", "-c", ku::command_text(argv)}, out), 0);
    EXPECT_EQ(out, "a b||x'y|$HOME|*|");
}
