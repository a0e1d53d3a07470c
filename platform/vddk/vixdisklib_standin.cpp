// Stand-in for the virtual disk library, used where no real kit is
// installed. Disks are raw flat files in the simulated server's datastore
// directory: "[datastore1] web/web.vmdk" is <datastores_dir>/datastore1/web/web.vmdk.
// Connections are checked against the simulated server's sim-info.json.
// Every call is recorded in the journal (never a password); the fault
// switches are described in standin_config.h.
#include "standin_config.h"
#include "vixdisklib_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

// The record behind a connection handle that ConnectEx returns. It keeps what Open needs from the
// connect call, and the set of disks opened through it so Disconnect can reach them.
struct VixDiskLibConnectParam {
    uint64_t id = 0;
    bool read_only = false;
    std::string modes;       // requested transport list; empty = library's choice
    // Separates a null transport list from an empty one. A given but empty list matches no offered
    // mode, so Open fails. A null list lets choose_mode fall back to "nbdssl" or the first offered
    // mode.
    bool modes_given = false;
    std::string datastores_dir;
    // Handles opened through this connection. Close removes its own handle, and Disconnect clears
    // each handle's back-pointer.
    std::set<VixDiskLibHandleStruct*> disks;
};

// One open disk: the raw file descriptor, the capacity in whole sectors, the chosen transport and
// the caller's original "[datastore] path" string.
struct VixDiskLibHandleStruct {
    uint64_t id = 0;
    VixDiskLibConnectParam* connection = nullptr;
    int fd = -1;
    bool read_only = false;
    // File size divided by the sector size at Open, rounded down. A file two and a half sectors
    // long gives capacity 2, and its trailing partial sector cannot be read or written.
    VixDiskLibSectorType capacity = 0;
    std::string mode;
    std::string path;
    std::vector<std::string> nodes; // device nodes of a hot-added disk
    // Counts calls in progress on the handle through HandleUse. Close refuses while it is
    // non-zero.
    std::atomic<int> busy{0};
};

namespace kx_vddk_standin {
namespace {

// ---------------------------------------------------------------- state

struct Library {
    std::mutex mu;                      // guards every field below
    bool initialised = false;
    std::string libdir;                 // empty until InitEx
    Config conf;
    bool conf_read = false;
    std::string conf_dir;               // directory the configuration came from
    // Calls made so far per function name, starting at 1. The fail and panic switches match their
    // call numbers against this counter.
    std::map<std::string, uint64_t> calls;
    // How many PrepareForAccess calls the prepare_fail switch has already failed.
    uint64_t prepare_failures = 0;
    // The three callbacks are set by a successful InitEx and cleared by Exit. Each is read under
    // mu and called outside it.
    VixDiskLibGenericLogFunc* log = nullptr;
    VixDiskLibGenericLogFunc* warn = nullptr;
    VixDiskLibGenericLogFunc* panic = nullptr;
    std::set<std::string> prepared;     // vmxSpec of machines with access announced
    // Registries of live records handed out to callers. Every free, close or disconnect checks
    // membership first, so an unknown or already-released pointer is refused instead of being
    // freed.
    std::set<VixDiskLibConnectParams*> params;
    std::set<VixDiskLibConnectParam*> connections;
    std::set<VixDiskLibHandleStruct*> handles;
    std::set<VixDiskLibInfo*> infos;
    std::set<VixDiskLibBlockList*> block_lists;
    // One counter serves both connections and disk handles, so their journal ids never collide. It
    // goes back to 1 when the configuration directory changes.
    uint64_t next_id = 1;
    std::set<std::string> modes_answers; // answers of ListTransportModes; they stay valid
};

// Created on first use, so it exists whichever exported function a caller reaches first.
Library& lib() {
    static Library* l = new Library; // never destroyed: callbacks may run late
    return *l;
}

// Reads the configuration once per library directory: the directory given
// to InitEx, or before it (and after Exit) the default one. Moving to another
// directory starts afresh: call counters, access announcements and ids.
// Caller holds mu.
const Config& config_locked(Library& l) {
    // An empty libdir means InitEx has not set one, or Exit cleared it.
    const std::string dir = l.libdir.empty() ? default_libdir() : l.libdir;
    // InitEx clears conf_read to force a reread of the same directory. A changed directory also
    // triggers a reload.
    if (!l.conf_read || dir != l.conf_dir) {
        l.conf = load_config(dir);
        l.conf_read = true;
        // The reset needs a previous directory, so the very first read never clears anything. Only
        // a move from one known directory to another does.
        if (!l.conf_dir.empty() && dir != l.conf_dir) {
            l.calls.clear();
            l.prepare_failures = 0;
            l.prepared.clear();
            l.next_id = 1;
        }
        l.conf_dir = dir;
    }
    return l.conf;
}

// ---------------------------------------------------------------- journal

std::string quote(const char* s) {
    // A null pointer is journalled as a bare null, so it stays distinct from an empty string,
    // which appears as "".
    if (s == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char* p = s; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One journal line: FUNCTION name=value ... -> RESULT [reason="..."]
class Entry {
public:
    // Copies the journal path and the quiet setting under mu once. Later appends and the final
    // write then need no lock. Building an Entry can itself trigger a configuration reload through
    // config_locked.
    explicit Entry(const char* function) : line_(function) {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        const Config& c = config_locked(l);
        path_ = c.journal;
        quiet_ = c.quiet;
    }
    // The benchmark's setting: nothing is journalled.
    bool quiet() const { return quiet_; }
    // str quotes its value, num writes it in decimal, and raw appends it verbatim for text that is
    // already formatted.
    Entry& str(const char* name, const char* value) { return add(name, quote(value)); }
    Entry& str(const char* name, const std::string& value) { return add(name, quote(value.c_str())); }
    Entry& num(const char* name, uint64_t value) { return add(name, std::to_string(value)); }
    Entry& raw(const char* name, const std::string& value) { return add(name, value); }

    // Writes the line with its result; returns the code for convenience.
    VixError done(VixError code, const std::string& reason = "") {
        // finish works on the numeric code, so the journal records the number rather than a name.
        finish(std::to_string(code), reason);
        return code;
    }
    // Used by functions that return no VixError, such as void functions or those returning a
    // pointer or text.
    void done_text(const std::string& result, const std::string& reason = "") { finish(result, reason); }

private:
    Entry& add(const char* name, const std::string& value) {
        line_ += ' ';
        line_ += name;
        line_ += '=';
        line_ += value;
        return *this;
    }
    // A quiet entry writes nothing at all, not even its result.
    void finish(const std::string& result, const std::string& reason) {
        if (quiet_) {
            return;
        }
        line_ += " -> " + result;
        if (!reason.empty()) {
            line_ += " reason=" + quote(reason.c_str());
        }
        line_ += '\n';
        // The journal is opened and closed for each line, with O_APPEND, and each line goes out in
        // a single write positioned at the end of the file.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // If the journal cannot be opened, the line is dropped and the call's result does not
        // change.
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, line_.data(), line_.size());
            (void)ignored;
            ::close(fd);
        }
    }
    std::string line_;
    std::string path_;
    bool quiet_ = false;
};

// ---------------------------------------------------------------- callbacks

void call_back(VixDiskLibGenericLogFunc* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Forwards the variadic arguments to the registered log function as a va_list. A null callback
// means the message is discarded.
void call_back(VixDiskLibGenericLogFunc* f, const char* fmt, ...) {
    if (f == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    f(fmt, ap);
    va_end(ap);
}

// The callback pointer is copied under mu, and the call happens after the lock is released. A
// callback that calls back into this library therefore does not deadlock on the non-recursive
// mutex.
void warn(const std::string& text) {
    VixDiskLibGenericLogFunc* f = nullptr;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        f = l.warn;
    }
    call_back(f, "%s\n", text.c_str());
}

void info(const std::string& text) {
    VixDiskLibGenericLogFunc* f = nullptr;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        f = l.log;
    }
    call_back(f, "%s\n", text.c_str());
}

// ---------------------------------------------------------------- fault switches

// Counts this call of `function` and applies the switches: a delay, the
// panic callback (never returns) or an injected error (returned; 0 = none).
VixError count_call(const char* function) {
    // Panic, injected error and delay are decided under mu, and acted on after the lock is
    // released.
    VixDiskLibGenericLogFunc* panic = nullptr;
    bool do_panic = false;
    VixError injected = VIX_OK;
    uint64_t delay_ms = 0;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        const Config& c = config_locked(l);
        // The counter goes up before the switches are matched. The first call of a function is
        // therefore call 1, and a switch for call 3 fires on the third call.
        const uint64_t n = ++l.calls[function];
        const auto delay = c.delays.find(function);
        delay_ms = delay != c.delays.end() ? delay->second : 0;
        // A panic entry takes effect only if its function and call number both match this exact
        // call.
        for (const auto& p : c.panics) {
            if (p.function == function && p.call == n) {
                do_panic = true;
                panic = l.panic;
            }
        }
        // When several fail entries match the same call, the last one in the configuration wins.
        for (const auto& f : c.fails) {
            if (f.function == function && f.call == n) {
                injected = f.code;
            }
        }
    }
    // The sleep runs outside mu, so a delayed function does not hold up calls on other threads.
    if (delay_ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    if (do_panic) {
        call_back(panic, "stand-in panic in %s\n", function);
        std::abort(); // a panic callback must not return
    }
    // An injected error is announced through the warning callback before being returned to the
    // caller.
    if (injected != VIX_OK) {
        warn(std::string("injected failure of ") + function + ": " + std::to_string(injected));
    }
    return injected;
}

// Reads the flag under mu, since InitEx and Exit change it from other threads.
bool initialised() {
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return l.initialised;
}

// ---------------------------------------------------------------- checks

bool iequals(const std::string& a, const std::string& b) {
    // Compares byte by byte, ignoring case, so a thumbprint "AB:CD" matches "ab:cd". Different
    // lengths never match.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Checks a connection record against the simulated server. On success
// fills the datastore directory.
VixError check_params(const VixDiskLibConnectParams* p, std::string& datastores, std::string& reason) {
    // The checks run in a fixed order, and the first failure decides both the code and the reason.
    // A bad vmxSpec is reported before anything is read from the simulated server.
    if (p == nullptr) {
        reason = "no connection parameters";
        return VIX_E_INVALID_ARG;
    }
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Only records from VixDiskLib_AllocateConnectParams are accepted. A struct the caller
        // built itself is refused before any of its fields are read.
        if (l.params.count(const_cast<VixDiskLibConnectParams*>(p)) == 0) {
            reason = "connection parameters not allocated by this library";
            return VIX_E_INVALID_ARG;
        }
    }
    // vmxSpec must start with "moref=" and have at least one character after it. "moref=vm-12"
    // passes, and a bare "moref=" fails.
    if (p->specType != VIXDISKLIB_SPEC_VMX || p->vmxSpec == nullptr ||
        std::strncmp(p->vmxSpec, "moref=", 6) != 0 || p->vmxSpec[6] == '\0') {
        reason = "vmxSpec must be moref=<machine>";
        return VIX_E_INVALID_ARG;
    }
    // The simulated server's file path is read under mu, but the file itself is loaded outside it.
    std::string sim_path;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        sim_path = config_locked(l).sim_info;
    }
    SimInfo sim;
    if (!load_sim_info(sim_path, sim, reason)) {
        return VIX_E_CANNOT_CONNECT_TO_HOST;
    }
    // The server name must match exactly, while the thumbprint comparison below ignores case.
    if (p->serverName == nullptr || sim.host != p->serverName) {
        reason = "unknown server";
        return VIX_E_CANNOT_CONNECT_TO_HOST;
    }
    if (p->thumbPrint == nullptr || !iequals(sim.thumbprint, p->thumbPrint)) {
        reason = "thumbprint mismatch";
        return VIX_E_CANNOT_CONNECT_TO_HOST;
    }
    if (p->credType != VIXDISKLIB_CRED_UID) {
        reason = "credential type not supported";
        return VIX_E_NOT_SUPPORTED;
    }
    const char* user = p->creds.uid.userName;
    const char* password = p->creds.uid.password;
    // A null user name is looked up as "", which avoids building a std::string from null. The null
    // test on the next line refuses it anyway.
    const auto it = sim.users.find(user != nullptr ? user : "");
    if (user == nullptr || password == nullptr || it == sim.users.end() || it->second != password) {
        reason = "authentication failed";
        return VIX_E_FAIL;
    }
    datastores = sim.datastores_dir;
    return VIX_OK;
}

// "[datastore] path/in/datastore.vmdk" -> <datastores>/datastore/path/in/datastore.vmdk
bool map_disk_path(const std::string& datastores, const char* path, std::string& out, std::string& reason) {
    // Splits at the first "] ". "[datastore1] web/web.vmdk" gives datastore "datastore1" and
    // relative path "web/web.vmdk".
    const std::string p = path != nullptr ? path : "";
    const auto close = p.find("] ");
    if (p.empty() || p[0] != '[' || close == std::string::npos) {
        reason = "disk path must be \"[datastore] path\"";
        return false;
    }
    const std::string ds = p.substr(1, close - 1);
    const std::string rel = p.substr(close + 2);
    // The datastore name must be one non-empty path component other than "." or "..". The mapped
    // file then lies in a single directory below the datastores root.
    if (ds.empty() || ds.find('/') != std::string::npos || ds == "." || ds == "..") {
        reason = "bad datastore name";
        return false;
    }
    // Any ".." anywhere in the whole string is refused, including inside a file name such as
    // "a..b.vmdk".
    if (rel.empty() || p.find("..") != std::string::npos) {
        reason = "bad path inside the datastore";
        return false;
    }
    out = datastores + "/" + ds + "/" + rel;
    return true;
}

std::vector<std::string> split_modes(const std::string& list) {
    std::vector<std::string> out;
    std::string cur;
    // A trailing ':' is appended so the last item is flushed, and empty items are dropped.
    // "nbd::hotadd:" gives {"nbd", "hotadd"}.
    for (char c : list + ":") {
        if (c == ':') {
            if (!cur.empty()) {
                out.push_back(cur);
            }
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

std::string offered_modes() {
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    const Config& c = config_locked(l);
    // With no_hotadd set, every "hotadd" entry is removed and the rest rejoined.
    // "file:hotadd:nbdssl" becomes "file:nbdssl", and empty items vanish as well.
    if (!c.no_hotadd) {
        return c.transport_modes;
    }
    std::string out;
    for (const auto& m : split_modes(c.transport_modes)) {
        if (m != "hotadd") {
            out += (out.empty() ? "" : ":") + m;
        }
    }
    return out;
}

// The mode a disk opens with: the first requested mode that is offered, or
// without a request "nbdssl" (the first offered mode when that is missing).
bool choose_mode(bool modes_given, const std::string& modes, std::string& mode) {
    // The offered list is recomputed on every Open, so a configuration reload changes which modes
    // later opens can get.
    const auto offered = split_modes(offered_modes());
    auto is_offered = [&](const std::string& m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
    // The caller's order decides. With "hotadd:nbd" requested and "nbd:nbdssl" offered, the disk
    // opens with "nbd".
    if (modes_given) {
        for (const auto& m : split_modes(modes)) {
            if (is_offered(m)) {
                mode = m;
                return true;
            }
        }
        // No requested mode is offered, and Open turns this into VIX_E_NOT_SUPPORTED.
        return false;
    }
    if (is_offered("nbdssl")) {
        mode = "nbdssl";
        return true;
    }
    if (offered.empty()) {
        return false;
    }
    mode = offered.front();
    return true;
}

// Takes a disk handle for one call; the library forbids concurrent calls on
// one handle, so a second caller is refused.
class HandleUse {
public:
    // The lookup and the busy claim happen under mu, so a handle cannot be closed between being
    // found and being claimed.
    explicit HandleUse(VixDiskLibHandle h) {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        if (h == nullptr || l.handles.count(h) == 0) {
            code_ = VIX_E_INVALID_ARG;
            reason_ = "unknown disk handle";
            return;
        }
        // A handle whose connection was disconnected stays registered and can still be closed.
        // Every call that goes through HandleUse refuses it.
        if (h->connection == nullptr) {
            code_ = VIX_E_INVALID_ARG;
            reason_ = "the disk's connection was closed";
            return;
        }
        // fetch_add returns the previous count, so non-zero means another call holds the handle.
        // This call then undoes its own increment before refusing.
        if (h->busy.fetch_add(1) != 0) {
            h->busy.fetch_sub(1);
            code_ = VIX_E_OBJECT_IS_BUSY;
            reason_ = "concurrent call on one disk handle";
            return;
        }
        h_ = h;
    }
    // Releases only a handle this object actually claimed. Refused constructions leave h_ null.
    ~HandleUse() {
        if (h_ != nullptr) {
            h_->busy.fetch_sub(1);
        }
    }
    // Copying is deleted, so the busy count is decremented exactly once per claim.
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    VixError code() const { return code_; }
    const std::string& reason() const { return reason_; }

private:
    VixDiskLibHandle h_ = nullptr;
    VixError code_ = VIX_OK;
    std::string reason_;
};

// Returns 0 for null or unregistered handles, so the journal can name any argument without
// dereferencing a stale pointer.
uint64_t handle_id(VixDiskLibHandle h) {
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return (h != nullptr && l.handles.count(h) != 0) ? h->id : 0;
}

// Returns 0 for null or unregistered connections, as handle_id does for disks.
uint64_t connection_id(VixDiskLibConnection c) {
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return (c != nullptr && l.connections.count(c) != 0) ? c->id : 0;
}

// A per-transfer sleep taken from io_delay_ms. The setting is read under mu and the sleep runs
// outside it.
void io_delay() {
    uint64_t ms = 0;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        ms = config_locked(l).io_delay_ms;
    }
    if (ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Built once on first use. Codes missing from the map get the generic text made in
// VixDiskLib_GetErrorText.
const std::map<VixError, const char*>& error_texts() {
    static const std::map<VixError, const char*> texts = {
        {VIX_OK, "The operation was successful"},
        {VIX_E_FAIL, "Unknown error"},
        {VIX_E_OUT_OF_MEMORY, "Memory allocation failed: out of memory"},
        {VIX_E_INVALID_ARG, "One of the parameters was invalid"},
        {VIX_E_FILE_NOT_FOUND, "A file was not found"},
        {VIX_E_OBJECT_IS_BUSY, "This function cannot be performed because the handle is executing another function"},
        {VIX_E_NOT_SUPPORTED, "The operation is not supported"},
        {VIX_E_FILE_ERROR, "A file access error occurred on the host or guest operating system"},
        {VIX_E_FILE_READ_ONLY, "The file is write-protected"},
        {VIX_E_FILE_ACCESS_ERROR, "You do not have access rights to this file"},
        {VIX_E_DISK_INVAL, "One of the parameters supplied is invalid"},
        {VIX_E_DISK_NOINIT, "The disk library has not been initialized"},
        {VIX_E_DISK_OUTOFRANGE, "The requested sectors are out of range"},
        {VIX_E_CANNOT_CONNECT_TO_HOST, "Cannot connect to host"},
        {KX_VIX_ACCESS_ALREADY_GRANTED, "Access to the virtual machine has already been granted"},
    };
    return texts;
}

// Attaches a disk opened with the "hotadd" transport: makes its device
// nodes in hotadd_dev_dir, each under the first free name from "sdb" on.
// Journals the nodes made, or why one could not be made.
void attach_nodes(VixDiskLibHandleStruct* h, Entry& e) {
    // The configuration is copied under mu, and device nodes are created after it is released.
    std::string dir;
    uint64_t count = 0;
    bool block = true;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        const Config& c = config_locked(l);
        dir = c.hotadd_dev_dir;
        count = c.hotadd_nodes;
        block = c.hotadd_block_nodes;
    }
    // With no directory configured, no nodes are made and the disk still opens with "hotadd".
    if (dir.empty()) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        std::string node;
        // Tries sdb through sdz and takes the first name lstat cannot find. lstat treats a
        // dangling symlink as taken, so if sdb and sdc exist the node is sdd.
        for (char letter = 'b'; letter <= 'z' && node.empty(); ++letter) {
            const std::string candidate = dir + "/sd" + letter;
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) != 0) {
                node = candidate;
            }
        }
        int rc = -1;
        // Block nodes need mknod. Without them, an empty regular file is created with O_EXCL so an
        // existing name is never reused.
        if (!node.empty() && block) {
            // The minor number is 200 plus the node's index within this disk.
            rc = ::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200 + i));
        } else if (!node.empty()) {
            rc = ::open(node.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (rc >= 0) {
                ::close(rc);
            }
        }
        // The first failure is journalled and ends the loop. Nodes already made stay on the handle
        // and are unlinked at Close, and Open still succeeds.
        if (rc < 0) {
            e.str("node_error", node.empty() ? "no free device name" : std::strerror(errno));
            return;
        }
        h->nodes.push_back(node);
        e.str("node", node);
    }
}

// Detaches a hot-added disk: its device nodes go.
void detach_nodes(VixDiskLibHandleStruct* h) {
    // unlink results are ignored, so a node removed by someone else does not disturb Close.
    for (const auto& node : h->nodes) {
        ::unlink(node.c_str());
    }
    h->nodes.clear();
}

} // namespace
} // namespace kx_vddk_standin

using namespace kx_vddk_standin;

// ---------------------------------------------------------------- life cycle

KX_EXPORT VixError VixDiskLib_InitEx(uint32 majorVersion, uint32 minorVersion, VixDiskLibGenericLogFunc* log,
                                     VixDiskLibGenericLogFunc* warnf, VixDiskLibGenericLogFunc* panic,
                                     const char* libDir, const char* configFile) {
    // The configuration is always read, even when libDir is empty. A failing call can then still
    // journal and report what it loaded.
    Library& l = lib();
    bool loaded = false;
    std::string conf_path, problem;
    {
        std::lock_guard<std::mutex> g(l.mu);
        // Only a non-empty libDir changes the directory. Clearing conf_read picks up edited
        // switches even when the directory stays the same.
        if (libDir != nullptr && *libDir != '\0') {
            l.libdir = libDir;
            l.conf_read = false; // read it again: the switches may have changed
        }
        const Config& c = config_locked(l);
        loaded = c.loaded;
        conf_path = c.path;
        if (!c.problems.empty()) {
            problem = c.problems.front();
        }
    }
    // The Entry is built after the directory update, so this call's line goes to the journal of
    // the new configuration.
    Entry e("VixDiskLib_InitEx");
    e.num("major", majorVersion).num("minor", minorVersion).str("libDir", libDir).str("configFile", configFile);
    if (const VixError inj = count_call("VixDiskLib_InitEx")) {
        return e.done(inj, "injected");
    }
    // An empty libDir is refused only after the call was counted and the fault switches applied.
    if (libDir == nullptr || *libDir == '\0') {
        return e.done(VIX_E_INVALID_ARG, "no library directory");
    }
    if (!loaded) {
        return e.done(VIX_E_FAIL, "missing " + conf_path);
    }
    // Only the first configuration problem is reported.
    if (!problem.empty()) {
        return e.done(VIX_E_FAIL, conf_path + ": " + problem);
    }
    {
        // The flag and callbacks change only when every check passed, so a failed InitEx leaves
        // the previous callbacks and initialisation state in place.
        std::lock_guard<std::mutex> g(l.mu);
        l.initialised = true;
        l.log = log;
        l.warn = warnf;
        l.panic = panic;
    }
    info("stand-in disk library initialised from " + conf_path);
    return e.done(VIX_OK);
}

KX_EXPORT void VixDiskLib_Exit(void) {
    // The Entry is built before libdir is cleared, so Exit's own line goes to the journal of the
    // directory in use.
    Entry e("VixDiskLib_Exit");
    // Exit returns nothing, so an injected error has no effect here. Only the delay and panic
    // switches act.
    count_call("VixDiskLib_Exit");
    Library& l = lib();
    {
        std::lock_guard<std::mutex> g(l.mu);
        l.initialised = false;
        l.log = l.warn = l.panic = nullptr;
        // With libdir cleared, the next config_locked falls back to the default directory. This
        // resets counters and ids if that directory differs.
        l.libdir.clear();
    }
    e.done_text("void");
}

KX_EXPORT const char* VixDiskLib_ListTransportModes(void) {
    Entry e("VixDiskLib_ListTransportModes");
    // This call needs no prior InitEx, and an injected error is ignored.
    count_call("VixDiskLib_ListTransportModes");
    const std::string modes = offered_modes();
    Library& l = lib();
    const char* answer = nullptr;
    {
        std::lock_guard<std::mutex> g(l.mu);
        // Each distinct answer is kept in the set for the library's lifetime, so a pointer
        // returned earlier stays valid after later calls. Equal answers share one copy.
        answer = l.modes_answers.insert(modes).first->c_str();
    }
    e.done_text(quote(modes.c_str()));
    return answer;
}

// Validates the connection record like a connect does, then reports nothing cleaned up and nothing
// remaining. Both counters are optional.
KX_EXPORT VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams* connectParams, uint32* numCleanedUp,
                                      uint32* numRemaining) {
    Entry e("VixDiskLib_Cleanup");
    if (const VixError inj = count_call("VixDiskLib_Cleanup")) {
        return e.done(inj, "injected");
    }
    if (!initialised()) {
        return e.done(VIX_E_DISK_NOINIT, "library not initialised");
    }
    std::string datastores, reason;
    const VixError err = check_params(connectParams, datastores, reason);
    if (err != VIX_OK) {
        return e.done(err, reason);
    }
    if (numCleanedUp != nullptr) {
        *numCleanedUp = 0;
    }
    if (numRemaining != nullptr) {
        *numRemaining = 0;
    }
    return e.done(VIX_OK);
}

// ---------------------------------------------------------------- connections

KX_EXPORT VixDiskLibConnectParams* VixDiskLib_AllocateConnectParams(void) {
    Entry e("VixDiskLib_AllocateConnectParams");
    if (count_call("VixDiskLib_AllocateConnectParams") != VIX_OK) {
        e.done_text("null", "injected");
        return nullptr;
    }
    // calloc zero-fills the record, so every pointer field starts null, and check_params refuses
    // it until the caller fills them.
    auto* p = static_cast<VixDiskLibConnectParams*>(std::calloc(1, sizeof(VixDiskLibConnectParams)));
    if (p != nullptr) {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Registration lets check_params and FreeConnectParams recognise this record later.
        l.params.insert(p);
    }
    e.done_text(p != nullptr ? "ok" : "null");
    return p;
}

KX_EXPORT void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams* connectParams) {
    Entry e("VixDiskLib_FreeConnectParams");
    count_call("VixDiskLib_FreeConnectParams");
    bool known = false;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Only registered records are freed. A null pointer gives no reason, while an unknown
        // non-null pointer is journalled and left untouched.
        known = l.params.erase(connectParams) != 0;
    }
    if (known) {
        std::free(connectParams);
    }
    e.done_text("void", known || connectParams == nullptr ? "" : "unknown record");
}

// The checks that announcing and ending access share: journal entry, fault
// switch, initialisation, identity and the connection record. VIX_OK when
// the call may go on; otherwise the journalled error.
static VixError check_access_call(Entry& e, const char* function, const VixDiskLibConnectParams* connectParams,
                           const char* identity) {
    // The order matches the other entry points: the injected fault first, then initialisation,
    // then arguments. A failing switch therefore fires even before InitEx.
    e.str("vmxSpec", connectParams != nullptr ? connectParams->vmxSpec : nullptr).str("identity", identity);
    if (const VixError inj = count_call(function)) {
        return e.done(inj, "injected");
    }
    if (!initialised()) {
        return e.done(VIX_E_DISK_NOINIT, "library not initialised");
    }
    if (identity == nullptr || *identity == '\0') {
        return e.done(VIX_E_INVALID_ARG, "no identity");
    }
    std::string datastores, reason;
    const VixError err = check_params(connectParams, datastores, reason);
    if (err != VIX_OK) {
        return e.done(err, reason);
    }
    return VIX_OK;
}

KX_EXPORT VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* connectParams, const char* identity) {
    Entry e("VixDiskLib_PrepareForAccess");
    if (const VixError err = check_access_call(e, "VixDiskLib_PrepareForAccess", connectParams, identity)) {
        return err;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    const Config& c = config_locked(l);
    // The first prepare_fail calls fail. With prepare_fail 2, calls 1 and 2 fail and call 3
    // succeeds. The count resets only when the configuration directory changes.
    if (l.prepare_failures < c.prepare_fail) {
        ++l.prepare_failures;
        return e.done(VIX_E_FAIL, "prepare_fail switch");
    }
    // The machine is recorded before the already-granted switch answers. EndAccess therefore
    // succeeds after that answer too.
    l.prepared.insert(connectParams->vmxSpec);
    if (c.prepare_already_granted) {
        return e.done(KX_VIX_ACCESS_ALREADY_GRANTED, "prepare_already_granted switch");
    }
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams* connectParams, const char* identity) {
    Entry e("VixDiskLib_EndAccess");
    if (const VixError err = check_access_call(e, "VixDiskLib_EndAccess", connectParams, identity)) {
        return err;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    // Each successful prepare allows exactly one EndAccess for the same vmxSpec, so a second
    // EndAccess fails.
    if (l.prepared.erase(connectParams->vmxSpec) == 0) {
        return e.done(VIX_E_FAIL, "access was not prepared");
    }
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams* connectParams, Bool readOnly,
                                        const char* snapshotRef, const char* transportModes,
                                        VixDiskLibConnection* connection) {
    Entry e("VixDiskLib_ConnectEx");
    // Server, thumbprint and user name are journalled, but never the password.
    if (connectParams != nullptr) {
        e.str("vmxSpec", connectParams->vmxSpec)
            .str("server", connectParams->serverName)
            .str("thumbprint", connectParams->thumbPrint)
            .num("credType", static_cast<uint64_t>(connectParams->credType))
            .str("user", connectParams->credType == VIXDISKLIB_CRED_UID ? connectParams->creds.uid.userName : nullptr)
            .num("port", connectParams->port)
            .num("nfcHostPort", connectParams->nfcHostPort);
    }
    e.num("readOnly", readOnly ? 1 : 0).str("snapshotRef", snapshotRef).str("transportModes", transportModes);
    if (const VixError inj = count_call("VixDiskLib_ConnectEx")) {
        return e.done(inj, "injected");
    }
    if (!initialised()) {
        return e.done(VIX_E_DISK_NOINIT, "library not initialised");
    }
    // The out-parameter is checked before the server, so a null pointer never costs a load of the
    // simulated server's file.
    if (connection == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no connection out-parameter");
    }
    std::string datastores, reason;
    const VixError err = check_params(connectParams, datastores, reason);
    if (err != VIX_OK) {
        return e.done(err, reason);
    }
    auto* c = new VixDiskLibConnectParam;
    c->read_only = readOnly != 0;
    // Keeps null distinct from "", because choose_mode treats them differently.
    c->modes_given = transportModes != nullptr;
    c->modes = transportModes != nullptr ? transportModes : "";
    c->datastores_dir = datastores;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // The id comes from the counter shared with disk handles.
        c->id = l.next_id++;
        l.connections.insert(c);
    }
    *connection = c;
    e.num("connection", c->id);
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_Disconnect(VixDiskLibConnection connection) {
    Entry e("VixDiskLib_Disconnect");
    // The id is looked up before any check, so an unknown connection is journalled as 0.
    e.num("connection", connection_id(connection));
    if (const VixError inj = count_call("VixDiskLib_Disconnect")) {
        return e.done(inj, "injected");
    }
    size_t open_disks = 0;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Erasing under mu makes a second Disconnect of the same pointer fail as unknown.
        if (connection == nullptr || l.connections.erase(connection) == 0) {
            return e.done(VIX_E_INVALID_ARG, "unknown connection");
        }
        open_disks = connection->disks.size();
        // Open disks are not closed. Clearing their back-pointer makes HandleUse refuse them,
        // while Close still works and skips the connection's set.
        for (auto* h : connection->disks) {
            h->connection = nullptr;
        }
    }
    // The connection is already unregistered, so no other call can reach it while it is deleted
    // outside the lock.
    delete connection;
    e.num("open_disks", open_disks);
    return e.done(VIX_OK);
}

// ---------------------------------------------------------------- disks

KX_EXPORT VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char* path, uint32 flags,
                                   VixDiskLibHandle* diskHandle) {
    Entry e("VixDiskLib_Open");
    e.num("connection", connection_id(connection)).str("path", path).num("flags", flags);
    if (const VixError inj = count_call("VixDiskLib_Open")) {
        return e.done(inj, "injected");
    }
    if (diskHandle == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no handle out-parameter");
    }
    std::string datastores, modes;
    // The disk is read-only if the flag asks for it or the connection itself was read-only.
    bool read_only = (flags & VIXDISKLIB_FLAG_OPEN_READ_ONLY) != 0;
    bool modes_given = false;
    bool known = false;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // The connection's fields are copied under mu, so the checks below work on a stable
        // snapshot.
        known = connection != nullptr && l.connections.count(connection) != 0;
        if (known) {
            datastores = connection->datastores_dir;
            read_only = read_only || connection->read_only;
            modes_given = connection->modes_given;
            modes = connection->modes;
        }
    }
    if (!known) {
        return e.done(VIX_E_INVALID_ARG, "unknown connection");
    }
    std::string mode;
    // The transport is chosen before the path is examined, so an unsupported mode is reported even
    // for a bad path.
    if (!choose_mode(modes_given, modes, mode)) {
        return e.done(VIX_E_NOT_SUPPORTED, "no requested transport mode is offered");
    }
    std::string file, reason;
    if (!map_disk_path(datastores, path, file, reason)) {
        return e.done(VIX_E_INVALID_ARG, reason);
    }
    struct stat st {};
    // The path must name an existing regular file. Directories and device files are refused as not
    // found.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return e.done(VIX_E_FILE_NOT_FOUND, "no such disk file");
    }
    const int fd = ::open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        return e.done(VIX_E_FILE_ACCESS_ERROR, std::strerror(errno));
    }
    auto* h = new VixDiskLibHandleStruct;
    h->fd = fd;
    h->read_only = read_only;
    h->capacity = static_cast<VixDiskLibSectorType>(st.st_size) / VIXDISKLIB_SECTOR_SIZE;
    h->mode = mode;
    h->path = path;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        h->id = l.next_id++;
        // The connection is checked again because it may have been disconnected between the two
        // locked sections. In that case the handle is registered without a connection, and
        // HandleUse refuses it.
        if (l.connections.count(connection) != 0) {
            h->connection = connection;
            connection->disks.insert(h);
        }
        l.handles.insert(h);
    }
    *diskHandle = h;
    info(std::string("opened ") + path + " with transport " + mode);
    e.num("handle", h->id).str("mode", mode).num("readOnly", read_only ? 1 : 0);
    // Nodes are attached after the handle is published. Their failures appear only in the journal,
    // and Open still returns success.
    if (mode == "hotadd") {
        attach_nodes(h, e);
    }
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_Close(VixDiskLibHandle diskHandle) {
    Entry e("VixDiskLib_Close");
    e.num("handle", handle_id(diskHandle));
    // A close that fails has failed to write out what the library held
    // back; the handle is gone all the same.
    const VixError injected = count_call("VixDiskLib_Close");
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        if (diskHandle == nullptr || l.handles.count(diskHandle) == 0) {
            return e.done(VIX_E_INVALID_ARG, "unknown disk handle");
        }
        // A busy handle stays registered and open, so the caller can close it again once the other
        // call finishes.
        if (diskHandle->busy.load() != 0) {
            return e.done(VIX_E_OBJECT_IS_BUSY, "close during another call on the handle");
        }
        // The handle is unregistered before its file is closed, so no later HandleUse can claim a
        // descriptor that is being released.
        l.handles.erase(diskHandle);
        if (diskHandle->connection != nullptr) {
            diskHandle->connection->disks.erase(diskHandle);
        }
    }
    ::close(diskHandle->fd);
    detach_nodes(diskHandle);
    delete diskHandle;
    return injected != VIX_OK ? e.done(injected, "injected") : e.done(VIX_OK);
}

KX_EXPORT const char* VixDiskLib_GetTransportMode(VixDiskLibHandle diskHandle) {
    Entry e("VixDiskLib_GetTransportMode");
    e.num("handle", handle_id(diskHandle));
    count_call("VixDiskLib_GetTransportMode");
    const char* mode = nullptr;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // The returned pointer refers to the handle's own string and stays valid until Close. An
        // unknown handle gives null, and an injected error is ignored.
        if (diskHandle != nullptr && l.handles.count(diskHandle) != 0) {
            mode = diskHandle->mode.c_str();
        }
    }
    e.done_text(quote(mode));
    return mode;
}

KX_EXPORT VixError VixDiskLib_GetInfo(VixDiskLibHandle diskHandle, VixDiskLibInfo** info) {
    Entry e("VixDiskLib_GetInfo");
    e.num("handle", handle_id(diskHandle));
    if (const VixError inj = count_call("VixDiskLib_GetInfo")) {
        return e.done(inj, "injected");
    }
    // The handle stays claimed until GetInfo returns, so a concurrent Close is refused with busy.
    HandleUse use(diskHandle);
    if (use.code() != VIX_OK) {
        return e.done(use.code(), use.reason());
    }
    if (info == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no info out-parameter");
    }
    // Zero-filling leaves every field not set below at zero.
    auto* i = static_cast<VixDiskLibInfo*>(std::calloc(1, sizeof(VixDiskLibInfo)));
    if (i == nullptr) {
        return e.done(VIX_E_OUT_OF_MEMORY);
    }
    i->capacity = diskHandle->capacity;
    // Geometry is derived from capacity with the other two fields fixed at 255 and 63. A capacity
    // of 2,097,152 sectors gives 2097152 / 16065 = 130 cylinders, and the result is clamped to 32
    // bits.
    const uint64_t cylinders = diskHandle->capacity / (255 * 63);
    i->biosGeo = {static_cast<uint32>(std::min<uint64_t>(cylinders, 0xffffffffu)), 255, 63};
    i->physGeo = i->biosGeo;
    i->adapterType = VIXDISKLIB_ADAPTER_SCSI_LSILOGIC;
    i->numLinks = 1;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Registered so that VixDiskLib_FreeInfo accepts it.
        l.infos.insert(i);
    }
    *info = i;
    e.num("capacity", i->capacity);
    return e.done(VIX_OK);
}

KX_EXPORT void VixDiskLib_FreeInfo(VixDiskLibInfo* info) {
    Entry e("VixDiskLib_FreeInfo");
    count_call("VixDiskLib_FreeInfo");
    bool known = false;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Same rule as FreeConnectParams: only a registered record is freed, and an unknown
        // non-null pointer is only journalled.
        known = l.infos.erase(info) != 0;
    }
    if (known) {
        std::free(info);
    }
    e.done_text("void", known || info == nullptr ? "" : "unknown information record");
}

namespace {

// Checks a transfer's range and buffer; 0 when it may go on.
VixError check_range(VixDiskLibHandle h, VixDiskLibSectorType start, VixDiskLibSectorType count, const void* buf,
                     std::string& reason) {
    // A null buffer is allowed only for a zero-sector transfer.
    if (buf == nullptr && count != 0) {
        reason = "no buffer";
        return VIX_E_INVALID_ARG;
    }
    // start is tested first, so capacity - start cannot wrap, and start + count is never computed.
    // With capacity 100, start 90 and count 10 pass, while count 11 is out of range.
    if (start > h->capacity || count > h->capacity - start) {
        reason = "range beyond the capacity of " + std::to_string(h->capacity) + " sectors";
        return VIX_E_DISK_OUTOFRANGE;
    }
    return VIX_OK;
}

// The checks of Read and Write that a real library would not make: the fault
// switches and the refusal of concurrent calls on one handle; skipped when
// quiet. VIX_OK when the call may go on, `use` then holding the handle.
VixError transfer_checks(Entry& e, const char* function, VixDiskLibHandle h, std::optional<HandleUse>& use) {
    // With quiet set, nothing is counted and the handle is not claimed.
    if (e.quiet()) {
        return VIX_OK;
    }
    if (const VixError inj = count_call(function)) {
        return e.done(inj, "injected");
    }
    // emplace builds the HandleUse inside the caller's optional, so the handle stays claimed until
    // Read or Write returns.
    use.emplace(h);
    if (use->code() != VIX_OK) {
        return e.done(use->code(), use->reason());
    }
    return VIX_OK;
}

} // namespace

KX_EXPORT VixError VixDiskLib_Read(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                   VixDiskLibSectorType numSectors, uint8* readBuffer) {
    Entry e("VixDiskLib_Read");
    e.num("handle", handle_id(diskHandle)).num("start", startSector).num("count", numSectors);
    // Declared here so the claim lives for the whole transfer, not just for transfer_checks.
    std::optional<HandleUse> use;
    if (const VixError err = transfer_checks(e, "VixDiskLib_Read", diskHandle, use)) {
        return err;
    }
    std::string reason;
    if (const VixError err = check_range(diskHandle, startSector, numSectors, readBuffer, reason)) {
        return e.done(err, reason);
    }
    io_delay();
    uint64_t done = 0;
    // The range check bounds these products by the file's size in bytes.
    const uint64_t total = numSectors * VIXDISKLIB_SECTOR_SIZE;
    const off_t base = static_cast<off_t>(startSector * VIXDISKLIB_SECTOR_SIZE);
    // pread may return fewer bytes than asked, so the loop resumes at the advanced offset. EINTR
    // is retried, and 0 means the file ended before the requested range.
    while (done < total) {
        const ssize_t n = ::pread(diskHandle->fd, readBuffer + done, total - done, base + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return e.done(VIX_E_FILE_ERROR, n < 0 ? std::strerror(errno) : "disk file shorter than its capacity");
        }
        done += static_cast<uint64_t>(n);
    }
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_Write(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                    VixDiskLibSectorType numSectors, const uint8* writeBuffer) {
    Entry e("VixDiskLib_Write");
    e.num("handle", handle_id(diskHandle)).num("start", startSector).num("count", numSectors);
    std::optional<HandleUse> use;
    if (const VixError err = transfer_checks(e, "VixDiskLib_Write", diskHandle, use)) {
        return err;
    }
    // The read-only test comes before the range check, so a read-only handle reports read-only
    // even for a bad range.
    if (diskHandle->read_only) {
        return e.done(VIX_E_FILE_READ_ONLY, "disk opened read-only");
    }
    std::string reason;
    if (const VixError err = check_range(diskHandle, startSector, numSectors, writeBuffer, reason)) {
        return e.done(err, reason);
    }
    io_delay();
    uint64_t done = 0;
    const uint64_t total = numSectors * VIXDISKLIB_SECTOR_SIZE;
    const off_t base = static_cast<off_t>(startSector * VIXDISKLIB_SECTOR_SIZE);
    // Short writes are resumed like short reads. A return of 0 is treated as an error so the loop
    // cannot spin forever.
    while (done < total) {
        const ssize_t n = ::pwrite(diskHandle->fd, writeBuffer + done, total - done, base + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return e.done(VIX_E_FILE_ERROR, n < 0 ? std::strerror(errno) : "short write");
        }
        done += static_cast<uint64_t>(n);
    }
    return e.done(VIX_OK);
}

namespace {

// The data extents of [start, start + count) sectors, rounded out to whole
// chunks, clipped to the range and merged.
bool allocated_extents(int fd, VixDiskLibSectorType start, VixDiskLibSectorType count, VixDiskLibSectorType chunk,
                       std::vector<VixDiskLibBlock>& out, std::string& reason) {
    // The sector range becomes byte offsets, and the scan walks data runs within them.
    const off_t end = static_cast<off_t>((start + count) * VIXDISKLIB_SECTOR_SIZE);
    off_t pos = static_cast<off_t>(start * VIXDISKLIB_SECTOR_SIZE);
    while (pos < end) {
        // SEEK_DATA finds the next data at or after pos. ENXIO means there is no data between pos
        // and the end of the file.
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break; // no more data
            }
            reason = std::strerror(errno);
            return false;
        }
        if (data >= end) {
            break;
        }
        // SEEK_HOLE finds where this data run ends, and the end of the file counts as a hole.
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            reason = std::strerror(errno);
            return false;
        }
        hole = std::min(hole, end);
        // Rounds the run outward to chunk boundaries. With 512-byte sectors and 128-sector chunks,
        // data from byte 70000 to 200000 gives first 128 and last 512.
        const uint64_t first = static_cast<uint64_t>(data) / VIXDISKLIB_SECTOR_SIZE / chunk * chunk;
        uint64_t last = (static_cast<uint64_t>(hole) + VIXDISKLIB_SECTOR_SIZE * chunk - 1) / VIXDISKLIB_SECTOR_SIZE /
                        chunk * chunk;
        last = std::min<uint64_t>(last, start + count);
        // A run that touches or overlaps the previous block extends it instead of adding a new
        // one.
        if (!out.empty() && out.back().offset + out.back().length >= first) {
            out.back().length = std::max(out.back().offset + out.back().length, last) - out.back().offset;
        } else {
            out.push_back({first, last - first});
        }
        // The scan resumes at the rounded end, which is never before the hole, so a chunk is never
        // reported twice.
        pos = static_cast<off_t>(last * VIXDISKLIB_SECTOR_SIZE);
    }
    return true;
}

} // namespace

KX_EXPORT VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                                   VixDiskLibSectorType numSectors, VixDiskLibSectorType chunkSize,
                                                   VixDiskLibBlockList** blockList) {
    Entry e("VixDiskLib_QueryAllocatedBlocks");
    e.num("handle", handle_id(diskHandle)).num("start", startSector).num("count", numSectors).num("chunk", chunkSize);
    if (const VixError inj = count_call("VixDiskLib_QueryAllocatedBlocks")) {
        return e.done(inj, "injected");
    }
    HandleUse use(diskHandle);
    if (use.code() != VIX_OK) {
        return e.done(use.code(), use.reason());
    }
    if (blockList == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no list out-parameter");
    }
    // The chunk size must be a power of two at least the minimum, and start and count must be
    // whole chunks. With chunk 128, start 256 and count 1024 pass, while start 100 fails.
    if (chunkSize < VIXDISKLIB_MIN_CHUNK_SIZE || (chunkSize & (chunkSize - 1)) != 0 || startSector % chunkSize != 0 ||
        numSectors % chunkSize != 0 || numSectors / chunkSize > VIXDISKLIB_MAX_CHUNK_NUMBER) {
        return e.done(VIX_E_INVALID_ARG, "chunk size, start or count not aligned or too many chunks");
    }
    std::string reason;
    // blockList is passed only to satisfy the buffer test. The range check itself is what matters
    // here.
    if (const VixError err = check_range(diskHandle, startSector, numSectors, blockList, reason)) {
        return e.done(err, reason);
    }
    std::vector<VixDiskLibBlock> blocks;
    if (!allocated_extents(diskHandle->fd, startSector, numSectors, chunkSize, blocks, reason)) {
        return e.done(VIX_E_FILE_ERROR, reason);
    }
    // Room for at least one block is reserved, so an empty result still gets a real allocation
    // with numBlocks 0.
    const size_t bytes = offsetof(VixDiskLibBlockList, blocks) + std::max<size_t>(blocks.size(), 1) * sizeof(VixDiskLibBlock);
    auto* list = static_cast<VixDiskLibBlockList*>(std::calloc(1, bytes));
    if (list == nullptr) {
        return e.done(VIX_E_OUT_OF_MEMORY);
    }
    list->numBlocks = static_cast<uint32>(blocks.size());
    std::copy(blocks.begin(), blocks.end(), list->blocks);
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Registered so that VixDiskLib_FreeBlockList accepts it.
        l.block_lists.insert(list);
    }
    *blockList = list;
    e.num("blocks", blocks.size());
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList* blockList) {
    Entry e("VixDiskLib_FreeBlockList");
    if (const VixError inj = count_call("VixDiskLib_FreeBlockList")) {
        return e.done(inj, "injected");
    }
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Unlike FreeInfo, an unknown or already-freed list is refused with an error code.
        if (l.block_lists.erase(blockList) == 0) {
            return e.done(VIX_E_INVALID_ARG, "unknown block list");
        }
    }
    std::free(blockList);
    return e.done(VIX_OK);
}

// ---------------------------------------------------------------- errors

KX_EXPORT char* VixDiskLib_GetErrorText(VixError err, const char* locale) {
    Entry e("VixDiskLib_GetErrorText");
    e.num("code", err).str("locale", locale);
    count_call("VixDiskLib_GetErrorText");
    const auto& texts = error_texts();
    const auto it = texts.find(err);
    // The locale is only journalled. A code missing from the table, such as 12345, gives "Unknown
    // error 12345".
    std::string text = it != texts.end() ? it->second : "Unknown error " + std::to_string(err);
    e.done_text(quote(text.c_str()));
    // The text is a heap copy that the caller releases with VixDiskLib_FreeErrorText.
    return ::strdup(text.c_str());
}

KX_EXPORT void VixDiskLib_FreeErrorText(char* errMsg) {
    Entry e("VixDiskLib_FreeErrorText");
    count_call("VixDiskLib_FreeErrorText");
    // No registry is checked here, and a null pointer is a no-op for free.
    std::free(errMsg);
    e.done_text("void");
}
