// Remote backup: the archiving program runs on another host. The task's
// files are copied there with scp, the backup command runs over ssh, and the
// meta file it made is copied back; the copies are removed from the remote
// host afterwards, also after every failure.
//
// Every ssh and scp runs from an argument vector with batch mode on, so no
// password prompt can hold the backup, and with a connection time-out. The
// command that ssh hands to the remote shell is one text by nature: every
// value in it is a single-quoted word, so the remote shell takes it as it
// is. A remote host that is this host is refused.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace paths = korvax::paths;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kRemoteSignature = "bool KxModuleUniversal::make_backup_remotely()";
const char* const kCleanupSignature = "bool KxModuleUniversal::cleanup_remote_host(const string&)";

const char* const kConnectTimeout = "5";

// Whether ssh and scp take the text as a host or user name and as nothing
// else: not empty, no leading "-" (an option), no blank or control
// character, none of `forbidden`.
bool is_remote_name(const std::string& text, const std::string& forbidden)
{
    if (text.empty() || text[0] == '-') {
        return false;
    }
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// ---- This host ----

// An IPv4 address as 4 bytes, an IPv6 one as 16 (an IPv4 address mapped
// into IPv6 as its 4); empty for any other family.
std::string address_bytes(const sockaddr* address)
{
    if (address == nullptr) {
        return "";
    }
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const std::string bytes(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) ? bytes.substr(12) : bytes;
    }
    return "";
}

// Addresses that reach this host whatever its interfaces: the loopback
// networks, and the unspecified address, which a connection takes for this
// host.
bool always_this_host(const std::string& bytes)
{
    if (bytes.size() == 4) {
        return bytes[0] == 127 || bytes == std::string(4, '\0');
    }
    return bytes == std::string(15, '\0') + '\1' || bytes == std::string(16, '\0');
}

// The addresses of this host's interfaces.
std::vector<std::string> own_addresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const std::string bytes = address_bytes(entry->ifa_addr);
        if (!bytes.empty()) {
            addresses.push_back(bytes);
        }
    }
    return addresses;
}

// A host name as names compare: lower case, without a final ".".
std::string comparable_name(const std::string& name)
{
    std::string text = boost::algorithm::to_lower_copy(name);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// Whether `host` names this host: "localhost" or a name below it, this
// host's own name (whole or its first label), or a name or address that
// resolves to a loopback, unspecified or own address. A remote backup there
// would have its clean-up remove the client's own files.
bool is_this_host(const std::string& host)
{
    const std::string name = comparable_name(host);
    if (name == "localhost" || boost::algorithm::ends_with(name, ".localhost")) {
        return true;
    }
    char own[HOST_NAME_MAX + 1] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
        const std::string own_name = comparable_name(own);
        if (name == own_name || name == own_name.substr(0, own_name.find('.'))) {
            return true;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false; // no address of this host
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
    const std::vector<std::string> own_list = own_addresses();
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const std::string bytes = address_bytes(entry->ai_addr);
        if (!bytes.empty() &&
            (always_this_host(bytes) || std::find(own_list.begin(), own_list.end(), bytes) != own_list.end())) {
            return true;
        }
    }
    return false;
}

// ---- Commands ----

// A command line for the remote shell: `head` (fixed text) followed by the
// values, each a single-quoted word.
std::string remote_command(const std::string& head, const std::vector<std::string>& values)
{
    std::string text = head;
    for (const std::string& value : values) {
        text += " " + kx_utils_common::shell_quote(value);
    }
    return text;
}

// A local path as scp's argument: one that starts with "/" or "./" is never
// taken for "host:path".
std::string local_scp_path(const std::string& path)
{
    return path.compare(0, 1, "/") == 0 ? path : "./" + path;
}

// Whether the installed scp offers -s, the SFTP protocol: the usage that it
// prints when run without operands lists its option letters in the first
// brackets.
bool scp_offers_sftp()
{
    std::string usage;
    kx_utils_common::run_program({paths::tool(paths::Tool::Scp)}, usage);
    const std::size_t open = usage.find("[-");
    const std::size_t close = usage.find(']', open);
    return open != std::string::npos && close != std::string::npos &&
           usage.substr(open + 2, close - open - 2).find('s') != std::string::npos;
}

// The remote host: the commands that reach it. Each gives up when no
// connection is made within the time-out, so an unreachable host holds
// neither the backup, nor its clean-up, nor a termination.
class RemoteHost {
public:
    RemoteHost(std::string user, std::string host) : user_(std::move(user)), host_(std::move(host)) {}

    // ssh with `options` before the host, running `command` there.
    std::vector<std::string> ssh(const std::string& command, const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> argv = {paths::tool(paths::Tool::Ssh),
                                         "-q",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         std::string("ConnectTimeout=") + kConnectTimeout};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-l", user_, host_, command});
        return argv;
    }

    // The ssh command without its remote command, as the log shows it.
    std::string prefix_text() const
    {
        std::vector<std::string> argv = ssh("");
        argv.pop_back();
        return kx_utils_common::command_text(argv) + " ";
    }

    std::vector<std::string> copy_to(const std::string& local, const std::string& remote) const
    {
        return scp(local_scp_path(local), target(remote));
    }

    std::vector<std::string> copy_from(const std::string& remote, const std::string& local) const
    {
        return scp(target(remote), local_scp_path(local));
    }

private:
    std::string target(const std::string& path) const { return user_ + "@" + host_ + ":" + path; }

    // With the SFTP protocol where scp offers it: then no remote shell
    // reads the remote path.
    std::vector<std::string> scp(const std::string& from, const std::string& to) const
    {
        if (!sftp_) {
            sftp_ = scp_offers_sftp();
        }
        std::vector<std::string> argv = {paths::tool(paths::Tool::Scp)};
        if (*sftp_) {
            argv.push_back("-s");
        }
        argv.insert(argv.end(),
                    {"-o", "BatchMode=yes", "-o", std::string("ConnectTimeout=") + kConnectTimeout, from, to});
        return argv;
    }

    std::string user_;
    std::string host_;
    mutable std::optional<bool> sftp_; // asked at the first copy
};

// Runs one command; on failure `output` holds what it wrote.
bool run_step(const std::vector<std::string>& argv, std::string& output)
{
    output.clear();
    return kx_utils_common::run_program(argv, output) == 0;
}

void log_command_error(const std::vector<std::string>& argv, const std::string& output)
{
    KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": the following command produced an error: "
                                 << korvax::escaped_for_log(kx_utils_common::command_text(argv)) << "\n"
                                 << "command output: " << korvax::escaped_for_log(output) << std::endl;
}

// Checks that a remote host and user are names that ssh and scp take as
// such, and that the host is not this host.
bool is_acceptable_remote_host(const std::string& host, const std::string& user)
{
    if (!is_remote_name(host, "@") || !is_remote_name(user, "@:")) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": the remote host "
                                     << korvax::escaped_for_log(korvax::as_quoted(host)) << " or user "
                                     << korvax::escaped_for_log(korvax::as_quoted(user))
                                     << " is not a plain host or user name" << std::endl;
        return false;
    }
    if (is_this_host(host)) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": the remote host "
                                     << korvax::escaped_for_log(korvax::as_quoted(host))
                                     << " is this host, whose own files the remote clean-up would remove" << std::endl;
        return false;
    }
    return true;
}

// "... is not supported for remote backup kxfd mode".
void log_unsupported(const char* what)
{
    KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": " << what << " is not supported for remote backup kxfd mode"
                                 << std::endl;
}

} // namespace

// What the steps of one remote backup share. The task secret, the meta
// file and the resource list have the same paths on both hosts.
struct KxModuleUniversal::RemoteBackup {
    RemoteBackup(const std::string& user, const std::string& host_name) : remote(user, host_name), host(host_name) {}

    RemoteHost remote;
    std::string host;
    KxfdCommand command; // the archiving command that the remote host runs
    std::string secret;
    std::string meta;
    std::string snapshot_directory;
    bool restrictions = false;       // whether the restriction list exists and goes along
    std::string remote_restrictions; // where the restriction list goes
};

bool KxModuleUniversal::make_backup_remotely()
{
    backup_done = false;
    const bool done = kx_framework::guarded(kRemoteSignature, kx_framework::kFilesystemOrException, false, [this]() {
        RemoteBackup backup(options_.remote_user, options_.remote_host);
        if (!prepare_remote_backup(backup) || !probe_remote_host(backup) || !copy_files_to_remote_host(backup) ||
            !run_kxfd_remotely(backup) || !fetch_remote_meta_file(backup)) {
            return false;
        }
        if (!remove_remote_copies()) {
            KxLogStream(KxLogLvl::Warning)
                << kRemoteSignature << ": unable to cleanup remote host: " << korvax::escaped_for_log(backup.host)
                << std::endl;
        }
        return true;
    });
    if (!done) {
        // Whichever step failed: the copies made so far go.
        remove_remote_copies();
    }
    backup_done = done;
    return done;
}

// The options that a remote backup refuses, and the command that the
// remote host runs.
bool KxModuleUniversal::prepare_remote_backup(RemoteBackup& backup)
{
    KxfdCommand& command = backup.command;
    if (!make_backup_cmd_common(command)) {
        return false;
    }
    if (options_.autonomous_mode) {
        log_unsupported("Autonomous mode");
        return false;
    }
    // The task secret goes to the remote host: a task is needed.
    if (options_.task_id.empty()) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": Task ID is empty" << std::endl;
        return false;
    }
    command.add(" -M " + options_.media_server + " -N " + options_.archive_name,
                {"-M", options_.media_server, "-N", options_.archive_name});
    if (!add_server_target(command, kRemoteSignature)) {
        return false;
    }
    backup.secret = get_task_secret();
    backup.meta = meta_filename();
    command.add(" -m " + backup.meta, {"-m", backup.meta});
    if (options_.dgst) {
        log_unsupported("Digital signature");
        return false;
    }
    backup.snapshot_directory = snapshot_directory_path();
    backup.restrictions = fs::exists(options_.restriction_list);
    backup.remote_restrictions =
        backup.snapshot_directory + "/" + fs::path(options_.restriction_list).filename().string();
    if (options_.local_restrictions && backup.restrictions) {
        command.add(" -X " + backup.remote_restrictions, {"-X", backup.remote_restrictions});
    }
    if (options_.crypto != "nocrypt") {
        log_unsupported("Encrytping signature");
        return false;
    }
    return is_acceptable_remote_host(backup.host, options_.remote_user);
}

// The host answers, holds the operation directory, and gets the snapshot
// directory and the tasks directory.
bool KxModuleUniversal::probe_remote_host(const RemoteBackup& backup) const
{
    const std::string& host = backup.host;
    std::string output;
    KxLogStream(KxLogLvl::Info) << "Testing connection to remote host: " << korvax::escaped_for_log(host) << std::endl;
    if (!run_step(backup.remote.ssh("exit 0", {"-o", "PasswordAuthentication=no", "-o", "PubkeyAuthentication=yes"}),
                  output)) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": the ssh unable to connect. "
                                     << "command output: " << korvax::escaped_for_log(output) << "\n"
                                     << "ssh connection failed to: " << korvax::escaped_for_log(host) << std::endl;
        return false;
    }
    const std::string& directory = options_.tmp_operation_directory;
    if (!run_step(backup.remote.ssh(remote_command("test -d", {directory})), output)) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << "command output: " << korvax::escaped_for_log(output)
                                     << "\n"
                                     << "folder: " << korvax::escaped_for_log(directory)
                                     << " does not exist on remote host: " << korvax::escaped_for_log(host)
                                     << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Creating directories on remote host: " << korvax::escaped_for_log(host)
                                << std::endl;
    const auto mkdir =
        backup.remote.ssh(remote_command("mkdir -p", {backup.snapshot_directory, paths::tasks_dir() + "/"}));
    if (!run_step(mkdir, output)) {
        log_command_error(mkdir, output);
        return false;
    }
    return true;
}

// The task secret, the resource list and the restriction list go to the
// remote host. From the first copy on, every way out removes the copies;
// so does the termination of the module.
bool KxModuleUniversal::copy_files_to_remote_host(const RemoteBackup& backup)
{
    KxLogStream(KxLogLvl::Info) << "Coping files to remote host: " << korvax::escaped_for_log(backup.host) << std::endl;
    {
        std::lock_guard<std::mutex> lock(remote_copies_mutex_);
        remote_copies_made_ = true;
    }
    const RemoteHost& remote = backup.remote;
    std::vector<std::vector<std::string>> copies = {
        remote.copy_to(backup.secret, backup.secret),
        // The secret stays readable by its owner only, whatever mode the
        // copy was made with.
        remote.ssh(remote_command("chmod 600", {backup.secret})),
    };
    if (!options_.resource_list_file.empty()) {
        copies.push_back(remote.copy_to(options_.resource_list_file, options_.resource_list_file));
    }
    if (backup.restrictions) {
        copies.push_back(remote.copy_to(options_.restriction_list, backup.remote_restrictions));
    }
    for (const auto& copy : copies) {
        std::string output;
        if (!run_step(copy, output)) {
            log_command_error(copy, output);
            return false;
        }
    }
    return true;
}

// The archiving program runs on the remote host; its lines come back as a
// local run's would.
bool KxModuleUniversal::run_kxfd_remotely(const RemoteBackup& backup)
{
    KxLogStream(KxLogLvl::Info) << "Starting remote KXFD execution on remote host: "
                                << korvax::escaped_for_log(backup.host) << std::endl;
    KxfdCommand remote_run;
    remote_run.argv = backup.remote.ssh(remote_command("cd / &&", backup.command.argv) + " 2>&1");
    remote_run.display = kx_utils_common::command_text(remote_run.argv);
    std::string output;
    std::string result;
    // The process number that the remote kxfd reports is one of the remote
    // host: no signal of this host may go to it.
    std::atomic<pid_t> remote_pid{0};
    if (!run_kxfd_command(remote_run, output, remote_pid, result)) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": remote KXFD command "
                                     << korvax::escaped_for_log(remote_run.display) << "\n"
                                     << " produced an error, "
                                     << "kxfd out: " << korvax::escaped_for_log(output) << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Remote KXFD execution finished successfully" << std::endl;
    return true;
}

// The meta file that the remote run made comes back to the same path here.
bool KxModuleUniversal::fetch_remote_meta_file(const RemoteBackup& backup) const
{
    const std::string& host = backup.host;
    std::string output;
    const auto test_meta = backup.remote.ssh(remote_command("test -f", {backup.meta}));
    if (!run_step(test_meta, output)) {
        KxLogStream(KxLogLvl::Error) << kRemoteSignature << ": the following command produced an error: "
                                     << korvax::escaped_for_log(kx_utils_common::command_text(test_meta)) << "\n"
                                     << "command output: " << korvax::escaped_for_log(output) << "\n"
                                     << "metafile: " << korvax::escaped_for_log(backup.meta)
                                     << " does not exist on remote host: " << korvax::escaped_for_log(host)
                                     << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Coping resulting files from remote host: " << korvax::escaped_for_log(host)
                                << std::endl;
    const auto copy_back = backup.remote.copy_from(backup.meta, backup.meta);
    if (!run_step(copy_back, output)) {
        log_command_error(copy_back, output);
        return false;
    }
    return true;
}

bool KxModuleUniversal::remove_remote_copies()
{
    std::lock_guard<std::mutex> lock(remote_copies_mutex_);
    if (!remote_copies_made_) {
        return true;
    }
    const bool removed = cleanup_remote_host(RemoteHost(options_.remote_user, options_.remote_host).prefix_text());
    remote_copies_made_ = !removed;
    return removed;
}

bool KxModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix)
{
    KxLogStream(KxLogLvl::Info) << "Cleaning remote host" << std::endl;
    const RemoteHost remote(options_.remote_user, options_.remote_host);
    std::vector<std::string> files;
    if (!options_.resource_list_file.empty()) {
        files.push_back(options_.resource_list_file);
    }
    files.push_back(get_task_secret());
    files.push_back(meta_filename());
    boost::system::error_code ec;
    if (fs::exists(options_.restriction_list, ec)) {
        files.push_back(snapshot_directory_path() + "/" + fs::path(options_.restriction_list).filename().string());
    }
    bool ok = true;
    for (const std::string& command :
         {remote_command("rm --", files), remote_command("rmdir --", {snapshot_directory_path()})}) {
        std::string output;
        if (!run_step(remote.ssh(command), output)) {
            // `ssh_prefix` is how the log shows the ssh command that reaches
            // the host; the command itself is made from the options.
            KxLogStream(KxLogLvl::Warning)
                << kCleanupSignature
                << ": the following command produced an error: " << korvax::escaped_for_log(ssh_prefix)
                << korvax::escaped_for_log(kx_utils_common::shell_quote(command)) << "\n"
                << "command output: " << korvax::escaped_for_log(output) << std::endl;
            ok = false;
        }
    }
    return ok;
}
