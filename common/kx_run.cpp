#include "kx_run.h"

#include "kx_quoting.h"
#include "kx_spawn.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kx_utils_common {

namespace {

std::string joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += arg;
    }
    return text;
}

void report_not_started(const std::vector<std::string>& argv, const std::string& reason)
{
    std::cerr << "Couldn't start OS command: " << korvax::escaped_for_log(joined(argv)) << ": "
              << korvax::escaped_for_log(reason) << std::endl;
}

bool valid_variable_name(const std::string& name)
{
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// Starts the child for the runner. On failure returns a child with pid -1,
// sets `result` and, for a program that could not be run, adds the reason to
// `failure_output`.
spawn::Child start(const std::vector<std::string>& argv, const RunOptions& options, std::string& failure_output,
                   RunResult& result)
{
    result = RunResult{};
    if (argv.empty() || argv[0].empty()) {
        report_not_started(argv, "no program given");
        return {};
    }
    for (const auto& var : options.environment) {
        if (!valid_variable_name(var.first)) {
            report_not_started(argv, "invalid environment variable name \"" + var.first + "\"");
            return {};
        }
    }
    spawn::Request request;
    request.argv = argv;
    request.environment = options.environment;
    request.working_directory = options.working_directory;
    spawn::Child child = spawn::start(request);
    if (child.pid >= 0) {
        return child;
    }
    const int rc = child.error;
    if (rc == EAGAIN || rc == ENOMEM || rc == EMFILE || rc == ENFILE || rc == ECANCELED) {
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

// Waits for the child and fills the result as execute_command does.
void finish(pid_t pid, RunResult& result)
{
    const int wait_status = spawn::wait_for(pid);
    if (wait_status != -1) {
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
void stop(pid_t pid, RunResult& result)
{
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

// Waits until the pipe can be read (its end included) or the deadline has
// passed; false when the time is up.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (rc > 0 || (rc < 0 && errno != EINTR)) {
            return true; // the read tells what there is
        }
    }
}

// Reads the pipe to its end, handing each piece to `consume`. If `consume`
// throws, the pipe is closed, the child stopped and waited for, and the
// exception passed on. With a time limit, a child still running when it is
// up is stopped the same way.
template <typename Consume>
void read_all(spawn::Child& child, Consume&& consume, RunResult& result, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    try {
        for (;;) {
            if (limit.count() > 0 && !readable_before(child.output.get(), deadline)) {
                child.output.reset();
                stop(child.pid, result);
                result.timed_out = true;
                return;
            }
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

int run_program(const std::vector<std::string>& argv, std::string& output, const RunOptions& options)
{
    RunResult result;
    try {
        spawn::Child child = start(argv, options, output, result);
        if (child.pid < 0) {
            return result.status;
        }
        read_all(
            child, [&output](const char* data, std::size_t size) { output.append(data, size); }, result,
            options.time_limit);
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::run_program: error: " << korvax::escaped_for_log(e.what()) << std::endl;
        return -1;
    }
    return result.status;
}

RunResult run_program_lines(const std::vector<std::string>& argv, const LineHandler& on_line, const RunOptions& options,
                            const LineOptions& lines)
{
    RunResult result;
    std::string failure;
    spawn::Child child = start(argv, options, failure, result);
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
        result, options.time_limit);
    if (lines.keep_unterminated && !line.empty()) {
        on_line(line);
    }
    return result;
}

std::string shell_quote(const std::string& value)
{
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

std::string command_text(const std::vector<std::string>& argv)
{
    static const std::string plain = "%+,-./:=@_";
    std::string text;
    for (const std::string& word : argv) {
        const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || plain.find(c) != std::string::npos;
        });
        if (!text.empty()) {
            text += ' ';
        }
        text += bare ? word : shell_quote(word);
    }
    return text;
}

} // namespace kx_utils_common
