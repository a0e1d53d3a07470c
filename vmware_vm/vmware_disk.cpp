// The disk library session: init, connect, deinit; one open disk; the
// library's callbacks and error texts.
#include "vmware_disk.h"

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_modules_common.h"
#include "kx_process.h"
#include "kx_quoting.h"
#include "kx_utils_common.h"
#include "vddk_call.h"
#include "vmware_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <unistd.h>

using std::string;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kInitSignature =
    "static bool VmWareDiskLib::init(const string&, const string&, const string&, const string&, const string&, "
    "const uint32&, const uint32&, const string&, bool, bool)";
const char* const kConnectSignature = "static bool VmWareDiskLib::connect(const string&, bool)";
const char* const kDeinitSignature = "static bool VmWareDiskLib::deinit()";
const char* const kTerminationSignature =
    "static bool VmWareDiskLib::end_session_on_termination(std::chrono::milliseconds)";
const char* const kDiskSignature = "VmWareDisk::VmWareDisk(VixDiskLibConnection, const string&, uint32, const string&)";
const char* const kDiskDtorSignature = "VmWareDisk::~VmWareDisk()";

// Why a call refuses once the termination has begun.
const char* const kTerminated = "the module is being terminated";
const char* const kSessionEnded = "the disk library session is ended by the termination of the module";

// The most attempts of prepare-for-access: the counter starts at this value
// and is decremented before each attempt.
constexpr int kPrepareCounter = 300;

// Overwrites a secret before the string lets its storage go.
void wipe(string& secret)
{
    if (!secret.empty()) {
        ::explicit_bzero(&secret[0], secret.size());
    }
    secret.clear();
}

// "host_identity": the host name and the caller's identity text. The buffer
// holds the longest host name Linux allows (64 characters) and its end; the
// C library refuses a buffer without room for the end, and the host name
// would be lost.
string app_identity(const string& identity)
{
    char host[64 + 1] = {};
    if (::gethostname(host, sizeof host) != 0) {
        host[0] = '\0';
    }
    host[sizeof host - 1] = '\0';
    return string(host) + "_" + identity;
}

// The library's format text with its arguments.
string convert_func(const char* format, va_list args)
{
    if (format == nullptr) {
        return {};
    }
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    return text;
}

// The library's text as one log message. The library names disks by their
// paths, which may hold control characters: these are shown escaped, and
// only the line end of the text itself stays.
string library_message(const char* format, va_list args)
{
    string text = convert_func(format, args);
    const bool line_end = !text.empty() && text.back() == '\n';
    if (line_end) {
        text.pop_back();
    }
    return korvax::escaped_for_log(text) + (line_end ? "\n" : "");
}

} // namespace

// ---------------------------------------------------------------- callbacks

void log_func(const char* format, va_list args)
{
    KxLogStream(KxLogLvl::Info) << ": VixDiskLib: " << library_message(format, args);
}

void warn_func(const char* format, va_list args)
{
    KxLogStream(KxLogLvl::Warning) << ": VixDiskLib: " << library_message(format, args);
}

void panic_func(const char* format, va_list args)
{
    {
        KxLogStream(KxLogLvl::Error) << ": VixDiskLib: " << library_message(format, args);
    }
    // The library is in an unknown state, possibly on one of its own threads:
    // no destructor of this process may run any more.
    kx_unicout().flush();
    kx_unicerr().flush();
    std::fflush(nullptr);
    std::_Exit(10);
}

string get_vmware_error_text(uint64 code)
{
    char* text = VDDK_CALL(VixDiskLib_GetErrorText, code, nullptr);
    if (text == nullptr) {
        return "VixDiskLib error " + std::to_string(code);
    }
    string result = korvax::escaped_for_log(text);
    VDDK_CALL(VixDiskLib_FreeErrorText, text);
    return result;
}

string vddk::library_error(VixError code)
{
    return ", error: " + get_vmware_error_text(code);
}

// The owners of the session's records free them only when the process ends
// without deinit, when the log may be gone already: no trace.
void VixConnectParamsDeleter::operator()(VixDiskLibConnectParams* params) const noexcept
{
    VixDiskLib_FreeConnectParams(params);
}

void VixConnectionDeleter::operator()(VixDiskLibConnection connection) const noexcept
{
    VixDiskLib_Disconnect(connection);
}

// ---------------------------------------------------------------- session

VmWareDiskLib::Session VmWareDiskLib::_session;
VmWareDiskLib::Transfers VmWareDiskLib::_transfers;
std::atomic<bool> VmWareDiskLib::_terminating{false};
VmWareDiskLib::Waits VmWareDiskLib::_waits;

VmWareDiskLib::VmWareDiskLib() = default;

VmWareDiskLib::~VmWareDiskLib() = default;

void VmWareDiskLib::set_vm_moref(const string& vm_id)
{
    _session.vm_moref = "moref=" + vm_id;
}

void VmWareDiskLib::set_waits(const Waits& waits)
{
    _waits = waits;
}

bool VmWareDiskLib::init(const string& server, const string& vm_id, const string& login, const string& thumbprint,
                         const string& libdir, const uint32& port, const uint32& nfc_host_port, const string& identity,
                         bool ignore_access_errors, bool disable_access_calls)
{
    std::unique_lock<std::mutex> lock(_session.mutex);
    if (_session.init || _session.cnx_params) {
        KxLogStream(KxLogLvl::Warning) << kInitSignature << ": VmWare disk library has been opened already"
                                       << std::endl;
        return false;
    }
    // Announced before the termination is looked at, which the termination
    // announces before it looks whether a session is open.
    _session.open.store(true);
    if (_terminating.load()) {
        _session.open.store(false);
        return refused_by_termination(lock, kInitSignature, kTerminated);
    }
    if (!allocate_connect_params()) {
        return false;
    }
    store_session_strings(server, vm_id, login, thumbprint, libdir);
    // Taken now, so that a deinit after a failed init honours it too.
    _session.disable_access_calls = disable_access_calls;
    fill_connect_params(port, nfc_host_port);
    if (!initialise_library()) {
        return false;
    }
    _session.app_identity = app_identity(identity);
    if (_session.disable_access_calls) {
        KxLogStream(KxLogLvl::Warning) << ": VixDiskLib_PrepareForAccess call disabled due to "
                                          "disable_access_calls configuration parameter set to TRUE"
                                       << std::endl;
        return true;
    }
    return prepare_for_access(lock, ignore_access_errors);
}

bool VmWareDiskLib::allocate_connect_params()
{
    _session.cnx_params.reset(VDDK_CALL(VixDiskLib_AllocateConnectParams));
    if (!_session.cnx_params) {
        KxLogStream(KxLogLvl::Error) << kInitSignature << ": Unable allocate memory for connection parameters"
                                     << std::endl;
        return false;
    }
    return true;
}

void VmWareDiskLib::store_session_strings(const string& server, const string& vm_id, const string& login,
                                          const string& thumbprint, const string& libdir)
{
    string credential = kx_utils_common::base64_decode(login);
    string username, password;
    get_login_password(credential, username, password);
    wipe(credential);

    _session.vcenter_address = server;
    set_vm_moref(vm_id);
    _session.username = username;
    wipe(_session.password);
    _session.password = password;
    wipe(password);
    _session.cert_thumb = thumbprint;
    _session.libdir = libdir;
}

// The record holds pointers into the session's strings, not copies.
void VmWareDiskLib::fill_connect_params(uint32 port, uint32 nfc_host_port)
{
    VixDiskLibConnectParams& params = *_session.cnx_params;
    params.specType = VIXDISKLIB_SPEC_VMX;
    params.vmxSpec = &_session.vm_moref[0];
    params.serverName = &_session.vcenter_address[0];
    params.thumbPrint = &_session.cert_thumb[0];
    params.port = port;
    params.nfcHostPort = nfc_host_port;
    params.credType = VIXDISKLIB_CRED_UID;
    params.creds.uid.userName = &_session.username[0];
    params.creds.uid.password = &_session.password[0];
}

// Initialises the library, then lets it clean up after earlier sessions
// that ended without it, a failure of which is only a warning.
bool VmWareDiskLib::initialise_library()
{
    const VixError err = VDDK_CALL(VixDiskLib_InitEx, 7, 0, log_func, warn_func, panic_func, _session.libdir.c_str(),
                                   _session.cfg_file.c_str());
    if (err != VIX_OK) {
        KxLogStream(KxLogLvl::Error) << kInitSignature << ": unable to initialize VmWare disk library"
                                     << vddk::library_error(err) << std::endl;
        return false;
    }
    _session.init = true;

    uint32 cleaned = 0, remaining = 0;
    const VixError cleanup = VDDK_CALL(VixDiskLib_Cleanup, _session.cnx_params.get(), &cleaned, &remaining);
    if (cleanup != VIX_OK) {
        KxLogStream(KxLogLvl::Warning) << kInitSignature
                                       << ": VMware disk library cleanup error: " << get_vmware_error_text(cleanup)
                                       << std::endl;
    }
    KxLogStream(KxLogLvl::Info) << ": VMware disk library: number of VMs cleaned up: " << cleaned
                                << ", Remaining: " << remaining << std::endl;
    return true;
}

// Announces the access to the machine, up to 299 attempts a pause apart.
// The session lock is let go during each pause, so that the termination
// can end the session meanwhile; once the termination has begun no attempt
// starts, and an access announced by an attempt under way then is ended
// here, since the termination may have stopped waiting for it.
bool VmWareDiskLib::prepare_for_access(std::unique_lock<std::mutex>& lock, bool ignore_access_errors)
{
    for (int counter = kPrepareCounter; --counter > 0;) {
        if (_terminating.load()) {
            return refused_by_termination(lock, kInitSignature, kTerminated);
        }
        const VixError err =
            VDDK_CALL(VixDiskLib_PrepareForAccess, _session.cnx_params.get(), _session.app_identity.c_str());
        if (err == VIX_OK || err == KX_VIX_ACCESS_ALREADY_GRANTED) {
            if (err == KX_VIX_ACCESS_ALREADY_GRANTED) {
                KxLogStream(KxLogLvl::Info)
                    << "VmWare disk library access already granted, status: " << get_vmware_error_text(err)
                    << std::endl;
            }
            if (_terminating.load()) {
                end_session_locked();
                return refused_by_termination(lock, kInitSignature, kTerminated);
            }
            return true;
        }
        KxLogStream(KxLogLvl::Warning) << ": unable to prepare VmWare disk library for access"
                                       << vddk::library_error(err) << std::endl;
        KxLogStream(KxLogLvl::Info) << "Waiting for prepare for access..." << std::endl;
        lock.unlock();
        std::this_thread::sleep_for(_waits.pause);
        lock.lock();
    }
    if (_terminating.load()) {
        return refused_by_termination(lock, kInitSignature, kTerminated);
    }
    if (ignore_access_errors) {
        KxLogStream(KxLogLvl::Warning) << ": VixDiskLib_PrepareForAccess error ignored due to "
                                       << "ignore_access_errors configuration parameter set to TRUE" << std::endl;
        return true;
    }
    KxLogStream(KxLogLvl::Error) << kInitSignature << ": failed to prepare VMware disk library for access, timeout"
                                 << std::endl;
    return false;
}

bool VmWareDiskLib::connect(const string& transport_modes, bool read_only)
{
    std::unique_lock<std::mutex> lock(_session.mutex);
    // The termination ends the session, or is about to: nothing is started
    // any more.
    if (_terminating.load()) {
        return refused_by_termination(lock, kConnectSignature, kSessionEnded);
    }
    if (!_session.init) {
        KxLogStream(KxLogLvl::Error) << kConnectSignature
                                     << ": VmWare disk library has not been initialized, call init first" << std::endl;
        return false;
    }
    if (!_session.cnx_params) {
        KxLogStream(KxLogLvl::Error) << kConnectSignature << ": VmWare disk library connection params are not set"
                                     << std::endl;
        return false;
    }
    if (_session.connection) {
        KxLogStream(KxLogLvl::Error) << kConnectSignature << ": VmWare disk library connection object is not empty"
                                     << std::endl;
        return false;
    }
    const char* modes = transport_modes.empty() ? nullptr : transport_modes.c_str();
    VixDiskLibConnection connection = nullptr;
    const VixError err =
        VDDK_CALL(VixDiskLib_ConnectEx, _session.cnx_params.get(), read_only ? 1 : 0, nullptr, modes, &connection);
    if (err == VIX_OK) {
        _session.connection.reset(connection);
        return true;
    }
    string platform;
    kx_utils_common::get_hw_platform(platform);
    KxLogStream(KxLogLvl::Error) << kConnectSignature << ": failed connecting VmWare disk library"
                                 << vddk::library_error(err) << ", transport:" << transport_modes
                                 << ", platform:" << korvax::escaped_for_log(platform) << std::endl;
    return false;
}

bool VmWareDiskLib::refused_by_termination(std::unique_lock<std::mutex>& lock, const char* signature,
                                           const char* reason)
{
    lock.unlock();
    // The failure is the termination's doing, not the operation's: under
    // the module's termination the operation's thread holds here while the
    // termination ends the process.
    KxModuleSignalHandler::hold_if_terminating();
    KxLogStream(KxLogLvl::Info) << signature << ": " << reason << std::endl;
    return false;
}

VixDiskLibConnection VmWareDiskLib::connection()
{
    std::lock_guard<std::mutex> lock(_session.mutex);
    return _session.connection.get();
}

bool VmWareDiskLib::deinit()
{
    // A call of the library that never returned may hold the lock.
    if (_session.abandoned.load()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(_session.mutex);
    end_session_locked();
    return true;
}

void VmWareDiskLib::end_session_locked()
{
    // A disk still open belongs to a transfer or a hot-add that the
    // termination cut short: it is closed before the session ends.
    while (!_session.open_disks.empty()) {
        (*_session.open_disks.begin())->close_locked();
    }
    if (_session.cnx_params) {
        if (_session.disable_access_calls) {
            KxLogStream(KxLogLvl::Warning) << ": VixDiskLib_EndAccess call disabled due to "
                                              "disable_access_calls configuration parameter set to TRUE"
                                           << std::endl;
        } else {
            const VixError err =
                VDDK_CALL(VixDiskLib_EndAccess, _session.cnx_params.get(), _session.app_identity.c_str());
            if (err != VIX_OK) {
                KxLogStream(KxLogLvl::Error)
                    << kDeinitSignature << ": error ending VmWare disk library access: " << get_vmware_error_text(err)
                    << std::endl;
            }
        }
    }
    if (_session.connection) {
        VixDiskLibConnection connection = _session.connection.release();
        const VixError err = VDDK_CALL(VixDiskLib_Disconnect, connection);
        if (err != VIX_OK) {
            KxLogStream(KxLogLvl::Error) << kDeinitSignature
                                         << ": error disconnecting VmWare disk library: " << get_vmware_error_text(err)
                                         << std::endl;
        }
    }
    if (_session.cnx_params) {
        VixDiskLibConnectParams* params = _session.cnx_params.release();
        VDDK_CALL(VixDiskLib_FreeConnectParams, params);
    }
    if (_session.init) {
        VDDK_CALL(VixDiskLib_Exit);
    }
    _session.init = false;
    wipe(_session.password);
    _session.open.store(false);
}

bool VmWareDiskLib::end_session_on_termination(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    _terminating.store(true);
    if (!_session.open.load()) {
        return true;
    }
    const auto give_up = [](const char* what) {
        _session.abandoned.store(true);
        KxLogStream(KxLogLvl::Warning) << kTerminationSignature << ": " << what
                                       << ", the disk library session is left to the end of the process" << std::endl;
        return false;
    };
    _transfers.stop.store(true);
    {
        std::unique_lock<std::mutex> lock(_transfers.running_mutex);
        if (!_transfers.running_done.wait_until(lock, deadline, [] { return _transfers.running == 0; })) {
            return give_up("the disk transfer workers did not stop in time");
        }
    }
    // A call of the library may never return: the session ends on a thread
    // of its own, which the end of the process may leave behind.
    const auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    try {
        std::thread([ended] {
            try {
                std::lock_guard<std::mutex> lock(_session.mutex);
                end_session_locked();
            } catch (const std::exception& e) {
                KxLogStream(KxLogLvl::Error)
                    << kTerminationSignature << ": " << korvax::escaped_for_log(e.what()) << std::endl;
            }
            ended->set_value();
        }).detach();
    } catch (const std::system_error& e) {
        KxLogStream(KxLogLvl::Error) << kTerminationSignature
                                     << ": unable to start a thread: " << korvax::escaped_for_log(e.what())
                                     << std::endl;
        return give_up("the disk library session could not be ended");
    }
    if (done.wait_until(deadline) != std::future_status::ready) {
        return give_up("the disk library did not end the session in time");
    }
    return true;
}

VmWareDiskLib::RunningTransfer::RunningTransfer()
{
    // The termination announces itself before it looks at the count under
    // this lock: either it sees this transfer and waits for it, or this
    // transfer sees the termination and does not start.
    std::lock_guard<std::mutex> lock(_transfers.running_mutex);
    if (!_terminating.load()) {
        admitted_ = true;
        ++_transfers.running;
    }
}

VmWareDiskLib::RunningTransfer::~RunningTransfer()
{
    if (!admitted_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_transfers.running_mutex);
        --_transfers.running;
    }
    _transfers.running_done.notify_all();
}

bool VmWareDiskLib::transfer_refused(const char* signature)
{
    KxModuleSignalHandler::hold_if_terminating();
    KxLogStream(KxLogLvl::Info) << signature << ": " << kSessionEnded << std::endl;
    return false;
}

// ---------------------------------------------------------------- one disk

VmWareDisk::VmWareDisk(VixDiskLibConnection connection, const string& path, uint32 flags, const string& disk_id)
    : id(disk_id)
{
    std::lock_guard<std::mutex> lock(VmWareDiskLib::_session.mutex);
    // A disk opens only through the connection of the live session: the
    // library is not called without one, nor after the termination ended
    // the session meanwhile.
    const char* refused = nullptr;
    if (VmWareDiskLib::_session.abandoned.load() ||
        (connection != nullptr && connection != VmWareDiskLib::_session.connection.get())) {
        refused = "the disk library session has ended";
    } else if (connection == nullptr) {
        refused = "the disk library is not connected";
    }
    if (refused != nullptr) {
        KxLogStream(failure_level()) << kDiskSignature << ": error opening disk: '" << korvax::escaped_for_log(path)
                                     << "', error: " << refused << std::endl;
        return;
    }
    const VixError err = VDDK_CALL(VixDiskLib_Open, connection, path.c_str(), flags, &handle);
    if (err != VIX_OK) {
        handle = nullptr;
        KxLogStream(KxLogLvl::Error) << kDiskSignature << ": error opening disk: '" << korvax::escaped_for_log(path)
                                     << "'" << vddk::library_error(err) << std::endl;
        return;
    }
    VmWareDiskLib::_session.open_disks.insert(this);
    KxLogStream(KxLogLvl::Info) << kDiskSignature << ": Disk: " << id << " '" << korvax::escaped_for_log(path)
                                << "' is opened using transport mode: " << korvax::escaped_for_log(getTransportMode())
                                << std::endl;
    const VixError info_err = VDDK_CALL(VixDiskLib_GetInfo, handle, &info);
    if (info_err != VIX_OK) {
        info = nullptr;
        KxLogStream(KxLogLvl::Error) << kDiskSignature << ": unable to get info for disk: '"
                                     << korvax::escaped_for_log(path) << "'" << vddk::library_error(info_err)
                                     << std::endl;
    }
}

VmWareDisk::~VmWareDisk()
{
    close();
}

bool VmWareDisk::close()
{
    // A call of the library that never returned may hold the lock: the
    // disk is left to the end of the process.
    if (VmWareDiskLib::_session.abandoned.load()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(VmWareDiskLib::_session.mutex);
    return close_locked();
}

bool VmWareDisk::close_locked()
{
    VmWareDiskLib::_session.open_disks.erase(this);
    std::lock_guard<std::mutex> lock(handle_mutex);
    if (handle == nullptr) {
        return true;
    }
    if (info != nullptr) {
        VDDK_CALL(VixDiskLib_FreeInfo, info);
    }
    const VixError err = VDDK_CALL(VixDiskLib_Close, handle);
    if (err != VIX_OK) {
        KxLogStream(KxLogLvl::Error) << kDiskDtorSignature << ": unable to close disk " << id
                                     << vddk::library_error(err) << std::endl;
    } else {
        KxLogStream(KxLogLvl::Info) << ": Disk: " << id << " is closed" << std::endl;
    }
    info = nullptr;
    handle = nullptr;
    return err == VIX_OK;
}

string VmWareDisk::getTransportMode()
{
    // The termination may close the disk meanwhile.
    std::lock_guard<std::mutex> lock(handle_mutex);
    if (handle == nullptr) {
        return {};
    }
    const char* mode = VDDK_CALL(VixDiskLib_GetTransportMode, handle);
    return mode != nullptr ? string(mode) : string();
}

VixError VmWareDisk::read(VixDiskLibSectorType start, VixDiskLibSectorType count, uint8* buffer)
{
    std::lock_guard<std::mutex> lock(handle_mutex);
    return VDDK_CALL(VixDiskLib_Read, handle, start, count, buffer);
}

VixError VmWareDisk::write(VixDiskLibSectorType start, VixDiskLibSectorType count, const uint8* buffer)
{
    std::lock_guard<std::mutex> lock(handle_mutex);
    return VDDK_CALL(VixDiskLib_Write, handle, start, count, buffer);
}

VixError VmWareDisk::query_allocated_blocks(VixDiskLibSectorType start, VixDiskLibSectorType count,
                                            VixDiskLibSectorType chunk, VixDiskLibBlockList** list)
{
    std::lock_guard<std::mutex> lock(handle_mutex);
    return VDDK_CALL(VixDiskLib_QueryAllocatedBlocks, handle, start, count, chunk, list);
}
