// Starting programs from an argument vector, without a shell.
//
// Every command that carries a value from outside the program (the command
// line, a configuration file, vCenter Server, an archive, a task file) runs
// through these functions: each value is one argument and no character of it
// means anything to a shell. execute_command (kx_process.h) remains for
// command lines made only of fixed text.
//
// The child's standard output and standard error share one pipe, so the
// caller sees both in the order the child wrote them; its standard input is
// /dev/null. It starts with an empty signal mask and the default action for
// every signal, whatever this process has blocked or set, in a process group
// of its own, and it ends when the thread that started it ends: call these
// only from a thread that outlives the child (kx_spawn.h). The result is
// the status as execute_command gives it: the exit status of a program that
// exited, 0 for one ended by a signal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kx_utils_common {

struct RunOptions {
    // Variables set in the child's environment only (replacing a variable of
    // the same name); the environment of this process is never changed, so a
    // secret handed to a child this way reaches no other thread or program.
    std::vector<std::pair<std::string, std::string>> environment;
    // The directory the child starts in; empty: the current directory.
    std::string working_directory;
    // How long the child may run; zero: as long as it takes. A child still
    // running when the time is up is ended (SIGTERM, SIGKILL after a second)
    // and waited for, and RunResult::timed_out says so.
    std::chrono::milliseconds time_limit{0};
};

// How run_program_lines splits the output into lines.
struct LineOptions {
    // Each of these characters ends a line; the line is handed over without it.
    std::string line_ends = "\n";
    // Whether characters after the last line end are handed over as a last
    // line (true) or dropped (false).
    bool keep_unterminated = true;
};

struct RunResult {
    // The exit status of a program that exited; 0 for a program ended by a
    // signal; 127 when the program does not exist and 126 when it could not
    // be started otherwise (as a shell reports them); 1 when no process
    // could be made at all.
    int status = 1;
    // The status that waitpid reported, for callers that tell an exit from a
    // signal; -1 when there is none.
    int wait_status = -1;
    // The child was ended because RunOptions::time_limit was up.
    bool timed_out = false;
};

// Runs argv[0] (looked up through PATH when it holds no "/") with the
// arguments argv[1..] and appends everything it writes to `output`.
// Returns RunResult::status. A program that cannot be started adds the
// reason to `output` as a line "<program>: <system error text>". Nothing
// is thrown.
int run_program(const std::vector<std::string>& argv, std::string& output, const RunOptions& options = {});

// The same, handing each line of output to `on_line` as it arrives.
// An exception thrown by `on_line` stops the reading: the pipe is closed, the
// child is ended (SIGTERM, SIGKILL after a second) and waited for, and the
// exception leaves this function. Nothing of the run is left behind.
using LineHandler = std::function<void(const std::string& line)>;
RunResult run_program_lines(const std::vector<std::string>& argv, const LineHandler& on_line,
                            const RunOptions& options = {}, const LineOptions& lines = {});

// From this call on, programs are started from the calling thread only: a
// start from any other thread (through run_program, run_program_lines or
// execute_command) fails as a program that cannot be started, with its
// caller's "Couldn't start OS command: ..." line (the runner's ends in
// ": Operation canceled"). A start that is
// under way when it is called is finished first, so every child started
// before it exists once it returns. It cannot be undone. The termination of
// the module calls it before it ends the module's children, so that no other
// thread starts a program that would outlive the module.
void reserve_program_starts_to_this_thread();

// The value as one word of a POSIX shell command line: in single quotes,
// every single quote written as '\'' (close, escaped quote, reopen).
// For the few command lines that must stay shell pipelines.
std::string shell_quote(const std::string& value);

// The argument vector as a shell would read it, for log lines: the words
// joined by blanks, each word that holds anything but letters, digits and
// "%+,-./:=@_" in the single quotes of shell_quote.
std::string command_text(const std::vector<std::string>& argv);

} // namespace kx_utils_common
