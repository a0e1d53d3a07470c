#include "kx_process.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_spawn.h"
#include "kx_unique_fd.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kx_utils_common {

namespace {

// A shell started by execute_command: its output as a stdio stream. When
// an exception leaves the reading, the stream is closed and the shell waited
// for, as pclose would.
class ShellChild {
public:
    explicit ShellChild(spawn::Child child) : pid_(child.pid) {
        stream_ = ::fdopen(child.output.get(), "r");
        if (stream_ != nullptr) {
            child.output.release();
        }
    }
    ~ShellChild() {
        if (pid_ > 0) {
            close_and_wait();
        }
    }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    FILE* stream() const { return stream_; }

    // Closes the stream and waits for the shell; its waitpid status, -1 when
    // there is none.
    int close_and_wait() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
            stream_ = nullptr;
        }
        const int status = spawn::wait_for(pid_);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
    FILE* stream_ = nullptr;
};

// Process file descriptors through the system calls themselves: the C
// library's header of this release lacks C linkage for C++.
int open_pidfd(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void report_exited(int pid) {
    std::cerr << "Process with pid:" << pid << " exited" << std::endl;
}

// One process to terminate. Where the kernel offers process file
// descriptors, every signal goes through one, so it reaches the process that
// was tested first and never a later one given the same number; otherwise
// the process is signalled by number and tested again right before SIGKILL.
class Target {
public:
    explicit Target(int pid) : pid_(pid), pidfd_(open_pidfd(pid)), open_error_(errno) {}

    // The process ended between the first test and the opening of its
    // descriptor.
    bool already_gone() const { return !pidfd_.valid() && open_error_ == ESRCH; }

    int signal(int sig) const {
        return pidfd_.valid() ? signal_pidfd(pidfd_.get(), sig) : ::kill(pid_, sig);
    }

    // Waits up to `timeout` for the process to end. Returns 1 when it has
    // ended, 0 when it still runs, -1 on error (errno set).
    int wait_for_exit(std::chrono::milliseconds timeout) const {
        return pidfd_.valid() ? poll_for_exit(timeout) : test_for_exit(timeout);
    }

private:
    int poll_for_exit(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pidfd_.get(), POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (rc >= 0) {
                return rc > 0 ? 1 : 0;
            }
            if (errno != EINTR) {
                return -1;
            }
        }
    }

    // Tests at once and, while the process is there, once more after the
    // timeout.
    int test_for_exit(std::chrono::milliseconds timeout) const {
        for (int check = 0; check < 2; ++check) {
            if (::kill(pid_, 0) != 0) {
                return errno == ESRCH ? 1 : -1;
            }
            if (check == 0) {
                std::this_thread::sleep_for(timeout);
            }
        }
        return 0;
    }

    int pid_;
    UniqueFd pidfd_;
    int open_error_;
};

// SIGTERM, up to one second for the process to end, then SIGKILL. A process
// found gone at any step (ESRCH) has ended: success.
bool terminate(int pid, const Target& target) {
    if (target.signal(SIGTERM) != 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        std::cerr << " Error send signal:" << ::strsignal(SIGTERM)
                  << " to process with pid:" << pid << std::endl;
        return false;
    }
    const int waited = target.wait_for_exit(std::chrono::seconds(1));
    if (waited == 1) {
        report_exited(pid);
        return true;
    }
    if (waited < 0) {
        std::cerr << "Error calling kill for process with pid:" << pid << ", :"
                  << std::strerror(errno) << std::endl;
        return false;
    }
    if (target.signal(SIGKILL) != 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :"
                  << std::strerror(errno) << std::endl;
        return false;
    }
    return true;
}

} // namespace

int execute_command(std::string command, std::string& output) {
    try {
        command += " 2>&1";
        // As popen runs it: "/bin/sh -c", standard output to the pipe,
        // standard input and standard error this process's own.
        spawn::Request request;
        request.argv = {"/bin/sh", "-c", command};
        request.merge_standard_error = false;
        spawn::Child started = spawn::start(request);
        if (started.pid < 0) {
            std::cerr << "Couldn't start OS command: " << command << std::endl;
            return 1;
        }
        ShellChild shell(std::move(started));
        if (shell.stream() != nullptr) {
            char buffer[1024];
            while (std::fgets(buffer, sizeof(buffer), shell.stream()) != nullptr) {
                output += buffer;
            }
        }
        return shell.close_and_wait() / 256;
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::execute_command: error: " << e.what() << std::endl;
        return -1;
    }
}

bool send_signal(int pid, int signal) {
    if (pid == 0) {
        return true;
    }
    // A negative number names a process group, -1 every process: never that.
    if (pid < 0 || ::kill(pid, 0) != 0) {
        return false;
    }
    if (::kill(pid, signal) == 0) {
        std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
        return true;
    }
    std::cout << "No permissions to send signal " << signal << " the process: " << pid
              << std::endl;
    return false;
}

bool synchronous_terminate(const int& pid) {
    if (pid == 0) {
        return false;
    }
    if (pid < 0 || ::kill(pid, 0) != 0) {
        std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
        return false;
    }
    const Target target(pid);
    if (target.already_gone()) {
        report_exited(pid);
        return true;
    }
    return terminate(pid, target);
}

void kill_childs(int pid) {
    try {
        std::string output;
        const std::string command =
            korvax::paths::tool(korvax::paths::Tool::Ps) + " -eo pid -h --ppid=" + std::to_string(pid);
        const int status = execute_command(command, output);
        // 126 and 127: the shell could not run ps; -1: the command failed
        // here. Nothing is known about the children then, and taking the
        // process for a leaf would terminate it (the module itself, when the
        // termination handler asks): stop the walk instead.
        if (status == 126 || status == 127 || status < 0) {
            boost::trim_all(output);
            throw std::runtime_error("cannot list the children of process " +
                                     std::to_string(pid) + ": " + output);
        }
        if (status == 0) {
            std::vector<std::string> pieces;
            boost::split(pieces, output, boost::is_any_of("\n"));
            for (std::string& piece : pieces) {
                boost::trim_all(piece);
                if (piece.empty()) {
                    continue;
                }
                kill_childs(std::stoi(piece));
            }
            return;
        }
        if (synchronous_terminate(pid)) {
            std::cout << "PID was terminated: " << pid << std::endl;
        } else {
            std::cout << "Error terminate PID: " << pid << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::kill_childs: error: " << e.what() << std::endl;
    }
}

bool get_hw_platform(std::string& output) {
    const std::string command = korvax::paths::tool(korvax::paths::Tool::Dmidecode) +
                                " -t system|grep 'Manufacturer\\|Product'";
    if (execute_command(command, output) == 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << "bool kx_utils_common::get_hw_platform(std::string&)"
                                 << ": the following command produced an error: " << command
                                 << "\n";
    KxLogStream(KxLogLvl::Error) << "command output: " << output << std::endl;
    return false;
}

} // namespace kx_utils_common

namespace {
namespace kx_details_linux {

std::string get_env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

bool set_env_var(const std::string& name, const std::string& value, bool overwrite) {
    return ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) == 0;
}

bool unset_env_var(const std::string& name) {
    return ::unsetenv(name.c_str()) == 0;
}

} // namespace kx_details_linux
} // namespace

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value)
    : name_(name) {
    setValue(value);
}

EnvironmentVariable::EnvironmentVariable(const std::string& name)
    : EnvironmentVariable(name, std::string()) {}

EnvironmentVariable::~EnvironmentVariable() {
    try {
        unset();
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << e.what() << std::endl;
    }
}

std::string EnvironmentVariable::getName() const { return name_; }

std::string EnvironmentVariable::getValue() const { return getValue(name_); }

void EnvironmentVariable::setValue(const std::string& value) { setValue(name_, value); }

void EnvironmentVariable::unset() { unset(name_); }

std::string EnvironmentVariable::getValue(const std::string& name) {
    return kx_details_linux::get_env_var(name);
}

void EnvironmentVariable::setValue(const std::string& name, const std::string& value) {
    if (!kx_details_linux::set_env_var(name, value, true)) {
        throw std::runtime_error("environment variable \"" + name + "\" set failure");
    }
}

void EnvironmentVariable::unset(const std::string& name) {
    if (!kx_details_linux::unset_env_var(name)) {
        throw std::runtime_error("environment variable \"" + name + "\" unset failure");
    }
}
