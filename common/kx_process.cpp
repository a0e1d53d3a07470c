#include "kx_process.h"

#include "kx_log_stream.h"
#include "kx_paths.h"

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

// Closes a popen stream that an exception leaves behind.
struct PipeCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) {
            ::pclose(f);
        }
    }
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

// Waits up to `timeout` for the process behind `pidfd` to end. Returns 1 when
// it has ended, 0 when it still runs, -1 on error (errno set).
int wait_for_exit(int pidfd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc > 0) {
            return 1;
        }
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// The termination through a process file descriptor: every signal reaches
// the process that was tested first, never a later one with the same number.
bool terminate_through_pidfd(int pid, int pidfd) {
    if (signal_pidfd(pidfd, SIGTERM) != 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        std::cerr << " Error send signal:" << ::strsignal(SIGTERM)
                  << " to process with pid:" << pid << std::endl;
        return false;
    }
    const int waited = wait_for_exit(pidfd, std::chrono::seconds(1));
    if (waited == 1) {
        report_exited(pid);
        return true;
    }
    if (waited < 0) {
        std::cerr << "Error calling kill for process with pid:" << pid << ", :"
                  << std::strerror(errno) << std::endl;
        return false;
    }
    if (signal_pidfd(pidfd, SIGKILL) != 0) {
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

// The same with plain process numbers, for kernels without process file
// descriptors: the process is tested again right before SIGKILL.
bool terminate_through_kill(int pid) {
    if (::kill(pid, SIGTERM) != 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        std::cerr << " Error send signal:" << ::strsignal(SIGTERM)
                  << " to process with pid:" << pid << std::endl;
        return false;
    }
    for (int check = 0; check < 2; ++check) {
        if (::kill(pid, 0) != 0) {
            if (errno == ESRCH) {
                report_exited(pid);
                return true;
            }
            std::cerr << "Error calling kill for process with pid:" << pid << ", :"
                      << std::strerror(errno) << std::endl;
            return false;
        }
        if (check == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (::kill(pid, SIGKILL) != 0) {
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
        std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
        if (!pipe) {
            std::cerr << "Couldn't start OS command: " << command << std::endl;
            return 1;
        }
        char buffer[1024];
        while (std::fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
            output += buffer;
        }
        const int status = ::pclose(pipe.release());
        return status / 256;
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
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        return terminate_through_kill(pid);
    }
    const bool result = terminate_through_pidfd(pid, pidfd);
    ::close(pidfd);
    return result;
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
