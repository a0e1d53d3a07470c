/*
 * Starts a program in a forked child with standard output and standard error sent to numbered
 * files in a directory, standard input read from /dev/null, and this process's environment
 * overlaid by the given variables. wait polls the child until a deadline, kills it on timeout, and
 * gathers its exit status or terminating signal, its peak resident size and both files into an
 * Outcome. The destructor kills and reaps a child that wait never reaped. read_line reads one line
 * from a descriptor within a deadline, and process_exists reads a process's state from /proc.
 */
#include "child_process.h"

#include "kx_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// The POSIX list of this process's variables, used as the base of the child's environment.
extern char** environ;

namespace kx_test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& dir, bool close_stdout,
                           const std::string& working_directory)
{
    // Numbers the files of every child this process starts, e.g. child1.out, then child2.out; the
    // count is never reset, even for a different dir.
    static int counter = 0;
    const std::string stem = dir + "/child" + std::to_string(++counter);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";

    // A map lets a name in env replace an inherited one and leaves one entry per name, e.g.
    // inherited PATH=/bin plus env {PATH: /x} gives only PATH=/x.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        // Inherited entries without '=' are dropped.
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : env) {
        merged[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : merged) {
        env_strings.push_back(name + "=" + value);
    }
    // envp points into env_strings, so those strings must stay alive and unchanged until execve.
    std::vector<char*> envp;
    for (std::string& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // A copy is needed because data() of a const string gives const char*, while execve takes an
    // array of char*.
    std::vector<std::string> arg_copy = args;
    std::vector<char*> argv;
    for (std::string& a : arg_copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    // The parent closes the read end right after fork, so the child writes into a pipe with no
    // reader and its writes fail with EPIPE or raise SIGPIPE.
    if (close_stdout && pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // O_CLOEXEC keeps these descriptors out of the new program; only the dup2 copies, which do not
    // carry the flag, survive execve.
    const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // Standard output is a pipe whose reader is gone, when asked.
        dup2(close_stdout ? pipe_fds[1] : out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // With /dev/null as input, a program that reads input sees end of file at once instead of
        // waiting.
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        if (!working_directory.empty() && chdir(working_directory.c_str()) != 0) {
            // 127 is the exit status wait then reports when the directory change or execve fails.
            _exit(127);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent's copies are closed whether or not fork worked; the child keeps its own.
    close(out_fd);
    close(err_fd);
    if (close_stdout) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
}

ChildProcess::~ChildProcess()
{
    // pid_ > 0 skips a failed fork; waitpid reaps the killed child so it does not linger as a
    // zombie.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string ChildProcess::out() const
{
    return read_quietly(out_path_);
}

std::string ChildProcess::err() const
{
    return read_quietly(err_path_);
}

Outcome ChildProcess::wait(int seconds)
{
    Outcome outcome;
    int status = 0;
    rusage usage{};
    // wait4 with WNOHANG returns 0 while the child runs and its pid once it has ended, filling
    // usage; polling every 5 ms, a 30-second wait makes about 6000 attempts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pid_t done = 0;
    while ((done = wait4(pid_, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The deadline passed while the child still ran: after SIGKILL and a blocking wait4,
    // outcome.signal is 9 and status stays -1.
    if (done == 0) {
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &usage);
    }
    reaped_ = true;
    // On Linux ru_maxrss is given in kibibytes.
    outcome.peak_resident_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    // Read after reaping, so the files hold all the child wrote.
    outcome.out = out();
    outcome.err = err();
    return outcome;
}

std::string read_line(int fd, int seconds)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // left is recomputed on each pass, so the whole call stays within the deadline; a poll that
    // times out or is interrupted loops back, and the next pass sees the time spent. read
    // returning 0 at end of file, or failing, ends the loop early.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    // Without a line feed, find gives npos and the whole partial text is returned; bytes read
    // after the first line feed are dropped.
    return line.substr(0, line.find('\n'));
}

bool process_exists(pid_t pid)
{
    // A zombie waiting for a parent that never reaps it counts as gone.
    const std::string stat = read_quietly("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is used; the
    // state letter follows it after one space, e.g. "42 (a) b) S 1" gives 'S'. A missing file
    // reads as "" and gives false.
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) {
        return false;
    }
    // Z is a zombie, X a dead process.
    return stat[close_paren + 2] != 'Z' && stat[close_paren + 2] != 'X';
}

} // namespace kx_test
