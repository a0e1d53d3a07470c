#include "kx_paths.h"
#include "kx_process.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ku = kx_utils_common;
namespace kp = korvax::paths;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A child that sleeps until a signal ends it.
pid_t start_sleeper()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            ::pause();
        }
    }
    return pid;
}

// A child that runs `prepare` (it sets up its signal handling), then `body`.
// Returns once `prepare` is done: the child says so through a pipe.
template <typename Prepare, typename Body>
pid_t start_prepared(Prepare prepare, Body body)
{
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        prepare();
        const char byte = 'r';
        (void)!::write(ready[1], &byte, 1);
        ::close(ready[1]);
        body();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
}

// Exit status or terminating signal of a finished child, as one number:
// the exit status, or 1000 + the signal.
int reap(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

volatile sig_atomic_t g_term_seen = 0;

// Installs the fault for this test: the test root and one fake tool.
void fake_tool(const kx_test::TempRoot& root, kp::Tool tool, const std::string& script)
{
    const std::string path = root / "bin/fake-tool";
    kx_test::write_file(path, "#!/bin/sh\n" + script + "\n", 0755);
    kp::set_tool_path(tool, path);
}

} // namespace

TEST(ExecuteCommand, StatusesAndOutput)
{
    const std::string long_line(3000, 'x');
    const struct {
        std::string command;
        int status;
        std::string output;
    } cases[] = {
        {"true", 0, ""},
        {"echo out; echo more", 0, "out\nmore\n"},
        {"sh -c 'echo only-err >&2'", 0, "only-err\n"}, // standard error is captured
        {"exit 3", 3, ""},
        {"kill -KILL $$", 0, ""},              // the shell ended by a signal: 0
        {"printf " + long_line, 0, long_line}, // longer than one read piece
    };
    for (const auto& c : cases) {
        std::string output = "previous|";
        EXPECT_EQ(ku::execute_command(c.command, output), c.status) << c.command;
        EXPECT_EQ(output, "previous|" + c.output) << c.command;
    }
    std::string output;
    EXPECT_EQ(ku::execute_command("/nonexistent/program", output), 127);
    EXPECT_NE(output.find("not found"), std::string::npos) << output;
    // " 2>&1" applies to the last command of a pipeline: an earlier one
    // writes to this process's standard error.
    output.clear();
    CaptureStderr();
    EXPECT_EQ(ku::execute_command("echo early >&2 | echo late", output), 0);
    EXPECT_EQ(GetCapturedStderr(), "early\n");
    EXPECT_EQ(output, "late\n");
}

TEST(SendSignal, ZeroNegativeMissingAndLive)
{
    CaptureStdout();
    EXPECT_TRUE(ku::send_signal(0, SIGTERM));
    // -1 would reach every process; it is refused like a missing process.
    EXPECT_FALSE(ku::send_signal(-1, 0));
    const pid_t gone = start_sleeper();
    ::kill(gone, SIGKILL);
    reap(gone);
    EXPECT_FALSE(ku::send_signal(gone, SIGTERM));
    EXPECT_EQ(GetCapturedStdout(), "");

    const pid_t live = start_sleeper();
    CaptureStdout();
    EXPECT_TRUE(ku::send_signal(live, SIGTERM));
    EXPECT_EQ(GetCapturedStdout(), "sent signal 15 to the process: " + std::to_string(live) + "\n");
    EXPECT_EQ(reap(live), 1000 + SIGTERM);
}

TEST(SynchronousTerminate, MissingOrZeroProcess)
{
    EXPECT_FALSE(ku::synchronous_terminate(0));
    const pid_t gone = start_sleeper();
    ::kill(gone, SIGKILL);
    reap(gone);
    CaptureStderr();
    EXPECT_FALSE(ku::synchronous_terminate(gone));
    EXPECT_EQ(GetCapturedStderr(), "Process with pid:" + std::to_string(gone) + " does not exist\n");
}

TEST(SynchronousTerminate, ProcessThatEndsOnSigtermWithoutWaitingASecond)
{
    const pid_t pid = start_sleeper();
    std::thread reaper;
    int result = -1;
    reaper = std::thread([pid, &result] { result = reap(pid); });
    const auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    EXPECT_TRUE(ku::synchronous_terminate(pid));
    const std::string err = GetCapturedStderr();
    reaper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(err, "Process with pid:" + std::to_string(pid) + " exited\n");
    EXPECT_EQ(result, 1000 + SIGTERM);
}

TEST(SynchronousTerminate, SlowExitReapedWithinTheSecondIsSuccessNotSigkill)
{
    // The child handles SIGTERM by exiting 0.2 s later; its parent (a thread
    // here) reaps it at once, so its number is free before SIGKILL is due.
    const pid_t pid = start_prepared(
        [] {
            struct sigaction sa {};
            sa.sa_handler = [](int) { g_term_seen = 1; };
            ::sigaction(SIGTERM, &sa, nullptr);
        },
        [] {
            while (g_term_seen == 0) {
                ::pause();
            }
            ::usleep(200000);
            ::_exit(7);
        });
    ASSERT_GT(pid, 0);
    int result = -1;
    std::thread reaper([pid, &result] { result = reap(pid); });
    CaptureStderr();
    EXPECT_TRUE(ku::synchronous_terminate(pid));
    const std::string err = GetCapturedStderr();
    reaper.join();
    EXPECT_EQ(result, 7); // it ended by itself, SIGKILL never came
    EXPECT_EQ(err, "Process with pid:" + std::to_string(pid) + " exited\n");
}

TEST(SynchronousTerminate, ProcessIgnoringSigtermIsKilledAfterOneSecond)
{
    const pid_t pid = start_prepared([] { ::signal(SIGTERM, SIG_IGN); },
                                     [] {
                                         for (;;) {
                                             ::pause();
                                         }
                                     });
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ku::synchronous_terminate(pid));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(reap(pid), 1000 + SIGKILL);
}

TEST(KillChilds, TerminatesOnlyTheLeavesOfARealTree)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // child -> grandchild; the child waits for the grandchild and exits with
    // the number of the signal that ended it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) {
                ::pause();
            }
        }
        (void)!::write(fds[1], &grandchild, sizeof(grandchild));
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        ::_exit(WIFSIGNALED(status) ? WTERMSIG(status) : 100);
    }
    ::close(fds[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(fds[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
    ::close(fds[0]);

    CaptureStdout();
    ku::kill_childs(child);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "PID was terminated: " + std::to_string(grandchild) + "\n");
    // The child was not signalled: it ended by itself once its child was gone.
    EXPECT_EQ(reap(child), SIGTERM);
}

namespace {

// The tree of the test below, inside a private process-number namespace whose
// first process (the caller of kill_childs) sees the namespace's /proc:
//   root -> a -> a1, and root -> b.
// The walk lists a and b, then terminates a1 and waits for it. a1 answers
// SIGTERM by making b end, and, once root has reaped b, starts a process
// that gets b's number but is a1's child, not root's: the walk reaches that
// number next.
struct ReusedNumber {
    pid_t root = 0;
    pid_t a1 = 0;
    pid_t b = 0;
    pid_t impostor = 0;
};

[[noreturn]] void run_tree_with_a_reused_number(ReusedNumber& tree, const std::string& out, const std::string& err)
{
    int ready[2];  // a1 and root to the caller: set up
    int reaped[2]; // root to a1: b is gone and reaped
    if (::pipe(ready) != 0 || ::pipe(reaped) != 0) {
        ::_exit(2);
    }
    // The numbers are shared with the caller: each is written once, by the
    // parent side of its fork, or by the process itself.
    const pid_t root = ::fork();
    if (root == 0) {
        if (::fork() == 0) {     // a
            if (::fork() == 0) { // a1
                tree.a1 = ::getpid();
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                ::sigprocmask(SIG_BLOCK, &term, nullptr);
                (void)!::write(ready[1], "1", 1);
                int sig = 0;
                ::sigwait(&term, &sig);
                if (tree.b <= 1) {
                    ::_exit(2);
                }
                ::kill(tree.b, SIGKILL);
                char byte = 0;
                (void)!::read(reaped[0], &byte, 1);
                const std::string last = std::to_string(tree.b - 1);
                const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
                (void)!::write(fd, last.data(), last.size());
                ::close(fd);
                const pid_t impostor = ::fork();
                if (impostor == 0) {
                    ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
                    for (;;) {
                        ::pause();
                    }
                }
                tree.impostor = impostor;
                ::_exit(0);
            }
            for (;;) {
                ::pause();
            }
        }
        const pid_t b = ::fork();
        if (b == 0) {
            for (;;) {
                ::pause();
            }
        }
        tree.b = b;
        (void)!::write(ready[1], "r", 1);
        ::waitpid(b, nullptr, 0);
        (void)!::write(reaped[1], "b", 1);
        for (;;) {
            ::pause();
        }
    }
    tree.root = root;
    char bytes[2];
    if (root <= 1 || ::read(ready[0], bytes, 1) != 1 || ::read(ready[0], bytes + 1, 1) != 1) {
        ::_exit(2);
    }
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) != 1 || ::dup2(err_fd, 2) != 2) {
        ::_exit(2);
    }
    ku::kill_childs(tree.root);
    // The impostor, now the caller's child, still runs, unsignalled.
    int status = 0;
    ::_exit(tree.impostor == tree.b && ::waitpid(tree.impostor, &status, WNOHANG) == 0 ? 0 : 1);
}

} // namespace

TEST(KillChilds, ANumberGivenToAnotherProcessAfterTheListingIsNotSignalled)
{
    kx_test::TempDir dir;
    const std::string out = dir / "out";
    const std::string err = dir / "err";
    auto* tree = static_cast<ReusedNumber*>(
        ::mmap(nullptr, sizeof(ReusedNumber), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(tree, MAP_FAILED);
    *tree = ReusedNumber{};
    const int kNoNamespace = 77;
    const pid_t outer = ::fork();
    ASSERT_NE(outer, -1);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            ::_exit(kNoNamespace);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
                ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
                ::_exit(kNoNamespace);
            }
            run_tree_with_a_reused_number(*tree, out, err);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    const ReusedNumber seen = *tree;
    ::munmap(tree, sizeof(ReusedNumber));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "no private process-number and mount namespaces with their own /proc can be made here";
    }
    ASSERT_EQ(seen.impostor, seen.b) << "the number of b was not given again";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the process that took the number of b was signalled";
    EXPECT_EQ(kx_test::read_file(out), "PID was terminated: " + std::to_string(seen.a1) +
                                           "\nError terminate PID: " + std::to_string(seen.b) + "\n");
    EXPECT_EQ(kx_test::read_file(err), "Process with pid:" + std::to_string(seen.a1) +
                                           " exited\nProcess with pid:" + std::to_string(seen.b) +
                                           " is no longer a child of process " + std::to_string(seen.root) + "\n");
}

// The walk reads the children from /proc: it starts no helper program whose
// (by then reused) number it would signal, and it never terminates the
// calling process itself, with or without children.
TEST(KillChilds, OwnChildrenAreEndedWithoutAHelperAndNeverTheCallerItself)
{
    const int self = static_cast<int>(::getpid());
    CaptureStdout();
    CaptureStderr();
    ku::kill_childs(self);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");

    pid_t children[] = {start_sleeper(), start_sleeper()};
    std::sort(std::begin(children), std::end(children));
    CaptureStdout();
    CaptureStderr();
    ku::kill_childs(self);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "PID was terminated: " + std::to_string(children[0]) +
                                       "\nPID was terminated: " + std::to_string(children[1]) + "\n");
    EXPECT_EQ(err, "Process with pid:" + std::to_string(children[0]) +
                       " exited\nProcess with pid:" + std::to_string(children[1]) + " exited\n");
    for (pid_t child : children) {
        EXPECT_EQ(reap(child), 1000 + SIGTERM);
    }
}

TEST(GetHwPlatform, KeepsManufacturerAndProductLines)
{
    kx_test::TempRoot root;
    fake_tool(root, kp::Tool::Dmidecode,
              "printf 'System Information\\n\\tManufacturer: VMware, Inc.\\n"
              "\\tProduct Name: VMware Virtual Platform\\n\\tSerial Number: 1\\n'");
    std::string out;
    EXPECT_TRUE(ku::get_hw_platform(out));
    EXPECT_EQ(out, "\tManufacturer: VMware, Inc.\n\tProduct Name: VMware Virtual Platform\n");

    fake_tool(root, kp::Tool::Dmidecode, "echo '/dev/mem: Permission denied' >&2; exit 1");
    out.clear();
    EXPECT_FALSE(ku::get_hw_platform(out));
    kp::set_tool_path(kp::Tool::Dmidecode, "");
}

TEST(EnvironmentVariable, SetsForItsLifetimeAndRemovesOnDestruction)
{
    const std::string name = "KX_PROCESS_TEST_VAR";
    ::setenv(name.c_str(), "earlier", 1);
    {
        EnvironmentVariable var(name, "v=1 $(id)");
        EXPECT_EQ(var.getName(), name);
        EXPECT_EQ(var.getValue(), "v=1 $(id)");
        EXPECT_STREQ(::getenv(name.c_str()), "v=1 $(id)");
        var.setValue("second");
        EXPECT_EQ(EnvironmentVariable::getValue(name), "second");
        var.unset();
        EXPECT_EQ(var.getValue(), "");
        var.setValue("third");
    }
    // The earlier value is not restored: the variable is gone.
    EXPECT_EQ(::getenv(name.c_str()), nullptr);
    {
        EnvironmentVariable empty(name);
        EXPECT_NE(::getenv(name.c_str()), nullptr);
        EXPECT_EQ(empty.getValue(), "");
    }
    EXPECT_EQ(::getenv(name.c_str()), nullptr);
}

TEST(EnvironmentVariable, RefusedNamesThrowTheExactTexts)
{
    const struct {
        const char* name;
        bool set;
        const char* text;
    } cases[] = {
        {"A=B", true, "environment variable \"A=B\" set failure"},
        {"", true, "environment variable \"\" set failure"},
        {"A=B", false, "environment variable \"A=B\" unset failure"},
    };
    for (const auto& c : cases) {
        try {
            if (c.set) {
                EnvironmentVariable var(c.name, "x");
            } else {
                EnvironmentVariable::unset(c.name);
            }
            ADD_FAILURE() << "no exception for " << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}
