#include "kx_spawn.h"

#include "kx_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kx_utils_common {

namespace {

// Who may start programs. A start holds the mutex from the check to the
// moment the child exists, so once the reservation is made no other thread
// is half-way through a start: every child made before it is already there
// to be found.
struct StartGate {
    std::mutex mutex;
    bool reserved = false; // guarded by mutex
    std::thread::id owner; // guarded by mutex
};

StartGate& start_gate()
{
    // Never destroyed: a thread may start a program while the process exits.
    static StartGate* gate = new StartGate;
    return *gate;
}

// The child's environment: ours, with the given variables added or replaced.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& variables)
{
    std::set<std::string> replaced;
    for (const auto& var : variables) {
        replaced.insert(var.first);
    }
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (replaced.count(name) == 0) {
            env.push_back(text);
        }
    }
    for (const auto& var : variables) {
        env.push_back(var.first + "=" + var.second);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Where the program may be, in the order tried: the name itself when it
// holds a "/", otherwise the name in each directory of this process's PATH
// (an empty directory is the child's working directory).
std::vector<std::string> program_candidates(const std::string& program)
{
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = std::getenv("PATH");
    const std::string directories = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = directories.find(':', start);
        const std::string directory = directories.substr(start, end == std::string::npos ? end : end - start);
        out.push_back(directory.empty() ? program : directory + "/" + program);
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

// Everything the child needs, made before the fork: between the fork and
// the program's start the child makes system calls only (it is a copy of a
// process with other threads, which may hold any lock of the C library).
struct ChildPlan {
    std::vector<std::string> args;
    std::vector<char*> arg_pointers;
    std::vector<std::string> env;
    std::vector<char*> env_pointers;
    std::vector<std::string> candidates;
    std::vector<const char*> candidate_pointers;
    const char* working_directory = nullptr;
    bool merge_standard_error = true;
    int write_end = -1;
    int error_end = -1;
    pid_t parent = 0;
    int open_max = 0;
};

// Closes the descriptors from `first` to `last`; without the system call
// for it (before Linux 5.9), each one below `open_max`.
void close_from(unsigned first, unsigned last, int open_max)
{
    if (first > last || ::syscall(SYS_close_range, first, last, 0U) == 0) {
        return;
    }
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(open_max); ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Tells the parent why the program did not start, and ends.
[[noreturn]] void child_failed(const ChildPlan& plan, int error)
{
    const ssize_t written = ::write(plan.error_end, &error, sizeof error);
    (void)written;
    ::_exit(127);
}

// In the child, with every signal blocked: system calls only.
[[noreturn]] void become_program(const ChildPlan& plan)
{
    // The default action for every signal, whatever this process has set
    // (the C library's own signals refuse the change, and stay as they are).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &default_action, nullptr);
        }
    }
    if (::setpgid(0, 0) != 0) {
        child_failed(plan, errno);
    }
    // The child ends with the module, however the module ends. If the
    // module ended before this was set, the child has a new parent already.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        child_failed(plan, errno);
    }
    if (::getppid() != plan.parent) {
        ::_exit(127);
    }
    if (plan.merge_standard_error) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0) {
            child_failed(plan, errno);
        }
        if (null_fd != 0 && (::dup2(null_fd, 0) < 0 || ::close(null_fd) != 0)) {
            child_failed(plan, errno);
        }
    }
    if (::dup2(plan.write_end, 1) < 0 || (plan.merge_standard_error && ::dup2(plan.write_end, 2) < 0)) {
        child_failed(plan, errno);
    }
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
        child_failed(plan, errno);
    }
    // Nothing but the three standard streams and the error pipe, whose
    // close-on-exec tells the parent that the program started.
    const unsigned error_end = static_cast<unsigned>(plan.error_end);
    close_from(3, error_end - 1, plan.open_max);
    close_from(error_end + 1, ~0U, plan.open_max);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // As a PATH search reports it: a program found but not executable wins
    // over one not found; any other failure ends the search.
    bool denied = false;
    int not_found = ENOENT;
    for (const char* candidate : plan.candidate_pointers) {
        ::execve(candidate, plan.arg_pointers.data(), plan.env_pointers.data());
        const int error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error == ENOENT || error == ESTALE || error == ENOTDIR || error == ENODEV || error == ETIMEDOUT) {
            not_found = error;
        } else {
            child_failed(plan, error);
        }
    }
    child_failed(plan, denied ? EACCES : not_found);
}

// Blocks every signal in the calling thread for its lifetime: a handler of
// this process must not run in a child that is not yet its own program.
class AllSignalsBlocked {
public:
    AllSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// A descriptor numbered 3 or above, so that the child's dup2 onto 0, 1 or
// 2 always makes a new descriptor and the closing from 3 keeps it apart.
bool move_above_standard_streams(UniqueFd& fd, int& error)
{
    if (fd.get() >= 3) {
        return true;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        error = errno;
        return false;
    }
    fd.reset(moved);
    return true;
}

// The error pipe's read end: the errno value that the child reported, or 0
// when the program started (the pipe closed on exec).
int child_start_error(int read_end)
{
    int error = 0;
    ssize_t n;
    do {
        n = ::read(read_end, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

} // namespace

namespace spawn {

Child start(const Request& request)
{
    Child child;
    if (request.argv.empty() || request.argv[0].empty()) {
        child.error = EINVAL;
        return child;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    UniqueFd error_read(fds[0]);
    UniqueFd error_write(fds[1]);
    if (!move_above_standard_streams(write_end, child.error) ||
        !move_above_standard_streams(error_write, child.error)) {
        return child;
    }

    ChildPlan plan;
    plan.args = request.argv;
    plan.arg_pointers = pointers(plan.args);
    plan.env = child_environment(request.environment);
    plan.env_pointers = pointers(plan.env);
    plan.candidates = program_candidates(request.argv[0]);
    for (const std::string& candidate : plan.candidates) {
        plan.candidate_pointers.push_back(candidate.c_str());
    }
    if (!request.working_directory.empty()) {
        plan.working_directory = request.working_directory.c_str();
    }
    plan.merge_standard_error = request.merge_standard_error;
    plan.write_end = write_end.get();
    plan.error_end = error_write.get();
    plan.parent = ::getpid();
    plan.open_max = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 16));

    StartGate& gate = start_gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.reserved && gate.owner != std::this_thread::get_id()) {
        child.error = ECANCELED;
        return child;
    }
    pid_t pid;
    int fork_error = 0;
    {
        const AllSignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) {
            become_program(plan);
        }
        fork_error = errno;
    }
    if (pid < 0) {
        child.error = fork_error;
        return child;
    }
    write_end.reset();
    error_write.reset();
    const int error = child_start_error(error_read.get());
    if (error != 0) {
        wait_for(pid);
        child.error = error;
        return child;
    }
    child.pid = pid;
    child.output = std::move(read_end);
    return child;
}

int wait_for(pid_t pid)
{
    int wait_status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &wait_status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? wait_status : -1;
}

} // namespace spawn

void reserve_program_starts_to_this_thread()
{
    StartGate& gate = start_gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.reserved = true;
    gate.owner = std::this_thread::get_id();
}

} // namespace kx_utils_common
