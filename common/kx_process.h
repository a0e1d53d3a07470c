// Shell commands, processes and the environment.
//
// execute_command runs a command line through the shell. It is for command
// lines made only of fixed text (a tool path, fixed options, numbers the
// program made itself). A command that carries any value from outside the
// program runs through run_program (kx_run.h) instead.
#pragma once

#include <string>

namespace kx_utils_common {

// Runs the command line through the shell ("/bin/sh -c") with standard error
// merged into standard output (" 2>&1" is appended), appends everything the
// command prints to `output` (not cleared first; a NUL byte cuts its piece of
// the output short) and returns:
//   the exit status of a command that exited normally,
//   0 for a command ended by a signal (and when the status cannot be read),
//   1 when the pipe cannot be opened,
//   -1 when an exception was caught on the way.
// The shell keeps this process's standard input and standard error and
// starts with an empty signal mask and the default action for every signal,
// in a process group of its own; it ends when the calling thread ends
// (kx_spawn.h), which outlives it here: the call waits for the shell.
// Never throws.
int execute_command(std::string command, std::string& output);

// Sends `signal` to the process. Process number 0: true, nothing sent. A
// process that cannot be signalled (missing, not permitted, or a negative
// number, which would name a group or every process): false, no message.
// Otherwise writes "sent signal S to the process: P" (or "No permissions to
// send signal S the process: P") to standard output.
bool send_signal(int pid, int signal);

// Terminates one process and makes sure it is gone: SIGTERM, up to one
// second for it to end, then SIGKILL. True when the process has ended (a
// process that ends at any point, ESRCH, counts as success); false when it
// did not exist at the start or a signal could not be sent. The process is
// held through a process file descriptor, so SIGKILL never reaches another
// process that has been given the same number in the meantime.
bool synchronous_terminate(const int& pid);

// Terminates every process below `pid` that has no children of its own,
// walking the tree depth first; `pid` itself is terminated only when it has
// no children, and never when it is the calling process. The children are
// read from /proc (no program is started for it), and a process is
// signalled only while it is still the child that the listing showed.
// Writes "PID was terminated: P" or "Error terminate PID: P" to standard
// output for each process it terminates. When /proc cannot be read, the
// walk stops with a line on standard error and terminates nothing more.
void kill_childs(int pid);

// The parent process number of `pid`, read from /proc/<pid>/stat; -1 when
// it cannot be read. Uses only calls that are safe inside a signal handler.
int parent_process(int pid);

// Appends the system manufacturer and product lines that dmidecode reports
// to `output`; true when the command succeeded.
bool get_hw_platform(std::string& output);

} // namespace kx_utils_common

// One process environment variable, set for the lifetime of the object and
// removed on destruction (an earlier value is not restored).
//
// It changes the environment of the whole process: use it only while no
// other thread exists. To hand a value to a child program only, use
// RunOptions::environment (kx_run.h).
class EnvironmentVariable {
public:
    EnvironmentVariable(const std::string& name, const std::string& value);
    explicit EnvironmentVariable(const std::string& name);
    ~EnvironmentVariable();

    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

    std::string getName() const;
    // The current value; empty when the variable is not set.
    std::string getValue() const;
    // Throw std::runtime_error when the C library refuses.
    void setValue(const std::string& value);
    void unset();

    static std::string getValue(const std::string& name);
    static void setValue(const std::string& name, const std::string& value);
    static void unset(const std::string& name);

private:
    std::string name_;
};
