/*
 * Implements a test module whose framework hooks each record their operation name in the journal
 * named by KX_TEST_JOURNAL, then run the steps KX_TEST_SCRIPT lists for it. The constructor parses
 * the script once, in the form "op=step+step,op2=step". Steps can fail or throw, set a return
 * code, wait for a file, run or spawn children, raise faults, overflow the stack, or start busy
 * work that lasts until a shutdown signal sets stop_. Further environment variables choose a
 * source directory to copy, a deploy target, supported storage types, optional keys and a remote
 * host.
 */
#include "kx_test_module.h"

#include "kx_log_stream.h"
#include "kx_run.h"
#include "kx_version.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace {

// Empty pieces are dropped: "a,,b," gives {"a","b"} and "" gives nothing. Looping while start <=
// size still takes a last piece that no separator follows.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Recurses until the thread's stack is used up: each call keeps a frame
// of its own (the base case never comes).
[[gnu::noinline]] int overflow_stack(int depth)
{
    // Writing the volatile array keeps each frame from being optimised away, so every level really
    // holds at least 4096 bytes of stack.
    volatile char frame[4096];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth < 0) {
        return 0;
    }
    return overflow_stack(depth + 1) + frame[0];
}

} // namespace

KxTestModule::KxTestModule(const KxModuleOptions& options) : KxModuleUniversal(options)
{
    // Entries without "=" are skipped, and a later entry for the same operation replaces an
    // earlier one.
    for (const std::string& entry : split(env("KX_TEST_SCRIPT"), ',')) {
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            script_[entry.substr(0, eq)] = split(entry.substr(eq + 1), '+');
        }
    }
}

void KxTestModule::record(const std::string& line)
{
    // The path is read once per process, at the first record.
    static const std::string path = env("KX_TEST_JOURNAL");
    if (path.empty()) {
        return;
    }
    // Each line opens, appends to and closes the file, so lines from this process, its children
    // and the test's scripts all land at the end. O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    const ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

bool KxTestModule::act(const std::string& operation, int* code)
{
    // The operation is recorded before its steps, so its line appears even when a step throws or
    // never returns.
    record(operation);
    bool ok = true;
    const auto it = script_.find(operation);
    if (it != script_.end()) {
        // Steps run in order, and a "fail" step only clears ok; the steps after it still run.
        for (const std::string& step : it->second) {
            run_step(step, ok, code);
        }
    }
    return ok;
}

void KxTestModule::run_step(const std::string& step, bool& ok, int* code)
{
    // A step is "name" or "name:arg". Without a colon, substr(0, npos) takes the whole step and
    // arg stays empty. Unknown names do nothing, and "return:4" sets 4 only for hooks that pass a
    // code.
    const std::size_t colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (name == "fail") {
        ok = false;
    } else if (name == "throw") {
        throw std::runtime_error("scripted failure");
    } else if (name == "throw_fs") {
        throw boost::filesystem::filesystem_error("scripted failure",
                                                  boost::system::errc::make_error_code(boost::system::errc::io_error));
    } else if (name == "return" && code != nullptr) {
        *code = std::stoi(arg);
    } else if (name == "wait_file") {
        // Polls every 50 ms up to 600 times, so it waits about 30 seconds at most, then carries on
        // whether or not the file exists.
        for (int i = 0; i < 600 && !boost::filesystem::exists(arg); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else if (name == "child") {
        run_child({"/bin/sleep", arg}, false);
    } else if (name == "kxfd") {
        run_child({"/bin/sh", "-c", env("KX_TEST_KXFD_SCRIPT")}, true);
    } else if (name == "spawn_kxfd") {
        start_child({"/bin/sh", "-c", env("KX_TEST_KXFD_SCRIPT")}, true);
    } else if (name == "fault") {
        raise(SIGSEGV);
    } else if (name == "overflow") {
        overflow_stack(0);
    } else if (name == "overflow_thread") {
        std::thread([] {
            const KxModuleSignalHandler::FaultStack fault_stack;
            overflow_stack(0);
        }).join();
    } else if (name == "busy") {
        // run_busy returns only after stop_ is set, and the operation then counts as failed.
        run_busy();
        ok = false;
    } else if (name == "setpid") {
        // Marks any given pid as the kxfd child without starting a process.
        kxfd_pid.store(static_cast<pid_t>(std::stoi(arg)));
        record("setpid " + arg);
    }
}

pid_t KxTestModule::start_child(const std::vector<std::string>& argv, bool as_kxfd)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // The pointers refer to the strings of argv, which outlive both fork and execv.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // As the runner starts a program: no signal blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        // _exit rather than exit, so a child whose exec failed runs none of the parent's atexit
        // handlers or stream flushes, and reports 127.
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // Only a kxfd child's pid is published. Both kinds are journaled, as "kxfd <pid>" or "child
    // <pid>".
    if (as_kxfd) {
        kxfd_pid.store(pid);
    }
    record((as_kxfd ? "kxfd " : "child ") + std::to_string(pid));
    return pid;
}

void KxTestModule::run_child(const std::vector<std::string>& argv, bool as_kxfd)
{
    const pid_t pid = start_child(argv, as_kxfd);
    int status = 0;
    // waitpid is retried only when a signal interrupts it; the exit status is not examined.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // kxfd_pid goes back to 0 only after the child is reaped, so a spawn_kxfd child leaves it set.
    if (as_kxfd) {
        kxfd_pid.store(0);
    }
}

namespace {

// One round of busy work: a log line, some allocations, a child program.
void busy_round(const std::string& who, unsigned round)
{
    std::vector<std::string> garbage;
    for (unsigned i = 0; i < 64; ++i) {
        // Lengths cycle through 128 to 639 characters; for example, round 0 with i 3 gives 131.
        garbage.emplace_back(128 + (round + i) % 512, 'x');
    }
    KxLogStream(KxLogLvl::Info) << "busy " << who << " " << round << " " << garbage.size() << std::endl;
    std::string output;
    kx_utils_common::run_program({"/bin/true"}, output);
}

} // namespace

void KxTestModule::run_busy()
{
    for (int n = 0; n < 2; ++n) {
        workers_.emplace_back([this, n] {
            for (unsigned round = 0; !stop_.load(); ++round) {
                KxModuleSignalHandler::wait_while_paused();
                busy_round("worker" + std::to_string(n), round);
            }
        });
    }
    // "busy" is written only after both workers have started, so a test can wait for it before
    // signalling.
    record("busy");
    for (unsigned round = 0; !stop_.load(); ++round) {
        KxModuleSignalHandler::wait_while_paused();
        busy_round("main", round);
    }
}

void KxTestModule::handle_shutdown_signal()
{
    // stop_ is set before the base handler runs, so every busy loop ends at its next check.
    stop_.store(true);
    KxModuleUniversal::handle_shutdown_signal();
}

bool KxTestModule::parse(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The vector ends in a null pointer as a C argv does, while argc counts only the real
    // arguments.
    return parse_module_options(static_cast<int>(args.size()), argv.data(), options_);
}

bool KxTestModule::prepare_resource_before_backup(const bool& is_replica)
{
    // The module's own work files: a catalogue named after the archive.
    boost::filesystem::create_directories(options_.tmp_operation_directory + "/" + options_.archive_name);
    const bool ok = act(is_replica ? "prepare_resource_before_backup replica" : "prepare_resource_before_backup");
    // Copying happens only when the scripted steps succeeded.
    return ok && copy_source_into_catalogue();
}

bool KxTestModule::copy_source_into_catalogue()
{
    namespace fs = boost::filesystem;
    const std::string source = env("KX_TEST_SOURCE");
    if (source.empty()) {
        return true;
    }
    const std::string catalogue = options_.tmp_operation_directory + "/" + options_.archive_name;
    std::map<std::string, std::string> entries;
    // Only regular files directly inside the source are copied. The map sends each copy's full
    // path to its bare name for the kxfd list.
    for (fs::directory_iterator it(source), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            const std::string name = it->path().filename().string();
            fs::copy_file(it->path(), catalogue + "/" + name);
            entries[catalogue + "/" + name] = name;
        }
    }
    std::ofstream(snapshot_directory_path() + "/module.info") << "placement of " << options_.resource << "\n";
    options_.resource_list_file = catalogue + ".kxfd.list";
    return add_to_kxfd_list_file(options_.resource_list_file, entries, false);
}

bool KxTestModule::release_resource_after_backup()
{
    const bool ok = act("release_resource_after_backup");
    // Nothing is released while a worker may still use it.
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    // Removes the catalogue, as a real module does: the path is built from
    // "-d" and "-n" without further checks.
    boost::system::error_code ec;
    const std::string catalogue = options_.tmp_operation_directory + "/" + options_.archive_name;
    // The error_code overloads keep a missing catalogue or list from throwing, and any error is
    // ignored.
    boost::filesystem::remove_all(catalogue, ec);
    boost::filesystem::remove(catalogue + ".kxfd.list", ec);
    return ok;
}

bool KxTestModule::check_supported_client_defined_storage(int type)
{
    for (const std::string& supported : split(env("KX_TEST_STORAGE_TYPES"), ',')) {
        // Types match by decimal text, e.g. KX_TEST_STORAGE_TYPES "2,5" accepts only 2 and 5.
        if (supported == std::to_string(type)) {
            return true;
        }
    }
    return false;
}

int KxTestModule::get_config_option_presence_type(const std::string& name)
{
    for (const std::string& optional : split(env("KX_TEST_OPTIONAL_KEYS"), ',')) {
        if (optional == name) {
            return 1;
        }
    }
    return KxModuleUniversal::get_config_option_presence_type(name);
}

std::string KxTestModule::resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value)
{
    record("resolve_config_option_merge_conflict " + name + "=" + old_value);
    // An empty old value resolves to "yes", and otherwise the base class decides. The call is
    // journaled either way.
    return old_value.empty() ? "yes" : KxModuleUniversal::resolve_config_option_merge_conflict(name, old_value);
}

bool KxTestModule::load_module_config()
{
    // As a module reads its settings: the host of a remote backup.
    const std::string remote = env("KX_TEST_REMOTE_HOST");
    // An empty variable leaves remote_host as the options set it.
    if (!remote.empty()) {
        options_.remote_host = remote;
    }
    return act("load_module_config");
}

void KxTestModule::usage_custom() {}

int KxTestModule::check_client(const bool&)
{
    // code stays 0 unless a "return:N" step sets it; a "fail" step does not change it.
    int code = 0;
    act("check_client", &code);
    return code;
}

std::string KxTestModule::get_full_module_version()
{
    return korvax::version_current_string + ".test";
}

int KxTestModule::list_header_labels()
{
    int code = 0;
    act("list_header_labels", &code);
    return code;
}

int KxTestModule::list_all_resources()
{
    int code = 0;
    act("list_all_resources", &code);
    return code;
}

int KxTestModule::list_all_resources_with_header_labels()
{
    int code = 0;
    act("list_all_resources_with_header_labels", &code);
    return code;
}

bool KxTestModule::resource_exists()
{
    return act("resource_exists");
}
bool KxTestModule::before_restore()
{
    return act("before_restore");
}
bool KxTestModule::after_restore()
{
    return act("after_restore");
}
bool KxTestModule::after_restore_last_file()
{
    return act("after_restore_last_file");
}

bool KxTestModule::deployment(const bool& is_replica)
{
    // Files are deployed only after the scripted steps succeed.
    return act(is_replica ? "deployment replica" : "deployment") && deploy_restored_files();
}

bool KxTestModule::deploy_restored_files()
{
    namespace fs = boost::filesystem;
    const std::string target = env("KX_TEST_DEPLOY");
    if (target.empty()) {
        return true;
    }
    fs::create_directories(target);
    // Copies regular files from the operation directory. The first file that the sparse check
    // rejects with a non-zero result ends the deployment with false, and earlier copies stay in
    // place.
    for (fs::directory_iterator it(options_.tmp_operation_directory), end; it != end; ++it) {
        if (!fs::is_regular_file(it->status())) {
            continue;
        }
        if (check_file_to_restore_for_sparse(it->path().string()) != 0) {
            return false;
        }
        fs::copy_file(it->path(), fs::path(target) / it->path().filename(), fs::copy_options::overwrite_existing);
    }
    return true;
}

std::ostream& KxTestModule::autonomous_options()
{
    // The steps run only for their effects, and standard output is returned.
    act("autonomous_options");
    return std::cout;
}

void KxTestModule::make_archiving()
{
    act("make_archiving");
}

void KxTestModule::list_restore_parameters()
{
    act("list_restore_parameters");
}
