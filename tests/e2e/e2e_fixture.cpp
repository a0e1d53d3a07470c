/*
 * Runs the simulated vCenter Server as a child process and lays out a separate installation root
 * for each end-to-end test. The Vcenter constructor writes the world, forks with_sim.py with two
 * pipes and waits for its "ready" line. It then keeps an nsenter prefix for the simulator's
 * namespaces, which inside() and request() put in front of every command run there; the destructor
 * closes the child's standard input to stop it. ModuleTest::start() replaces both the simulator
 * and the root, naming its directories by the counter starts_, then writes the configuration and
 * fills the disks. run() and launch() start the program through the same prefix, and helpers read
 * the journals and check outputs for secrets.
 */
#include "e2e_fixture.h"

#include "kx_run.h"
#include "kx_utils_common.h"
#include "standins.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace kx_e2e {

const char* const ModuleTest::kMediaServer = "media.lab.local";
const char* const ModuleTest::kTask = "task-1";

namespace {

// Directory of the end-to-end scripts and worlds, fixed at build time through KX_SOURCE_DIR rather
// than found from the working directory.
const std::string e2e_dir = std::string(KX_SOURCE_DIR) + "/tests/e2e";

// The full path of a program found through PATH.
std::string find_program(const std::string& name)
{
    // With PATH unset, only /usr/bin and /bin are searched.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        // Empty PATH entries are skipped rather than taken as the current directory. Example: PATH
        // "/opt/x::/usr/bin" with python3 only in /usr/bin tries /opt/x/python3, skips the empty
        // entry, then returns /usr/bin/python3.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Reached only when no entry holds an executable of that name.
    throw std::runtime_error(name + " is not installed");
}

// Polls without blocking every 10 ms until the deadline. Returns true once the child is reaped or
// waitpid fails with anything but EINTR, so the callers stop waiting then; false means the child
// was still there after `seconds`.
bool wait_for_exit(pid_t pid, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The inode of a namespace link of /proc.
ino_t namespace_inode(const std::string& link)
{
    struct stat st {};
    // 0 when stat fails, so two unreadable links compare equal.
    return ::stat(link.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

Vcenter::Vcenter(const std::string& world_json, const std::string& dir, const std::string& listen)
    : dir_(dir), state_dir_(dir + "/state")
{
    fs::create_directories(dir_);
    const std::string world = dir_ + "/world.json";
    kx_test::write_file(world, world_json);
    // at() throws when the world has no "users"; the first entry of that object, in the JSON's own
    // order, becomes the login.
    const auto users = boost::json::parse(world_json).at("users").as_object();
    if (users.empty()) {
        throw std::runtime_error("the world has no user");
    }
    user_ = std::string(users.begin()->key());
    // as_string() throws when the password is not a JSON string.
    password_ = std::string(users.begin()->value().as_string());

    int in[2];
    int out[2];
    // O_CLOEXEC keeps these ends out of other programs this process starts; dup2 in the child
    // makes copies without the flag, so the simulator still gets its standard input and output.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string python = find_program("python3");
    const std::string with_sim = std::string(KX_SOURCE_DIR) + "/sim/vcenter/with_sim.py";
    const std::string err = dir_ + "/with_sim.err";
    // The command next to the simulator reports that everything is up, then
    // waits for its standard input to close: closing our end stops it all,
    // also when this process dies.
    std::vector<std::string> args = {
        python, "-B",      with_sim, "--state-dir",         state_dir_, "--world", world, "--listen", listen,
        "--",   "/bin/sh", "-c",     "echo ready; exec cat"};
    // execv needs non-const char pointers; they point into `args`, which outlives both the fork
    // and the exec.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, standard error goes to with_sim.err, truncated, so a failed start can report
    // it; _exit(127) after a failed execv keeps the child from going on in the test's own code.
    if (pid_ == 0) {
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The write end of the simulator's standard input stays open for its whole life; closing it is
    // what stops the simulator.
    stdin_fd_ = in[1];
    // When fork failed (pid_ is negative) nothing is read, and the empty line leads to the failure
    // branch below.
    const std::string line = pid_ > 0 ? kx_test::read_line(out[0], 60) : "";
    ::close(out[0]);
    // Any first line other than exactly "ready" counts as a failed start. A throwing constructor
    // runs no destructor, so this branch must kill and reap the child and close the pipe itself.
    if (line != "ready") {
        const std::string reason = kx_test::read_quietly(err);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, 10);
            pid_ = -1;
        }
        ::close(stdin_fd_);
        throw std::runtime_error("the simulator did not start: " + reason);
    }
    // with_sim.py moved itself (the same process) into the namespace.
    const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/";
    // enter_ begins with nsenter's full path, so its first element serves both as the program to
    // execute and as argv[0] in request() and launch().
    enter_ = {find_program("nsenter"), "--net=" + ns + "net"};
    // The user namespace is joined only when the child's link has a different inode from this
    // process's; when both are the same, nsenter gets no --user option.
    if (namespace_inode(ns + "user") != namespace_inode("/proc/self/ns/user")) {
        enter_.push_back("--user=" + ns + "user");
    }
    // "--" ends nsenter's options, so options of the program run inside are not read as nsenter's.
    enter_.push_back("--");
}

Vcenter::~Vcenter()
{
    // Closing standard input ends the child's "exec cat", which the comment above says stops the
    // whole simulator.
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
    }
    // The child gets 20 seconds to exit by itself, then SIGTERM and 10 seconds, then SIGKILL and
    // 10 more; after a failed start pid_ is -1 and nothing is waited for.
    if (pid_ > 0 && !wait_for_exit(pid_, 20)) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(pid_, 10)) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, 10);
        }
    }
}

std::string Vcenter::sim_info() const
{
    return state_dir_ + "/sim-info.json";
}

std::string Vcenter::ca_file() const
{
    return state_dir_ + "/tls/ca.pem";
}

std::string Vcenter::disk_file(const std::string& vmdk_file) const
{
    // Maps "[datastore] path" to <state>/datastores/<datastore>/<path>. Example: for "[fast ssd]
    // app-01/app-01_1.vmdk" close is 9, substr(1, 8) gives "fast ssd" and substr(11) gives
    // "app-01/app-01_1.vmdk"; only the first "] " counts.
    const std::size_t close = vmdk_file.find("] ");
    if (vmdk_file.empty() || vmdk_file[0] != '[' || close == std::string::npos) {
        throw std::runtime_error("not a disk path: " + vmdk_file);
    }
    return state_dir_ + "/datastores/" + vmdk_file.substr(1, close - 1) + "/" + vmdk_file.substr(close + 2);
}

std::vector<std::string> Vcenter::inside(const std::vector<std::string>& argv) const
{
    // The prefix comes first, then `argv` unchanged.
    std::vector<std::string> all = enter_;
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string Vcenter::request(const std::string& method, const std::string& path, const std::string& body) const
{
    // Here python3 is found through the PATH seen inside the namespace, not through find_program.
    std::vector<std::string> argv = {"python3", "-B", e2e_dir + "/sim_request.py", sim_info(), method, path};
    if (!body.empty()) {
        // The body is passed as the last argument only when it is non-empty, so an empty body and
        // no body send the same command.
        argv.push_back(body);
    }
    kx_test::ChildProcess child(enter_.front(), inside(argv), {}, dir_);
    const Outcome outcome = child.wait(60);
    // Any non-zero exit of sim_request.py becomes an exception carrying its standard error.
    if (outcome.status != 0) {
        throw std::runtime_error("simulator request " + method + " " + path + " failed: " + outcome.err);
    }
    return outcome.out;
}

std::string Vcenter::snapshots(const std::string& vm) const
{
    return request("GET", "/_sim/vm/" + vm + "/snapshots");
}

std::vector<std::string> Vcenter::journal() const
{
    std::vector<std::string> requests;
    for (const std::string& line : kx_test::journal_lines(state_dir_ + "/journal.log")) {
        // Each journal line must be a JSON object with string "method" and "path"; any other line
        // throws.
        const auto entry = boost::json::parse(line).as_object();
        requests.push_back(std::string(entry.at("method").as_string()) + " " +
                           std::string(entry.at("path").as_string()));
    }
    return requests;
}

std::string world_file(const std::string& name)
{
    return kx_test::read_file(e2e_dir + "/worlds/" + name);
}

void ModuleTest::SetUp()
{
    start(world_file("backup.json"));
}

void ModuleTest::start(const std::string& world_json, const std::string& listen)
{
    // Both old objects are destroyed before anything new is made: the old simulator is stopped and
    // the old root removed (fixture_test checks that the old root is gone).
    vcenter_.reset();
    root_.reset();
    world_json_ = world_json;
    // starts_ numbers the sim, op, cwd and unpacked directories of this start, so a restart never
    // reuses an earlier start's directory. Example: the second start() uses sim2, op2 and cwd2.
    ++starts_;
    vcenter_ = std::make_unique<Vcenter>(world_json, work_ / ("sim" + std::to_string(starts_)), listen);
    vcenter_address_ = listen.substr(0, listen.rfind(':'));
    root_ = std::make_unique<kx_test::TempRoot>();
    kx_test::install_standins(root(), vcenter_->sim_info());
    kx_test::write_file(root() + "/etc/kx_logger.config",
                        "log_level Info\nlog_file_max_size 100\nlog_file_max_rotate 10\n");
    fs::create_directories(root() + "/var/tasks");
    // Readable by its owner only (0600), named after kTask: task_secret_task-1.
    kx_test::write_file(root() + "/var/tasks/task_secret_" + kTask, "task secret\n", 0600);
    fs::create_directories(op_dir());
    fs::create_directories(working_directory());
    write_config();
    // Runs last, after the simulator has created its datastores under the state directory.
    fill_disks();
}

void ModuleTest::write_config(const std::string& extra) const
{
    // Rewrites the whole file on each call, so `extra` from an earlier call is dropped. Example:
    // write_config("timeout 2\n") gives four lines, vcenter, login, ca_info and "timeout 2".
    kx_test::write_file(root() + "/etc/kx_module_vmware_vm.conf",
                        "vcenter https://" + vcenter_address_ +
                            "\n"
                            "login " +
                            vcenter_->user() + ":" + vcenter_->password() +
                            "\n"
                            "ca_info " +
                            vcenter_->ca_file() + "\n" + extra,
                        0600);
}

Outcome ModuleTest::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        int seconds)
{
    return launch(args, env)->wait(seconds);
}

std::unique_ptr<kx_test::ChildProcess> ModuleTest::launch(const std::vector<std::string>& args,
                                                          const std::map<std::string, std::string>& env)
{
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // KORVAX_ROOT and TMPDIR are set first; an entry of `env` with the same name replaces them.
    std::map<std::string, std::string> all = {{"KORVAX_ROOT", root()}, {"TMPDIR", work_.path()}};
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    const std::vector<std::string> command = vcenter_->inside(argv);
    // The first element of the command, nsenter's path, is the program executed.
    return std::make_unique<kx_test::ChildProcess>(command.front(), command, all, work_.path(), false,
                                                   working_directory());
}

std::vector<std::string> ModuleTest::backup_args(const std::string& vm, const std::string& archive,
                                                 const std::string& type) const
{
    return {"-b", vm, type, "-d", op_dir(), "-n", archive, "-m", kMediaServer, "-T", kTask};
}

std::string ModuleTest::program() const
{
    return root() + "/modules/kx_module_vmware_vm";
}

std::string ModuleTest::op_dir() const
{
    return work_ / ("op" + std::to_string(starts_));
}

std::string ModuleTest::working_directory() const
{
    return work_ / ("cwd" + std::to_string(starts_));
}

std::string ModuleTest::log() const
{
    return kx_test::read_quietly(root() + "/log/kx_module_vmware_vm.log");
}

std::string ModuleTest::media_archive(const std::string& archive) const
{
    return root() + "/var/standin/media/" + archive;
}

std::string ModuleTest::unpack_media_archive(const std::string& archive)
{
    // The name depends only on the start and the archive, so a second call for the same archive in
    // one start unpacks into the same directory.
    const std::string dir = work_ / ("unpacked" + std::to_string(starts_) + "-" + archive);
    fs::create_directories(dir);
    std::string output;
    // A non-zero status of tar throws, with tar's output in the message.
    if (kx_utils_common::run_program({"/bin/tar", "-xf", media_archive(archive), "-C", dir}, output) != 0) {
        throw std::runtime_error("cannot unpack " + media_archive(archive) + ": " + output);
    }
    return dir;
}

void ModuleTest::fill_disks() const
{
    const fs::path datastores = vcenter_->state_dir() + "/datastores";
    // Every regular file under the datastores is filled, whatever its name.
    for (fs::recursive_directory_iterator it(datastores), end; it != end; ++it) {
        if (!fs::is_regular_file(it->path())) {
            continue;
        }
        // xorshift64, seeded by the file's path.
        std::uint64_t x = std::hash<std::string>()(it->path().string()) | 1;
        // The buffer has the file's current size, so the size is kept. Words of 8 bytes are
        // written in host byte order; a tail shorter than 8 bytes stays zero. Example: a
        // 4194304-byte disk gets 524288 words, a 13-byte file one word and 5 zero bytes.
        std::string bytes(static_cast<std::size_t>(fs::file_size(it->path())), '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&bytes[i], &x, 8);
        }
        // Opening with in as well as out does not truncate, so the file is overwritten in place.
        std::ofstream out(it->path().string(), std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot fill " + it->path().string());
        }
    }
}

std::vector<std::string> ModuleTest::vddk_calls() const
{
    std::vector<std::string> calls;
    for (const std::string& line : kx_test::journal_lines(kx_test::vddk_journal_file(root()))) {
        // Each journal line starts with the function's name; the text before the first space is
        // kept, the whole line when it has no space.
        const std::string call = line.substr(0, line.find(' '));
        // The error-text calls are left out so that the expected call sequences in the tests do
        // not depend on whether the program formatted an error.
        if (call != "VixDiskLib_GetErrorText" && call != "VixDiskLib_FreeErrorText") {
            calls.push_back(call);
        }
    }
    return calls;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> client_lines(const std::string& out)
{
    // Only lines starting with one of these prefixes are kept; rfind(prefix, 0) == 0 tests for a
    // start.
    static const char* const prefixes[] = {"MODULE PID:", "KXFD PID: ", "Packed: ",         "Transferred: ",
                                           "Unpacked: ",  "MAIN ",      "Archiving mode: ", "FILE LISTING"};
    // Digits directly after the prefix up to the end of the line become <pid>: "KXFD PID: 4242"
    // gives "KXFD PID: <pid>", while "MODULE PID: 12", with a space, does not match and stays as
    // it is.
    static const std::regex pid("^(MODULE PID:|KXFD PID: )[0-9]+$");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(std::regex_replace(line, pid, "$1<pid>"));
                break;
            }
        }
    }
    return lines;
}

void ModuleTest::expect_no_secrets(const Outcome& outcome, const std::vector<std::string>& more) const
{
    // The secrets checked: the caller's `more`, the vCenter password, base64 of "user:password"
    // (the Basic credential form), and every guest credential value in the world.
    std::vector<std::string> secrets = more;
    secrets.push_back(vcenter_->password());
    secrets.push_back(kx_utils_common::base64_encode(vcenter_->user() + ":" + vcenter_->password()));
    const auto world = boost::json::parse(world_json_);
    // at("vms") throws when the world has no machines; a machine without guest or credentials adds
    // nothing.
    for (const auto& vm : world.at("vms").as_array()) {
        const auto* guest = vm.as_object().if_contains("guest");
        const auto* credentials = guest != nullptr ? guest->as_object().if_contains("credentials") : nullptr;
        if (credentials != nullptr) {
            for (const auto& user : credentials->as_object()) {
                secrets.push_back(std::string(user.value().as_string()));
            }
        }
    }
    // A run of exactly 32 lowercase hexadecimal digits, not part of a longer run of hex digits of
    // either case; a 40-digit run does not match.
    static const std::regex token("(^|[^0-9a-fA-F])[0-9a-f]{32}([^0-9a-fA-F]|$)");
    const std::pair<const char*, std::string> texts[] = {
        {"standard output", outcome.out}, {"standard error", outcome.err}, {"log", log()}};
    for (const auto& [where, text] : texts) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the " << where << ": " << secret;
        }
        EXPECT_FALSE(std::regex_search(text, token)) << "a session token in the " << where;
    }
}

} // namespace kx_e2e
