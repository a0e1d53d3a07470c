// Making a child process: the one place where this program starts another
// program. The argv runner (kx_run.h) and the shell helper execute_command
// (kx_process.h) both start their children here.
//
// Every child starts with an empty signal mask and the default action for
// every signal, whatever this process has blocked, ignored or handled: the
// module blocks its termination and pause signals in all of its threads, and
// a program that inherited that mask could not be terminated or paused.
//
// Every child leads a process group of its own. A terminal sends Ctrl-C,
// Ctrl-Z and Ctrl-\ to its whole foreground group: they reach the module
// only. Its termination (Ctrl-C) ends its children in order (kill_childs
// finds them by their parent, not by their group), and its pause (Ctrl-Z)
// is passed on to kxfd. Outside the terminal's foreground group, a child
// that read from the terminal would be stopped (SIGTTIN): the runner gives
// its children /dev/null, and the command lines of execute_command, which
// keep this process's standard input, read nothing.
//
// No child outlives the module, however the module ends: one that the
// ordered termination does not reach (Ctrl-\, whose default action ends
// the module with a core dump; SIGKILL; a crash) gets SIGTERM from the
// kernel when its parent ends. The kernel sends it when the thread that
// started the child ends, not only the process: start a program only from
// a thread that outlives it (the main thread; the termination, whose thread
// ends only with the process; a thread that waits for its child).
#pragma once

#include "kx_unique_fd.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kx_utils_common::spawn {

struct Request {
    // argv[0] is looked up through PATH when it holds no "/".
    std::vector<std::string> argv;
    // Variables added to (or replacing those of) this process's environment,
    // for the child only.
    std::vector<std::pair<std::string, std::string>> environment;
    // The directory the child starts in; empty: the current directory.
    std::string working_directory;
    // true: standard input is /dev/null and standard output and standard
    // error both go to the pipe. false: only standard output goes to the
    // pipe; standard input and standard error are this process's.
    bool merge_standard_error = true;
};

struct Child {
    pid_t pid = -1;
    // The read end of the pipe that carries the child's output.
    UniqueFd output;
    // When no child was made (pid -1): the errno value of the failure;
    // ECANCELED when starts are reserved to another thread.
    int error = 0;
};

Child start(const Request& request);

// Waits for the child (again after EINTR); its waitpid status, or -1 when
// there is nothing to wait for (it was reaped elsewhere).
int wait_for(pid_t pid);

} // namespace kx_utils_common::spawn
