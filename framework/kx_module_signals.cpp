// Signals: termination (SIGINT, SIGTERM, SIGHUP, SIGSEGV), pause (SIGTSTP)
// and continue (SIGCONT), both forwarded to the running kxfd, and SIGPIPE.
//
// The programs the module starts lead process groups of their own, so a
// terminal's hangup reaches the module alone: it ends them in the same order
// as a SIGTERM, instead of leaving them running. A hangup that was ignored
// when the module started (nohup) stays ignored: the operator asked for the
// run to go on after the terminal closes.
//
// SIGINT, SIGTERM, SIGHUP, SIGTSTP and SIGCONT are blocked in every thread and read
// from a signalfd by one receiving thread; SIGSEGV and SIGPIPE have handlers
// of their own.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_process.h"
#include "kx_quoting.h"
#include "kx_run.h"

#include <boost/filesystem.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>

std::atomic<KxModuleUniversal*> KxModuleSignalHandler::module_ptr_{nullptr};
std::atomic_flag KxModuleSignalHandler::shutdown_started_ = ATOMIC_FLAG_INIT;
std::atomic<bool> KxModuleSignalHandler::termination_logged_{false};

namespace {

// Received by the receiving thread.
const int kReceivedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// What the operation's threads wait on: the pause and the start of the
// termination. Never destroyed, so a thread may still wait on it while the
// process ends.
struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool terminating = false;     // guarded by mutex
    bool operation_ended = false; // guarded by mutex
};

Control& control()
{
    static Control* c = new Control;
    return *c;
}

// Whether SIGHUP is set to be ignored (as nohup sets it).
bool hangup_ignored()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    return sigaction(SIGHUP, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_IGN;
}

// The signals of the receiving thread. A signal that is blocked is held
// even when it is ignored, so an ignored hangup must stay out of the set.
sigset_t received_signals(bool without_hangup)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kReceivedSignals) {
        if (sig != SIGHUP || !without_hangup) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

// Writes the text with write(2) only: safe inside a signal handler.
void write_raw(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// The decimal digits of a positive number into `out`; their count.
std::size_t decimal(long value, char* out)
{
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof digits);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    return n;
}

// Standard output and standard error flushed, then the process ends with
// the termination status. exit() is not used: it would destroy static
// objects that the operation's threads may still be using.
[[noreturn]] void end_terminated_process()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(korvax::to_uint(korvax::ExitStatus::Terminated));
}

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

} // namespace

KxModuleSignalHandler::FaultStack::FaultStack()
{
    // Room for the fault handler's frames and the system's signal frame,
    // above a guard page: a handler that overflows this stack too faults
    // again and ends with the default action.
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    std::size_t size = 64 * 1024;
    if (minimum > 0) {
        size = std::max(size, 4 * static_cast<std::size_t>(minimum));
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    length_ = page + (size + page - 1) / page * page;
    void* mapping = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return; // the handler runs on the thread's own stack
    }
    mapping_ = mapping;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping_) + page;
    stack.ss_size = length_ - page;
    installed_ = mprotect(mapping_, page, PROT_NONE) == 0 && sigaltstack(&stack, &previous_) == 0;
}

KxModuleSignalHandler::FaultStack::~FaultStack()
{
    if (installed_) {
        sigaltstack(&previous_, nullptr);
    }
    if (mapping_ != nullptr) {
        munmap(mapping_, length_);
    }
}

bool kx_framework::is_own_descendant(pid_t pid)
{
    const pid_t self = getpid();
    pid_t current = pid;
    for (int depth = 0; depth < 4 && current > 1; ++depth) {
        const pid_t parent = kx_utils_common::parent_process(current);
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

KxModuleSignalHandler::KxModuleSignalHandler(KxModuleUniversal* module) : hangup_ignored_(hangup_ignored())
{
    module_ptr_.store(module);
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        control().operation_ended = false;
    }
    // A fault inside the fault handler ends the process at once. On the
    // alternate stack of the faulting thread, where it has one: a stack
    // overflow leaves no room on its own.
    install(SIGSEGV, &KxModuleSignalHandler::fault_handler, SA_RESETHAND | SA_ONSTACK);
    // A handler, not SIG_IGN: an ignored disposition would be inherited by
    // every program that the module starts.
    install(SIGPIPE, &KxModuleSignalHandler::sigpipe_handler, SA_RESTART);

    const sigset_t received = received_signals(hangup_ignored_);
    pthread_sigmask(SIG_BLOCK, &received, &previous_mask_);
    signal_fd_.reset(signalfd(-1, &received, SFD_CLOEXEC));
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
    std::string failure;
    if (!signal_fd_.valid() || !wake_fd_.valid()) {
        failure = std::strerror(errno);
    } else {
        try {
            receiver_ = std::thread([this] { receive(); });
        } catch (const std::system_error& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        // Without the receiving thread the signals keep their default
        // actions rather than being held for nobody.
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        KxLogStream(KxLogLvl::Error) << "Unable to receive signals: " << korvax::escaped_for_log(failure) << std::endl;
    }
}

KxModuleSignalHandler::~KxModuleSignalHandler()
{
    stop_receiving();
    for (int sig : kHandledSignals) {
        if (sig != SIGHUP || !hangup_ignored_) {
            install(sig, SIG_DFL, 0);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    module_ptr_.store(nullptr);
}

void KxModuleSignalHandler::stop_receiving()
{
    if (!receiver_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    const ssize_t written = write(wake_fd_.get(), &one, sizeof one);
    (void)written;
    // A termination under way never lets the thread return: it ends the
    // process while this one waits.
    receiver_.join();
}

void KxModuleSignalHandler::receive()
{
    const FaultStack fault_stack;
    for (;;) {
        pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue; // EINTR; nothing else can fail with these arguments
        }
        if (fds[1].revents != 0) {
            return;
        }
        signalfd_siginfo info;
        if (read(signal_fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            shutdown_handler(sig);
        } else if (sig == SIGTSTP) {
            pause_handler(sig);
        } else if (sig == SIGCONT) {
            continue_handler(sig);
        }
    }
}

void KxModuleSignalHandler::shutdown_handler(int sig)
{
    if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP) {
        return;
    }
    if (shutdown_started_.test_and_set()) {
        return;
    }
    KxModuleUniversal* module = nullptr;
    {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.terminating = true;
        if (!c.operation_ended) {
            module = module_ptr_.load();
        }
    }
    // Paused threads go on, so they can see their stop flags.
    control().changed.notify_all();

    const int self = static_cast<int>(getpid());
    kx_utils_common::kill_childs(self);
    if (module != nullptr) {
        module->handle_shutdown_signal();
    }
    // Other threads may have started programs while the module released its
    // resource: from now on only this thread may, and those are ended too.
    kx_utils_common::reserve_program_starts_to_this_thread();
    kx_utils_common::kill_childs(self);

    KxLogStream(KxLogLvl::Info) << "Module was terminated. PID: " << self << std::endl;
    termination_logged_.store(true);
    end_terminated_process();
}

void KxModuleSignalHandler::fault_handler(int /*sig*/)
{
    // Only calls that are safe inside a signal handler.
    if (KxModuleUniversal* module = module_ptr_.load()) {
        const pid_t kxfd = module->kxfd_pid.load();
        if (kxfd > 0 && kx_framework::is_own_descendant(kxfd)) {
            kill(kxfd, SIGTERM);
        }
    }
    const bool info_shown = (KxLogStream::global_log_level_ & KxLogLvl::Info) != 0 && KxLogStream::m_logging_enabled;
    if (info_shown && !termination_logged_.exchange(true)) {
        static const char kText[] = "Info: Module was terminated. PID: ";
        char line[sizeof kText + 24];
        std::memcpy(line, kText, sizeof kText - 1);
        std::size_t length = sizeof kText - 1;
        length += decimal(static_cast<long>(getpid()), line + length);
        line[length++] = '\n';
        write_raw(STDOUT_FILENO, line, length);
    }
    _exit(korvax::to_uint(korvax::ExitStatus::Terminated));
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

void KxModuleSignalHandler::wait_while_paused()
{
    KxModuleUniversal* module = module_ptr_.load();
    if (module == nullptr || !module->is_paused()) {
        return;
    }
    Control& c = control();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait(lock, [&] { return c.terminating || !module->is_paused(); });
}

bool KxModuleSignalHandler::terminating()
{
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().terminating;
}

void KxModuleSignalHandler::hold_if_terminating()
{
    if (!terminating()) {
        return;
    }
    for (;;) {
        ::pause();
    }
}

void KxModuleSignalHandler::operation_ended()
{
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        if (!control().terminating) {
            control().operation_ended = true;
            return;
        }
    }
    hold_if_terminating();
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
    std::lock_guard<std::mutex> lock(control().mutex);
    paused.store(true);
}

bool KxModuleUniversal::is_paused() const
{
    return paused.load();
}

void KxModuleUniversal::continue_working()
{
    KxLogStream(KxLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        paused.store(false);
    }
    control().changed.notify_all();
}

void KxModuleUniversal::between_steps()
{
    KxModuleSignalHandler::wait_while_paused();
    KxModuleSignalHandler::hold_if_terminating();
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
            remove_remote_copies();
            release_backup_resource();
        }
        break;
    case KxModuleOperations::Restore:
        remove_restore_directory_on_shutdown();
        break;
    case KxModuleOperations::ApplyReplica:
        remove_reference_snapshot_directory();
        break;
    case KxModuleOperations::DeleteFromClientDefinedStorage:
        remove_private_directory();
        break;
    case KxModuleOperations::VerifyInClientDefinedStorage:
        remove_private_directory();
        remove_esign_files_on_shutdown();
        break;
    default:
        break;
    }
}

bool KxModuleUniversal::release_backup_resource()
{
    std::lock_guard<std::mutex> lock(release_mutex_);
    if (!backup_released_) {
        backup_released_ = true;
        release_result_ = release_resource_after_backup();
    }
    return release_result_;
}

void KxModuleUniversal::remove_restore_directory_on_shutdown()
{
    // The restore directory goes with everything extracted into it, whether
    // this run made it or an earlier part or run left it; before it is
    // defined the temporary directory is the client's own "-d", which stays.
    if (!remove_tmp_directory || !restore_directory_defined_.load()) {
        return;
    }
    const std::string& directory = options_.tmp_operation_directory;
    KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: " << korvax::escaped_for_log(directory)
                                << std::endl;
    boost::system::error_code ec;
    boost::filesystem::remove_all(directory, ec);
    if (ec) {
        KxLogStream(KxLogLvl::Error) << "Unable to remove temporary operation directory: "
                                     << korvax::escaped_for_log(directory) << ": " << ec.message() << std::endl;
    }
}
