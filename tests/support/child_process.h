// Runs a module program as the backup client does: a separate process whose
// standard output, standard error and exit status the test reads. Output
// goes to files, so a test can read it while the program runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kx_test {

struct Outcome {
    int status = -1;            // exit status, or -1 when the program did not exit
    int signal = 0;             // the signal that ended it, if any
    std::string out;            // standard output
    std::string err;            // standard error
    long peak_resident_kib = 0; // the largest resident memory the program reached, in KiB
};

class ChildProcess {
public:
    // Starts `program` with `args` (argv[0] is the program path) and the
    // environment of this process plus `env`. Output files go into `dir`.
    // The program starts in `working_directory` when one is given.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& dir, bool close_stdout = false,
                 const std::string& working_directory = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits at most `seconds`; kills the program when it is still running.
    Outcome wait(int seconds = 30);

private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
    bool reaped_ = false;
};

// Polls `predicate` every 20 ms for at most `seconds`.
template <typename Predicate>
bool eventually(Predicate predicate, int seconds = 20);

bool process_exists(pid_t pid);

// Reads from `fd` until a line feed or for at most `seconds`; returns the
// first line without its line feed, "" when none came.
std::string read_line(int fd, int seconds);

} // namespace kx_test

#include <chrono>
#include <thread>

template <typename Predicate>
bool kx_test::eventually(Predicate predicate, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}
