// Signals: termination (SIGINT, SIGTERM, SIGSEGV), pause (SIGTSTP) and
// continue (SIGCONT), both forwarded to the running kxfd, and SIGPIPE.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_process.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

std::atomic<KxModuleUniversal*> KxModuleSignalHandler::module_ptr_{nullptr};
std::atomic_flag KxModuleSignalHandler::shutdown_started_ = ATOMIC_FLAG_INIT;

namespace {

const int kTerminationSignals[] = {SIGINT, SIGTERM, SIGSEGV};
const int kHandledSignals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

void install(int sig, void (*handler)(int), int flags, std::initializer_list<int> blocked)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (int other : blocked) {
        sigaddset(&action.sa_mask, other);
    }
    sigaction(sig, &action, nullptr);
}

// The parent process id of `pid`, read from /proc with async-signal-safe
// calls only; -1 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    char path[64];
    char buffer[512];
    // "/proc/<pid>/stat" without snprintf.
    char digits[16];
    int n = 0;
    for (pid_t rest = pid; rest > 0 && n < 15; rest /= 10) {
        digits[n++] = static_cast<char>('0' + rest % 10);
    }
    std::size_t len = 0;
    for (const char* p = "/proc/"; *p; ++p) {
        path[len++] = *p;
    }
    while (n > 0) {
        path[len++] = digits[--n];
    }
    for (const char* p = "/stat"; *p; ++p) {
        path[len++] = *p;
    }
    path[len] = '\0';

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    buffer[got] = '\0';
    // "<pid> (<name>) <state> <ppid> ...": the name may hold ")" itself.
    const char* close_paren = nullptr;
    for (const char* p = buffer; *p; ++p) {
        if (*p == ')') {
            close_paren = p;
        }
    }
    if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0'
        || close_paren[3] != ' ') {
        return -1;
    }
    pid_t parent = 0;
    for (const char* p = close_paren + 4; *p >= '0' && *p <= '9'; ++p) {
        parent = parent * 10 + (*p - '0');
    }
    return parent;
}

} // namespace

bool kx_framework::is_own_descendant(pid_t pid)
{
    const pid_t self = getpid();
    pid_t current = pid;
    for (int depth = 0; depth < 4 && current > 1; ++depth) {
        const pid_t parent = parent_of(current);
        if (parent == self) {
            return true;
        }
        current = parent;
    }
    return false;
}

std::unique_ptr<KxModuleSignalHandler> KxModuleSignalHandler::init(KxModuleUniversal* module)
{
    return std::make_unique<KxModuleSignalHandler>(module);
}

KxModuleSignalHandler::KxModuleSignalHandler(KxModuleUniversal* module)
{
    module_ptr_.store(module);
    // While the termination runs, a pause must not stop it half-way.
    for (int sig : kTerminationSignals) {
        install(sig, &KxModuleSignalHandler::shutdown_handler, 0,
                {SIGINT, SIGTERM, SIGTSTP, SIGCONT});
    }
    // Interrupted reads and waits go on after a pause.
    install(SIGTSTP, &KxModuleSignalHandler::pause_handler, SA_RESTART, {});
    install(SIGCONT, &KxModuleSignalHandler::continue_handler, SA_RESTART, {});
    // A handler, not SIG_IGN: an ignored disposition would be inherited by
    // every program that the module starts.
    install(SIGPIPE, &KxModuleSignalHandler::sigpipe_handler, SA_RESTART, {});
}

KxModuleSignalHandler::~KxModuleSignalHandler()
{
    for (int sig : kHandledSignals) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    module_ptr_.store(nullptr);
}

void KxModuleSignalHandler::shutdown_handler(int sig)
{
    if (sig != SIGINT && sig != SIGTERM && sig != SIGSEGV) {
        return;
    }
    if (shutdown_started_.test_and_set()) {
        // Another thread is already ending the process; a fault inside the
        // clean-up must not loop.
        if (sig == SIGSEGV) {
            _exit(korvax::to_uint(korvax::ExitStatus::Terminated));
        }
        return;
    }
    kx_utils_common::kill_childs(static_cast<int>(getpid()));
    if (KxModuleUniversal* module = module_ptr_.load()) {
        module->handle_shutdown_signal();
    }
    KxLogStream(KxLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
    std::exit(korvax::to_uint(korvax::ExitStatus::Terminated));
}

void KxModuleSignalHandler::pause_handler(int sig)
{
    KxModuleUniversal* module = module_ptr_.load();
    if (sig != SIGTSTP || module == nullptr) {
        return;
    }
    module->send_signal_to_kxfd(SIGTSTP);
    module->set_to_pause();
}

void KxModuleSignalHandler::continue_handler(int sig)
{
    KxModuleUniversal* module = module_ptr_.load();
    if (sig != SIGCONT || module == nullptr) {
        return;
    }
    module->continue_working();
    module->send_signal_to_kxfd(SIGCONT);
}

void KxModuleSignalHandler::sigpipe_handler(int /*sig*/)
{
    // A broken pipe must not end the program; the failed write reports it.
}

bool KxModuleUniversal::send_signal_to_kxfd(int sig)
{
    const pid_t pid = kxfd_pid.load();
    // The number comes from another program's output: signal only a process
    // that this module started.
    if (pid <= 0 || !kx_framework::is_own_descendant(pid)) {
        return false;
    }
    return kx_utils_common::send_signal(static_cast<int>(pid), sig);
}

void KxModuleUniversal::set_to_pause()
{
    KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
    paused.store(true);
    while (is_paused()) {
        sleep(1);
    }
}

bool KxModuleUniversal::is_paused() const
{
    return paused.load();
}

void KxModuleUniversal::continue_working()
{
    KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
    paused.store(false);
}

void KxModuleUniversal::handle_shutdown_signal()
{
    shutdown_requested.store(true);
    switch (options_.operation) {
    case KxModuleOperations::Backup:
    case KxModuleOperations::BackupList:
    case KxModuleOperations::CreateReplica:
        // Before the preparation started nothing of the resource is held,
        // and the directory and name it is built from are not checked yet.
        if (backup_preparation_started_.load()) {
            release_resource_after_backup();
        }
        break;
    case KxModuleOperations::Restore:
        remove_restore_directory_on_shutdown();
        break;
    case KxModuleOperations::ApplyReplica:
        remove_reference_snapshot_directory();
        break;
    case KxModuleOperations::DeleteFromClientDefinedStorage:
    case KxModuleOperations::VerifyInClientDefinedStorage:
        remove_private_directory();
        break;
    default:
        break;
    }
}

void KxModuleUniversal::remove_restore_directory_on_shutdown()
{
    // Only the restore directory that this operation made is removed; before
    // it exists the temporary directory is the client's own "-d".
    if (!remove_tmp_directory || !restore_directory_created_.load()) {
        return;
    }
    const std::string& directory = options_.tmp_operation_directory;
    KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: " << directory << std::endl;
    boost::system::error_code ec;
    boost::filesystem::remove_all(directory, ec);
    if (ec) {
        KxLogStream(KxLogLvl::Error) << "Unable to remove temporary operation directory: " << directory
                                     << ": " << ec.message() << std::endl;
    }
}
