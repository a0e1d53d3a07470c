#include "kx_run.h"

#include "kx_quoting.h"
#include "kx_unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>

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
    ~SpawnSetup() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ready) {
            posix_spawnattr_destroy(&attr);
        }
    }
};

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += arg;
    }
    return text;
}

void report_not_started(const std::vector<std::string>& argv, const std::string& reason) {
    std::cerr << "Couldn't start OS command: " << korvax::escaped_for_log(joined(argv)) << ": " << reason << std::endl;
}

bool valid_variable_name(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The child's environment: ours, with the given variables added or replaced.
std::vector<std::string> child_environment(const RunOptions& options) {
    std::set<std::string> replaced;
    for (const auto& var : options.environment) {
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
    for (const auto& var : options.environment) {
        env.push_back(var.first + "=" + var.second);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// A started child: its process id and the read end of its output pipe.
struct Child {
    pid_t pid = -1;
    UniqueFd output;
};

// Starts the child. On failure returns a child with pid -1 and sets `result`.
Child start(const std::vector<std::string>& argv, const RunOptions& options,
            std::string& failure_output, RunResult& result) {
    Child child;
    result = RunResult{};
    if (argv.empty() || argv[0].empty()) {
        report_not_started(argv, "no program given");
        return child;
    }
    for (const auto& var : options.environment) {
        if (!valid_variable_name(var.first)) {
            report_not_started(argv, "invalid environment variable name \"" + var.first + "\"");
            return child;
        }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        report_not_started(argv, std::strerror(errno));
        return child;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Keep the write end clear of 0, 1 and 2, so that the dup2 calls below
    // always make a new descriptor (dup2 onto itself would keep close-on-exec).
    if (write_end.get() < 3) {
        const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            report_not_started(argv, std::strerror(errno));
            return child;
        }
        write_end.reset(moved);
    }

    SpawnSetup setup;
    setup.actions_ready = posix_spawn_file_actions_init(&setup.actions) == 0;
    setup.attr_ready = posix_spawnattr_init(&setup.attr) == 0;
    if (!setup.actions_ready || !setup.attr_ready) {
        report_not_started(argv, "posix_spawn set-up failed");
        return child;
    }
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory.c_str());
    }
    // The child starts with no blocked signal and with the default action for
    // SIGPIPE, whatever this process has set for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args(argv);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> env_pointers = pointers(env);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr,
                                  arg_pointers.data(), env_pointers.data());
    if (rc != 0) {
        if (rc == EAGAIN || rc == ENOMEM) {
            report_not_started(argv, std::strerror(rc));
            result.status = 1;
        } else {
            // As a shell reports them: 127 for a missing program, 126 else.
            failure_output += argv[0] + ": " + std::strerror(rc);
            if (!options.working_directory.empty()) {
                failure_output += " (working directory " + options.working_directory + ")";
            }
            failure_output += "\n";
            result.status = rc == ENOENT ? 127 : 126;
        }
        return child;
    }
    child.pid = pid;
    child.output = std::move(read_end);
    return child;
}

// Waits for the child and fills the result as execute_command does.
void finish(pid_t pid, RunResult& result) {
    int wait_status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &wait_status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        result.wait_status = wait_status;
        result.status = wait_status / 256;
    } else {
        // Nothing to wait for (the child was reaped elsewhere): as a failed
        // pclose, status 0.
        result.wait_status = -1;
        result.status = 0;
    }
}

// Ends a child whose output nobody reads any more: SIGTERM, up to a second
// to end, then SIGKILL; then waits for it. The child is not yet reaped, so
// its process number cannot have been reused.
void stop(pid_t pid, RunResult& result) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int wait_status = 0;
        const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) {
            result.wait_status = wait_status;
            result.status = wait_status / 256;
            return;
        }
        if (r < 0 && errno != EINTR) {
            break;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    finish(pid, result);
}

// Reads the pipe to its end, handing each piece to `consume`. If `consume`
// throws, the pipe is closed, the child stopped and waited for, and the
// exception passed on.
template <typename Consume>
void read_all(Child& child, Consume&& consume, RunResult& result) {
    char buffer[4096];
    try {
        for (;;) {
            const ssize_t n = ::read(child.output.get(), buffer, sizeof(buffer));
            if (n > 0) {
                consume(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    } catch (...) {
        child.output.reset();
        stop(child.pid, result);
        throw;
    }
    child.output.reset();
    finish(child.pid, result);
}

} // namespace

int run_program(const std::vector<std::string>& argv, std::string& output,
                const RunOptions& options) {
    RunResult result;
    try {
        Child child = start(argv, options, output, result);
        if (child.pid < 0) {
            return result.status;
        }
        read_all(
            child, [&output](const char* data, std::size_t size) { output.append(data, size); },
            result);
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::run_program: error: " << e.what() << std::endl;
        return -1;
    }
    return result.status;
}

RunResult run_program_lines(const std::vector<std::string>& argv, const LineHandler& on_line,
                            const RunOptions& options, const LineOptions& lines) {
    RunResult result;
    std::string failure;
    Child child = start(argv, options, failure, result);
    if (child.pid < 0) {
        if (!failure.empty()) {
            failure.pop_back(); // the line end
            on_line(failure);
        }
        return result;
    }
    std::string line;
    read_all(
        child,
        [&](const char* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                if (lines.line_ends.find(data[i]) != std::string::npos) {
                    const std::string complete = std::move(line);
                    line.clear();
                    on_line(complete);
                } else {
                    line.push_back(data[i]);
                }
            }
        },
        result);
    if (lines.keep_unterminated && !line.empty()) {
        on_line(line);
    }
    return result;
}

std::string shell_quote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

} // namespace kx_utils_common
