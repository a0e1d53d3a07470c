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
pid_t start_sleeper() {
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
pid_t start_prepared(Prepare prepare, Body body) {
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
int reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

volatile sig_atomic_t g_term_seen = 0;

// Installs the fault for this test: the test root and one fake tool.
void fake_tool(const kx_test::TempRoot& root, kp::Tool tool, const std::string& script) {
    const std::string path = root / "bin/fake-tool";
    kx_test::write_file(path, "#!/bin/sh\n" + script + "\n", 0755);
    kp::set_tool_path(tool, path);
}

} // namespace

TEST(ExecuteCommand, StatusesAndOutput) {
    const std::string long_line(3000, 'x');
    const struct {
        std::string command;
        int status;
        std::string output;
    } cases[] = {
        {"true", 0, ""},
        {"echo out; echo more", 0, "out\nmore\n"},
        {"sh -c 'echo only-err >&2'", 0, "only-err\n"},   // standard error is captured
        {"exit 3", 3, ""},
        {"kill -KILL $$", 0, ""},                        // the shell ended by a signal: 0
        {"printf " + long_line, 0, long_line},           // longer than one read piece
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

TEST(SendSignal, ZeroNegativeMissingAndLive) {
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
    EXPECT_EQ(GetCapturedStdout(),
              "sent signal 15 to the process: " + std::to_string(live) + "\n");
    EXPECT_EQ(reap(live), 1000 + SIGTERM);
}

TEST(SynchronousTerminate, MissingOrZeroProcess) {
    EXPECT_FALSE(ku::synchronous_terminate(0));
    const pid_t gone = start_sleeper();
    ::kill(gone, SIGKILL);
    reap(gone);
    CaptureStderr();
    EXPECT_FALSE(ku::synchronous_terminate(gone));
    EXPECT_EQ(GetCapturedStderr(), "Process with pid:" + std::to_string(gone) + " does not exist\n");
}

TEST(SynchronousTerminate, ProcessThatEndsOnSigtermWithoutWaitingASecond) {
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

TEST(SynchronousTerminate, SlowExitReapedWithinTheSecondIsSuccessNotSigkill) {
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

TEST(SynchronousTerminate, ProcessIgnoringSigtermIsKilledAfterOneSecond) {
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

TEST(KillChilds, TerminatesOnlyTheLeavesOfARealTree) {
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
    ASSERT_EQ(::read(fds[0], &grandchild, sizeof(grandchild)),
              static_cast<ssize_t>(sizeof(grandchild)));
    ::close(fds[0]);

    CaptureStdout();
    ku::kill_childs(child);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "PID was terminated: " + std::to_string(grandchild) + "\n");
    // The child was not signalled: it ended by itself once its child was gone.
    EXPECT_EQ(reap(child), SIGTERM);
}

// The walk reads the children from /proc: it starts no helper program whose
// (by then reused) number it would signal, and it never terminates the
// calling process itself, with or without children.
TEST(KillChilds, OwnChildrenAreEndedWithoutAHelperAndNeverTheCallerItself) {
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

TEST(GetHwPlatform, KeepsManufacturerAndProductLines) {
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

TEST(EnvironmentVariable, SetsForItsLifetimeAndRemovesOnDestruction) {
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

TEST(EnvironmentVariable, RefusedNamesThrowTheExactTexts) {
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
