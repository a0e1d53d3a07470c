#include "kx_spawn.h"

#include "kx_run.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kx_utils_common {

namespace {

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ready = false;
    bool attr_ready = false;
    ~SpawnSetup()
    {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ready) {
            posix_spawnattr_destroy(&attr);
        }
    }
};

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

// An empty signal mask and the default action for every signal, in a
// process group of the child's own.
int set_signals(posix_spawnattr_t& attr)
{
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setpgroup(&attr, 0);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
}

int set_streams(posix_spawn_file_actions_t& actions, int write_end, bool merge_standard_error)
{
    int rc = 0;
    if (merge_standard_error) {
        rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, write_end, 1);
    }
    if (rc == 0 && merge_standard_error) {
        rc = posix_spawn_file_actions_adddup2(&actions, write_end, 2);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    return rc;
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
    // Keep the write end clear of 0, 1 and 2, so that the dup2 actions always
    // make a new descriptor (dup2 onto itself would keep close-on-exec).
    if (write_end.get() < 3) {
        const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            child.error = errno;
            return child;
        }
        write_end.reset(moved);
    }

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    setup.actions_ready = rc == 0;
    if (rc == 0) {
        rc = posix_spawnattr_init(&setup.attr);
        setup.attr_ready = rc == 0;
    }
    if (rc == 0) {
        rc = set_streams(setup.actions, write_end.get(), request.merge_standard_error);
    }
    if (rc == 0 && !request.working_directory.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_directory.c_str());
    }
    if (rc == 0) {
        rc = set_signals(setup.attr);
    }
    if (rc != 0) {
        child.error = rc;
        return child;
    }

    std::vector<std::string> args(request.argv);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<std::string> env = child_environment(request.environment);
    std::vector<char*> env_pointers = pointers(env);

    StartGate& gate = start_gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (gate.reserved && gate.owner != std::this_thread::get_id()) {
        child.error = ECANCELED;
        return child;
    }
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr, arg_pointers.data(), env_pointers.data());
    if (rc != 0) {
        child.error = rc;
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
