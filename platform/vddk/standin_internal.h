// What the sources of the stand-in disk library share: the records behind
// its opaque handles, the library's state, the journal entry, the fault
// switches applied to each call and the hot-add devices.
//
// The stand-in is used where no real kit is installed. Disks are raw flat
// files in the simulated server's datastore directory: "[datastore1]
// web/web.vmdk" is <datastores_dir>/datastore1/web/web.vmdk. Connections are
// checked against the simulated server's sim-info.json. Every call is
// recorded in the journal (never a password); the settings and fault
// switches are described in standin_config.h.
//
// Its sources, one concern each:
//   standin_config.cpp   the settings file and sim-info.json, read
//   standin_state.cpp    the library's state, the settings in force, the
//                        fault switches applied to a call, the callbacks,
//                        one call at a time on a disk handle
//   standin_journal.cpp  the journal lines
//   standin_library.cpp  InitEx, Exit and the error texts
//   standin_connect.cpp  connection records, access announcements, Cleanup,
//                        ConnectEx and Disconnect
//   standin_open.cpp     transport modes, Open, Close, GetTransportMode,
//                        GetInfo and FreeInfo
//   standin_io.cpp       Read, Write and the allocated blocks
//   standin_hotadd.cpp   the device nodes of a hot-added disk
#pragma once

#include "standin_config.h"
#include "vixdisklib_api.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

struct VixDiskLibConnectParam {
    uint64_t id = 0;
    bool read_only = false;
    std::string modes; // requested transport list; empty = library's choice
    bool modes_given = false;
    std::string datastores_dir;
    std::set<VixDiskLibHandleStruct*> disks;
};

struct VixDiskLibHandleStruct {
    uint64_t id = 0;
    VixDiskLibConnectParam* connection = nullptr;
    int fd = -1;
    bool read_only = false;
    VixDiskLibSectorType capacity = 0;
    std::string mode;
    std::string path;
    std::vector<std::string> nodes; // device nodes of a hot-added disk
    std::atomic<int> busy{0};
};

namespace kx_vddk_standin {

// ---------------------------------------------------------------- state

struct Library {
    std::mutex mu; // guards every field below
    bool initialised = false;
    std::string libdir; // empty until InitEx
    Config conf;
    bool conf_read = false;
    std::string conf_dir; // directory the configuration came from
    std::map<std::string, uint64_t> calls;
    uint64_t prepare_failures = 0;
    VixDiskLibGenericLogFunc* log = nullptr;
    VixDiskLibGenericLogFunc* warn = nullptr;
    VixDiskLibGenericLogFunc* panic = nullptr;
    std::set<std::string> prepared; // vmxSpec of machines with access announced
    std::set<VixDiskLibConnectParams*> params;
    std::set<VixDiskLibConnectParam*> connections;
    std::set<VixDiskLibHandleStruct*> handles;
    std::set<VixDiskLibInfo*> infos;
    std::set<VixDiskLibBlockList*> block_lists;
    uint64_t next_id = 1;
    std::set<std::string> modes_answers; // answers of ListTransportModes; they stay valid
};

// The one library state of the process.
Library& lib();

// The settings in force: read once per library directory (the directory
// given to InitEx, or before it and after Exit the default one). Caller
// holds mu.
const Config& config_locked(Library& l);

bool initialised();

// Records a record handed out to the caller (a connection record, an
// information record, a block list) in its list, so that only those are freed.
template <typename Record>
void keep_record(std::set<Record*> Library::*records, Record* record)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    (l.*records).insert(record);
}

// Frees a record handed out by keep_record; false, and nothing freed, for one
// the list does not hold.
template <typename Record>
bool free_record(std::set<Record*> Library::*records, Record* record)
{
    bool known = false;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        known = (l.*records).erase(record) != 0;
    }
    if (known) {
        std::free(record);
    }
    return known;
}

// The ids the journal shows for a handle and a connection; 0 for one this
// library does not know.
uint64_t handle_id(VixDiskLibHandle h);
uint64_t connection_id(VixDiskLibConnection c);

// ---------------------------------------------------------------- journal

// `s` in double quotes with '"', '\' and control characters escaped; "null"
// for a null pointer.
std::string quote(const char* s);

// One journal line: FUNCTION name=value ... -> RESULT [reason="..."]
class Entry {
public:
    explicit Entry(const char* function);
    // The benchmark's setting: nothing is journalled.
    bool quiet() const { return quiet_; }
    Entry& str(const char* name, const char* value) { return add(name, quote(value)); }
    Entry& str(const char* name, const std::string& value) { return add(name, quote(value.c_str())); }
    Entry& num(const char* name, uint64_t value) { return add(name, std::to_string(value)); }
    Entry& raw(const char* name, const std::string& value) { return add(name, value); }

    // Writes the line with its result; returns the code for convenience.
    VixError done(VixError code, const std::string& reason = "")
    {
        finish(std::to_string(code), reason);
        return code;
    }
    void done_text(const std::string& result, const std::string& reason = "") { finish(result, reason); }

private:
    Entry& add(const char* name, const std::string& value)
    {
        line_ += ' ';
        line_ += name;
        line_ += '=';
        line_ += value;
        return *this;
    }
    void finish(const std::string& result, const std::string& reason);
    std::string line_;
    std::string path_;
    bool quiet_ = false;
};

// ---------------------------------------------------------------- callbacks

// The text, with a newline, to the log or the warning callback given to
// InitEx (nothing without one).
void info(const std::string& text);
void warn(const std::string& text);

// ---------------------------------------------------------------- fault switches

// Counts this call of `function` and applies the switches: a delay, the
// panic callback (never returns) or an injected error (returned; 0 = none).
VixError count_call(const char* function);

// The io_delay_ms setting: every Read and Write waits that long.
void io_delay();

// ---------------------------------------------------------------- disk handles

// Takes a disk handle for one call; the library forbids concurrent calls on
// one handle, so a second caller is refused.
class HandleUse {
public:
    explicit HandleUse(VixDiskLibHandle h);
    ~HandleUse()
    {
        if (h_ != nullptr) {
            h_->busy.fetch_sub(1);
        }
    }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    VixError code() const { return code_; }
    const std::string& reason() const { return reason_; }

private:
    VixDiskLibHandle h_ = nullptr;
    VixError code_ = VIX_OK;
    std::string reason_;
};

// The start of a call on a disk handle: counts the call, applies its fault
// switches and takes the handle for the call. VIX_OK when the call may go
// on, `use` then holding the handle; otherwise the journalled error.
VixError start_handle_call(Entry& e, const char* function, VixDiskLibHandle h, std::optional<HandleUse>& use);

// ---------------------------------------------------------------- hot-add devices

// Attaches a disk opened with the "hotadd" transport: makes its device
// nodes in hotadd_dev_dir, each under the first free name from "sdb" on.
// Journals the nodes made, or why one could not be made.
void attach_nodes(VixDiskLibHandleStruct* h, Entry& e);

// Detaches a hot-added disk: its device nodes go.
void detach_nodes(VixDiskLibHandleStruct* h);

} // namespace kx_vddk_standin
