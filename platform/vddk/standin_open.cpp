// The stand-in disk library's disks: the transport modes it offers and the
// one a disk opens with, where a disk path leads in the datastore
// directory, Open, Close, GetTransportMode, GetInfo and FreeInfo.
#include "standin_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kx_vddk_standin;

namespace {

// ---------------------------------------------------------------- transport modes

std::vector<std::string> split_modes(const std::string& list)
{
    // Splits a colon-separated list, dropping empty parts: the appended ':' flushes the last part,
    // so "nbd::hotadd" gives {"nbd", "hotadd"}, and "" gives an empty list.
    std::vector<std::string> out;
    std::string cur;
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

// With the no_hotadd setting, "hotadd" is filtered out of the configured list; for example,
// "hotadd:nbdssl:nbd" becomes "nbdssl:nbd". Without it, the configured text is returned as
// written.
std::string offered_modes()
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    const Config& c = config_locked(l);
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
bool choose_mode(bool modes_given, const std::string& modes, std::string& mode)
{
    const auto offered = split_modes(offered_modes());
    auto is_offered = [&](const std::string& m) {
        return std::find(offered.begin(), offered.end(), m) != offered.end();
    };
    // The caller's order decides: with "nbd:hotadd" offered and "san:hotadd" requested, the mode
    // is "hotadd". A request that names nothing offered, even an empty one, fails.
    if (modes_given) {
        for (const auto& m : split_modes(modes)) {
            if (is_offered(m)) {
                mode = m;
                return true;
            }
        }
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

// ---------------------------------------------------------------- opening a disk

// "[datastore] path/in/datastore.vmdk" -> <datastores>/datastore/path/in/datastore.vmdk
bool map_disk_path(const std::string& datastores, const char* path, std::string& out, std::string& reason)
{
    // A null path is treated as empty and rejected. The datastore is the text between '[' and the
    // first "] "; for example, "[ds1] vm/a.vmdk" with datastores "/srv" maps to
    // "/srv/ds1/vm/a.vmdk".
    const std::string p = path != nullptr ? path : "";
    const auto close = p.find("] ");
    if (p.empty() || p[0] != '[' || close == std::string::npos) {
        reason = "disk path must be \"[datastore] path\"";
        return false;
    }
    const std::string ds = p.substr(1, close - 1);
    const std::string rel = p.substr(close + 2);
    if (ds.empty() || ds.find('/') != std::string::npos || ds == "." || ds == "..") {
        reason = "bad datastore name";
        return false;
    }
    // Any ".." anywhere in the whole path is rejected, even inside a file name such as
    // "a..b.vmdk".
    if (rel.empty() || p.find("..") != std::string::npos) {
        reason = "bad path inside the datastore";
        return false;
    }
    out = datastores + "/" + ds + "/" + rel;
    return true;
}

// What an open takes from its connection.
struct ConnectionView {
    // These are copies of the connection's fields, taken under the lock, so Open can go on without
    // holding it.
    std::string datastores;
    std::string modes;
    bool modes_given = false;
    bool read_only = false;
};

// False for a connection this library does not know.
bool view_connection(VixDiskLibConnection connection, ConnectionView& out)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    // The pointer is dereferenced only after it is found among the library's live connections.
    if (connection == nullptr || l.connections.count(connection) == 0) {
        return false;
    }
    out.datastores = connection->datastores_dir;
    out.read_only = connection->read_only;
    out.modes_given = connection->modes_given;
    out.modes = connection->modes;
    return true;
}

// Opens a disk's flat file, read-only or for writing; VIX_OK with its
// descriptor and its capacity in whole sectors.
VixError open_flat_file(const std::string& file, bool read_only, int& fd, VixDiskLibSectorType& capacity,
                        std::string& reason)
{
    struct stat st {};
    // The stat check comes first, so a missing file or a directory reports FILE_NOT_FOUND rather
    // than an access error.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "no such disk file";
        return VIX_E_FILE_NOT_FOUND;
    }
    fd = ::open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return VIX_E_FILE_ACCESS_ERROR;
    }
    // The division truncates: a 1000-byte file has a capacity of 1 sector, and its trailing 488
    // bytes are not part of the disk.
    capacity = static_cast<VixDiskLibSectorType>(st.st_size) / VIXDISKLIB_SECTOR_SIZE;
    return VIX_OK;
}

// Gives an opened disk its id and records it with the library and with its
// connection, unless that was closed meanwhile.
void register_handle(VixDiskLibHandleStruct* h, VixDiskLibConnection connection)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    // Ids count up from 1 and restart after a change of directory (see config_locked); handle_id
    // uses 0 for an unknown handle.
    h->id = l.next_id++;
    // If the connection was closed after view_connection, the handle is still registered, so Close
    // works, but its connection stays null and HandleUse refuses calls on it.
    if (l.connections.count(connection) != 0) {
        h->connection = connection;
        connection->disks.insert(h);
    }
    l.handles.insert(h);
}

} // namespace

KX_EXPORT const char* VixDiskLib_ListTransportModes(void)
{
    Entry e("VixDiskLib_ListTransportModes");
    count_call("VixDiskLib_ListTransportModes");
    const std::string modes = offered_modes();
    Library& l = lib();
    const char* answer = nullptr;
    {
        std::lock_guard<std::mutex> g(l.mu);
        // Each distinct answer is stored once in library state, and the returned pointer points
        // into that stored string rather than into the local copy. Repeated calls with the same
        // modes give the same pointer.
        answer = l.modes_answers.insert(modes).first->c_str();
    }
    e.done_text(quote(modes.c_str()));
    return answer;
}

// ---------------------------------------------------------------- disks

KX_EXPORT VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char* path, uint32 flags,
                                   VixDiskLibHandle* diskHandle)
{
    Entry e("VixDiskLib_Open");
    e.num("connection", connection_id(connection)).str("path", path).num("flags", flags);
    if (const VixError inj = count_call("VixDiskLib_Open")) {
        return e.done(inj, "injected");
    }
    if (diskHandle == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no handle out-parameter");
    }
    ConnectionView view;
    if (!view_connection(connection, view)) {
        return e.done(VIX_E_INVALID_ARG, "unknown connection");
    }
    // The disk is read-only if either the open flag or the connection asks for it.
    const bool read_only = (flags & VIXDISKLIB_FLAG_OPEN_READ_ONLY) != 0 || view.read_only;
    std::string mode;
    // The mode is chosen before the path is mapped, so an unusable mode is reported even when the
    // path is also bad.
    if (!choose_mode(view.modes_given, view.modes, mode)) {
        return e.done(VIX_E_NOT_SUPPORTED, "no requested transport mode is offered");
    }
    std::string file, reason;
    if (!map_disk_path(view.datastores, path, file, reason)) {
        return e.done(VIX_E_INVALID_ARG, reason);
    }
    int fd = -1;
    VixDiskLibSectorType capacity = 0;
    if (const VixError err = open_flat_file(file, read_only, fd, capacity, reason)) {
        return e.done(err, reason);
    }
    // From here the handle owns the descriptor; Close closes it.
    auto* h = new VixDiskLibHandleStruct;
    h->fd = fd;
    h->read_only = read_only;
    h->capacity = capacity;
    h->mode = mode;
    h->path = path;
    register_handle(h, connection);
    *diskHandle = h;
    info(std::string("opened ") + path + " with transport " + mode);
    e.num("handle", h->id).str("mode", mode).num("readOnly", read_only ? 1 : 0);
    // Only hotadd opens attach nodes, while Close calls detach_nodes for every handle.
    if (mode == "hotadd") {
        attach_nodes(h, e);
    }
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_Close(VixDiskLibHandle diskHandle)
{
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
        // A handle in use by another call is refused and stays open.
        if (diskHandle->busy.load() != 0) {
            return e.done(VIX_E_OBJECT_IS_BUSY, "close during another call on the handle");
        }
        l.handles.erase(diskHandle);
        if (diskHandle->connection != nullptr) {
            diskHandle->connection->disks.erase(diskHandle);
        }
    }
    ::close(diskHandle->fd);
    // The descriptor is closed and the nodes are detached outside the lock, once the handle can no
    // longer be found.
    detach_nodes(diskHandle);
    delete diskHandle;
    return injected != VIX_OK ? e.done(injected, "injected") : e.done(VIX_OK);
}

KX_EXPORT const char* VixDiskLib_GetTransportMode(VixDiskLibHandle diskHandle)
{
    Entry e("VixDiskLib_GetTransportMode");
    e.num("handle", handle_id(diskHandle));
    count_call("VixDiskLib_GetTransportMode");
    const char* mode = nullptr;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // For an unknown or null handle the answer is null, and the journal shows null.
        if (diskHandle != nullptr && l.handles.count(diskHandle) != 0) {
            mode = diskHandle->mode.c_str();
        }
    }
    e.done_text(quote(mode));
    return mode;
}

KX_EXPORT VixError VixDiskLib_GetInfo(VixDiskLibHandle diskHandle, VixDiskLibInfo** info)
{
    Entry e("VixDiskLib_GetInfo");
    e.num("handle", handle_id(diskHandle));
    std::optional<HandleUse> use;
    // This counts the call, applies any injected failure, then marks the handle busy through the
    // HandleUse held in use for the rest of this call.
    if (const VixError err = start_handle_call(e, "VixDiskLib_GetInfo", diskHandle, use)) {
        return err;
    }
    if (info == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no info out-parameter");
    }
    // calloc zeroes the record, so parentFileNameHint and uuid are null.
    auto* i = static_cast<VixDiskLibInfo*>(std::calloc(1, sizeof(VixDiskLibInfo)));
    if (i == nullptr) {
        return e.done(VIX_E_OUT_OF_MEMORY);
    }
    i->capacity = diskHandle->capacity;
    // The geometry uses 255 heads and 63 sectors: a capacity of 2097152 sectors gives 2097152 /
    // 16065 = 130 cylinders, clamped to 32 bits.
    const uint64_t cylinders = diskHandle->capacity / (255 * 63);
    i->biosGeo = {static_cast<uint32>(std::min<uint64_t>(cylinders, 0xffffffffu)), 255, 63};
    i->physGeo = i->biosGeo;
    i->adapterType = VIXDISKLIB_ADAPTER_SCSI_LSILOGIC;
    i->numLinks = 1;
    // The record is kept in Library::infos so that FreeInfo can tell its own records from foreign
    // pointers.
    keep_record(&Library::infos, i);
    *info = i;
    e.num("capacity", i->capacity);
    return e.done(VIX_OK);
}

KX_EXPORT void VixDiskLib_FreeInfo(VixDiskLibInfo* info)
{
    Entry e("VixDiskLib_FreeInfo");
    count_call("VixDiskLib_FreeInfo");
    const bool known = free_record(&Library::infos, info);
    // A null pointer is accepted quietly; only a non-null pointer that is not a known record gets
    // a reason in the journal.
    e.done_text("void", known || info == nullptr ? "" : "unknown information record");
}
