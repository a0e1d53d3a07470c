#include "kx_process.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_spawn.h"
#include "kx_unique_fd.h"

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

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kx_utils_common {

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kHwPlatformSignature = "bool kx_utils_common::get_hw_platform(std::string&)";

// A shell started by execute_command: its output as a stdio stream. When
// an exception leaves the reading, the stream is closed and the shell waited
// for, as pclose would.
class ShellChild {
public:
    explicit ShellChild(spawn::Child child) : pid_(child.pid)
    {
        stream_ = ::fdopen(child.output.get(), "r");
        if (stream_ != nullptr) {
            child.output.release();
        }
    }
    ~ShellChild()
    {
        if (pid_ > 0) {
            close_and_wait();
        }
    }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    FILE* stream() const { return stream_; }

    // Closes the stream and waits for the shell; its waitpid status, -1 when
    // there is none.
    int close_and_wait()
    {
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
int open_pidfd(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void report_exited(int pid)
{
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

    int signal(int sig) const { return pidfd_.valid() ? signal_pidfd(pidfd_.get(), sig) : ::kill(pid_, sig); }

    // Whether the process has ended (a process not yet waited for counts as
    // ended). With a descriptor this is the process it was opened on, even
    // when its number has been given to another since.
    bool has_ended() const
    {
        return pidfd_.valid() ? poll_for_exit(std::chrono::milliseconds(0)) == 1
                              : ::kill(pid_, 0) != 0 && errno == ESRCH;
    }

    // Waits up to `timeout` for the process to end. Returns 1 when it has
    // ended, 0 when it still runs, -1 on error (errno set).
    int wait_for_exit(std::chrono::milliseconds timeout) const
    {
        return pidfd_.valid() ? poll_for_exit(timeout) : test_for_exit(timeout);
    }

private:
    int poll_for_exit(std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    int test_for_exit(std::chrono::milliseconds timeout) const
    {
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
bool terminate(int pid, const Target& target)
{
    if (target.signal(SIGTERM) != 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        std::cerr << " Error send signal:" << ::strsignal(SIGTERM) << " to process with pid:" << pid << std::endl;
        return false;
    }
    const int waited = target.wait_for_exit(std::chrono::seconds(1));
    if (waited == 1) {
        report_exited(pid);
        return true;
    }
    if (waited < 0) {
        std::cerr << "Error calling kill for process with pid:" << pid << ", :" << std::strerror(errno) << std::endl;
        return false;
    }
    if (target.signal(SIGKILL) != 0) {
        if (errno == ESRCH) {
            report_exited(pid);
            return true;
        }
        std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :" << std::strerror(errno)
                  << std::endl;
        return false;
    }
    return true;
}

// synchronous_terminate; with a `parent` other than 0, only while the
// process is still a child of that process: a number read from a listing
// may have been given to another process since.
bool terminate_process(int pid, int parent)
{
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
    if (parent != 0) {
        const bool child = parent_process(pid) == parent;
        // Still running after the parent was read: the number was this
        // process's all along.
        if (target.has_ended()) {
            report_exited(pid);
            return true;
        }
        if (!child) {
            std::cerr << "Process with pid:" << pid << " is no longer a child of process " << parent << std::endl;
            return false;
        }
    }
    return terminate(pid, target);
}

// The processes whose parent is `pid`, in ascending order, read from /proc
// without starting a program.
std::vector<int> children_of(int pid)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) {
        throw std::runtime_error("cannot list the children of process " + std::to_string(pid) + ": " +
                                 std::strerror(errno));
    }
    std::vector<int> children;
    while (const dirent* entry = ::readdir(proc.get())) {
        const char* name = entry->d_name;
        int number = 0;
        bool numeric = *name != '\0';
        for (const char* p = name; *p != '\0' && numeric; ++p) {
            numeric = *p >= '0' && *p <= '9' && number < 100000000;
            number = number * 10 + (*p - '0');
        }
        if (numeric && number != pid && parent_process(number) == pid) {
            children.push_back(number);
        }
    }
    std::sort(children.begin(), children.end());
    return children;
}

// kill_childs below `pid`, whose parent is `parent` (0: not checked). The
// calling process itself is never terminated.
void walk_and_terminate(int pid, int parent)
{
    const std::vector<int> children = children_of(pid);
    if (!children.empty()) {
        for (int child : children) {
            walk_and_terminate(child, pid);
        }
        return;
    }
    if (pid == static_cast<int>(::getpid())) {
        return;
    }
    if (terminate_process(pid, parent)) {
        std::cout << "PID was terminated: " << pid << std::endl;
    } else {
        std::cout << "Error terminate PID: " << pid << std::endl;
    }
}

} // namespace

int parent_process(int pid)
{
    char path[32];
    // "/proc/<pid>/stat", composed without the C library's formatting.
    char digits[16];
    int n = 0;
    for (int rest = pid; rest > 0 && n < 15; rest /= 10) {
        digits[n++] = static_cast<char>('0' + rest % 10);
    }
    if (n == 0) {
        return -1;
    }
    std::size_t len = 0;
    for (const char* p = "/proc/"; *p != '\0'; ++p) {
        path[len++] = *p;
    }
    while (n > 0) {
        path[len++] = digits[--n];
    }
    for (const char* p = "/stat"; *p != '\0'; ++p) {
        path[len++] = *p;
    }
    path[len] = '\0';

    // A raw descriptor, closed by hand on every path: this function is
    // called from signal handlers, so it keeps to async-signal-safe system
    // calls and to code whose every step shows here.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) {
        return -1;
    }
    buffer[got] = '\0';
    // "<pid> (<name>) <state> <ppid> ...": the name may hold ")" itself.
    const char* close_paren = nullptr;
    for (const char* p = buffer; *p != '\0'; ++p) {
        if (*p == ')') {
            close_paren = p;
        }
    }
    if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') {
        return -1;
    }
    int parent = 0;
    for (const char* p = close_paren + 4; *p >= '0' && *p <= '9'; ++p) {
        parent = parent * 10 + (*p - '0');
    }
    return parent;
}

int execute_command(std::string command, std::string& output)
{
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
        std::cerr << "kx_utils_common::execute_command: error: " << korvax::escaped_for_log(e.what()) << std::endl;
        return -1;
    }
}

bool send_signal(int pid, int signal)
{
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
    std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
    return false;
}

bool synchronous_terminate(const int& pid)
{
    return terminate_process(pid, 0);
}

void kill_childs(int pid)
{
    try {
        walk_and_terminate(pid, 0);
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::kill_childs: error: " << korvax::escaped_for_log(e.what()) << std::endl;
    }
}

bool get_hw_platform(std::string& output)
{
    const std::string command =
        korvax::paths::tool(korvax::paths::Tool::Dmidecode) + " -t system|grep 'Manufacturer\\|Product'";
    if (execute_command(command, output) == 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << kHwPlatformSignature << ": the following command produced an error: " << command
                                 << "\n";
    KxLogStream(KxLogLvl::Error) << "command output: " << korvax::escaped_for_log(output) << std::endl;
    return false;
}

} // namespace kx_utils_common

namespace {
namespace kx_details_linux {

std::string get_env_var(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

bool set_env_var(const std::string& name, const std::string& value, bool overwrite)
{
    return ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) == 0;
}

bool unset_env_var(const std::string& name)
{
    return ::unsetenv(name.c_str()) == 0;
}

} // namespace kx_details_linux
} // namespace

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value) : name_(name)
{
    setValue(value);
}

EnvironmentVariable::EnvironmentVariable(const std::string& name) : EnvironmentVariable(name, std::string()) {}

EnvironmentVariable::~EnvironmentVariable()
{
    try {
        unset();
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(e.what()) << std::endl;
    }
}

std::string EnvironmentVariable::getName() const
{
    return name_;
}

std::string EnvironmentVariable::getValue() const
{
    return getValue(name_);
}

void EnvironmentVariable::setValue(const std::string& value)
{
    setValue(name_, value);
}

void EnvironmentVariable::unset()
{
    unset(name_);
}

std::string EnvironmentVariable::getValue(const std::string& name)
{
    return kx_details_linux::get_env_var(name);
}

void EnvironmentVariable::setValue(const std::string& name, const std::string& value)
{
    if (!kx_details_linux::set_env_var(name, value, true)) {
        throw std::runtime_error("environment variable \"" + name + "\" set failure");
    }
}

void EnvironmentVariable::unset(const std::string& name)
{
    if (!kx_details_linux::unset_env_var(name)) {
        throw std::runtime_error("environment variable \"" + name + "\" unset failure");
    }
}
