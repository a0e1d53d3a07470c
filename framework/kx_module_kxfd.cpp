// The runs of the archiving program: its flags, its compression names, the
// list file that names what to archive, and the runner that reads its
// output and classifies how it ended.
#include "kx_modules_common.h"

#include "kx_client_lines.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kRunSignature =
    "bool KxModuleUniversal::run_kxfd_command(const string&, std::string&, pid_t&, std::string&)";
const char* const kListSignature =
    "bool KxModuleUniversal::add_to_kxfd_list_file(const string&, const std::map<std::__cxx11::basic_string<char>, "
    "std::__cxx11::basic_string<char> >&, bool)";

const char* const kListHeader = "KXFD file list:";
const char* const kListLog = "Adding record to kxfd file list: ";

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The process number of a "KXFD PID: " line: leading blanks skipped,
// trailing characters ignored; 0 when it is not a positive number.
pid_t parse_pid(const std::string& text)
{
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') {
        ++begin;
    }
    if (*begin < '0' || *begin > '9') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    if (errno != 0 || value <= 0 || value > INT_MAX) {
        return 0;
    }
    return static_cast<pid_t>(value);
}

bool has_line_break(const std::string& text)
{
    return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

// How the archiving program ended; true for success (0 and 100).
struct ExitClassifier {
    bool& defect;

    bool operator()(int wait_status, std::atomic<pid_t>& pid) const
    {
        KxLogStream(KxLogLvl::Debug) << "kxfd process status 0x" << std::hex << wait_status << std::dec << "."
                                     << std::endl;
        if (wait_status != -1 && WIFSIGNALED(wait_status)) {
            KxLogStream(KxLogLvl::Warning) << "kxfd process terminates with 0x" << std::hex << WTERMSIG(wait_status)
                                           << std::dec << " signal." << std::endl;
            if (WCOREDUMP(wait_status)) {
                KxLogStream(KxLogLvl::Warning) << "core dump occured." << std::endl;
            }
            return false;
        }
        if (wait_status != -1 && WIFSTOPPED(wait_status)) {
            KxLogStream(KxLogLvl::Warning) << "kxfd process stops with 0x" << std::hex << WSTOPSIG(wait_status)
                                           << std::dec << " signal." << std::endl;
            return false;
        }
        if (wait_status == -1 || !WIFEXITED(wait_status)) {
            KxLogStream(KxLogLvl::Warning) << "kxfd process unknown exit." << std::endl;
            return false;
        }
        const int status = WEXITSTATUS(wait_status);
        KxLogStream(KxLogLvl::Debug) << "kxfd process exits with 0x" << std::hex << status << std::dec << " status."
                                     << std::endl;
        pid.store(0);
        if (status == 0) {
            return true;
        }
        if (status == 1) {
            KxLogStream(KxLogLvl::Warning) << "kxfd finished with an error flag" << std::endl;
            return false;
        }
        if (status == 100) {
            defect = true;
            KxLogStream(KxLogLvl::Warning) << "kxfd finished with a defect flag" << std::endl;
            return true;
        }
        return false;
    }
};

// Takes the archiving program's lines as they come. Its process id and its
// result lines go on to standard output, where the backup client reads
// them; the id is kept in `pid` while the program runs, the text of the
// last result line in `result`. Every other line is collected in `output`.
struct KxfdLineReader {
    std::string& output;
    std::atomic<pid_t>& pid;
    std::string& result;

    void operator()(const std::string& line) const
    {
        try {
            take(line);
        } catch (...) {
            // The run cannot go on: end the archiving program now; the runner
            // reaps it before the exception goes further.
            const pid_t running = pid.load();
            if (running > 0 && kx_framework::is_own_descendant(running)) {
                kill(running, SIGKILL);
            }
            throw;
        }
    }

    void take(const std::string& line) const
    {
        if (starts_with(line, "KXFD PID: ")) {
            const pid_t number = parse_pid(line.substr(10));
            if (number > 0) {
                pid.store(number);
                kx_client_lines::kxfd_line(line);
                return;
            }
            // Not a process number: nothing to signal, nothing to relay.
            output += line + "\n";
            return;
        }
        for (const char* prefix : {"Packed: ", "Unpacked: ", "Transferred: "}) {
            if (starts_with(line, prefix)) {
                result = line.substr(std::char_traits<char>::length(prefix));
                kx_client_lines::kxfd_line(line);
                return;
            }
        }
        output += line + "\n";
    }
};

} // namespace

void kx_framework::add_kxfd_head(KxfdCommand& command, const std::string& display_prefix, const std::string& algorithm,
                                 int hash_length, int block_size)
{
    const std::string kxfd = korvax::paths::kxfd_program();
    const std::string block = std::to_string(block_size);
    command.add(display_prefix + kxfd + " -a " + algorithm, {kxfd, "-a", algorithm});
    if (hash_length == 256) {
        command.add(" -2 ", {"-2"});
    } else {
        command.add(" -5 ", {"-5"});
    }
    command.add(" -b " + block, {"-b", block});
}

void kx_framework::log_failed_kxfd_run(const char* signature, const KxfdCommand& command, const std::string& output)
{
    const KxLogLvl::Level level = KxModuleSignalHandler::terminating() ? KxLogLvl::Warning : KxLogLvl::Error;
    KxLogStream(level) << signature << ": " << korvax::escaped_for_log(command.display) << std::endl;
    KxLogStream(level) << "kxfd out: " << korvax::escaped_for_log(output) << std::endl;
}

bool kx_framework::add_crypto(KxfdCommand& command, const KxModuleOptions& options, const std::string& prefix)
{
    if (options.crypto == "nocrypt") {
        return true;
    }
    if (options.key_file.empty()) {
        KxLogStream(KxLogLvl::Error) << prefix << "you must define key file" << std::endl;
        return false;
    }
    if (!boost::filesystem::exists(options.key_file)) {
        KxLogStream(KxLogLvl::Error) << prefix << "there is no key file: " << korvax::escaped_for_log(options.key_file)
                                     << std::endl;
        return false;
    }
    command.add(" -C " + options.crypto + " -k " + options.key_file, {"-C", options.crypto, "-k", options.key_file});
    return true;
}

void KxModuleUniversal::init_kxfd_flags()
{
    kxfd_flag_names = {"worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup"};
}

void KxModuleUniversal::add_kxfd_options_to_command(KxfdCommand& command) const
{
    std::string flags;
    for (const std::string& name : kxfd_flag_names) {
        const auto it = kxfd_flags.find(name);
        if (it != kxfd_flags.end()) {
            flags += name + ":" + it->second + ",";
        }
    }
    if (!flags.empty()) {
        flags.pop_back();
        command.add(" -e " + flags, {"-e", flags});
    }
}

std::string KxModuleUniversal::compress_mode_str(unsigned level)
{
    switch (level) {
    case 1:
        return "None";
    case 2:
        return "fast";
    case 3:
        return "optimal";
    case 4:
        return "best";
    default:
        return "Wrong or deprecated compression type: " + std::to_string(level);
    }
}

bool KxModuleUniversal::run_kxfd_command(const KxfdCommand& command, std::string& output, std::atomic<pid_t>& pid,
                                         std::string& result)
{
    KxLogStream(KxLogLvl::Info) << kRunSignature << ":kxfd command: " << korvax::escaped_for_log(command.display)
                                << std::endl;
    kx_utils_common::RunOptions options;
    options.working_directory = command.working_directory;
    kx_utils_common::LineOptions lines;
    lines.line_ends = "\n\r";
    lines.keep_unterminated = false;
    kx_utils_common::RunResult run;
    try {
        run = kx_utils_common::run_program_lines(command.argv, KxfdLineReader{output, pid, result}, options, lines);
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kRunSignature << ": " << korvax::escaped_for_log(e.what()) << std::endl;
        pid.store(0);
        return false;
    }
    if (run.wait_status == -1 && run.status != 0) {
        KxLogStream(KxLogLvl::Error) << kRunSignature
                                     << ": couldn't start OS command: " << korvax::escaped_for_log(command.display)
                                     << std::endl;
        pid.store(0);
        return false;
    }
    const bool ok = ExitClassifier{kxfd_defect}(run.wait_status, pid);
    // The run is over: nothing may signal that number any more.
    pid.store(0);
    return ok;
}

bool KxModuleUniversal::add_to_kxfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& entries, bool append)
{
    // A line break would start another entry of the client's choosing.
    for (const auto& [local, name] : entries) {
        if (has_line_break(local) || has_line_break(name)) {
            KxLogStream(KxLogLvl::Error) << kListSignature << ": "
                                         << "a list entry holds a line break; nothing is written" << std::endl;
            return false;
        }
    }
    std::ofstream file(path, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    if (!file) {
        KxLogStream(KxLogLvl::Error) << kListSignature << ": "
                                     << "can't create kxfd list file" << std::endl;
        return false;
    }
    if (!append) {
        KxLogStream(KxLogLvl::Info) << kListLog << kListHeader << std::endl;
        file << kListHeader << "\n";
    }
    for (const auto& [local, name] : entries) {
        KxLogStream(KxLogLvl::Info) << kListLog << korvax::escaped_for_log(local) << " : "
                                    << korvax::escaped_for_log(name) << std::endl;
        file << "   " << local << " : " << name << "\n";
    }
    file.close();
    if (!file) {
        KxLogStream(KxLogLvl::Error) << kListSignature << ": "
                                     << "can't create kxfd list file" << std::endl;
        return false;
    }
    return true;
}
