// The session of this process with the virtual disk library, and one open
// virtual disk.
//
// VmWareDiskLib keeps the session in static members: the connection
// parameters of one machine on one vCenter Server, the library's
// initialisation, the access announcement and the connection. The roads
// call init, connect and deinit on the main thread, before the transfer
// workers start and after they were joined; the termination may end the
// session from its own thread meanwhile (end_session_on_termination), so
// the session and the opening and closing of disks go under one lock. An
// object of the class owns the disks opened by hot-add.
//
// VmWareDisk opens a disk on construction and closes it on destruction. The
// library forbids concurrent calls on one disk handle, so every call on the
// handle goes through the disk object, which makes them one at a time.
//
// Where the declarations live: the session, VmWareDisk, the callbacks and
// the error texts in vmware_disk.cpp; the dump, the upload and the
// allocated blocks in vmware_transfer.cpp; hot-add in vmware_hotadd.cpp.
// Each part of the class below is headed by its file. Every call of the
// library goes through VDDK_CALL (vddk_call.h).
#pragma once

#include "vixdisklib_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class VmWareDisk;

// Free a connection record and disconnect a connection of the library when
// the process ends without deinit, which frees and disconnects them itself.
struct VixConnectParamsDeleter {
    void operator()(VixDiskLibConnectParams* params) const noexcept;
};
using VixConnectParamsPtr = std::unique_ptr<VixDiskLibConnectParams, VixConnectParamsDeleter>;

struct VixConnectionDeleter {
    void operator()(VixDiskLibConnection connection) const noexcept;
};
using VixConnectionPtr = std::unique_ptr<VixDiskLibConnectParam, VixConnectionDeleter>;

class VmWareDiskLib {
public:
    using VixDiskLibRawDataVec = std::vector<uint8>;
    using VixDiskLibBlockVec = std::vector<VixDiskLibBlock>;

    // The most sectors that one library call of a transfer moves (1 GiB): a
    // larger buffer size is used as this, and the module's buffer_size
    // parameter stops here.
    static constexpr uint64 max_chunk_sectors = 2097152;

    // How long the session and hot-add wait between attempts, and for the
    // hot-add lock. Tests shorten them; a production run keeps the defaults.
    struct Waits {
        std::chrono::milliseconds pause{1000};
        std::chrono::milliseconds hotadd_lock{600 * 1000};
        // Once the termination has begun: how long the hot-add close waits
        // for the devices of its disks to go, all of them together.
        std::chrono::milliseconds detach_on_termination{5 * 1000};
    };

    VmWareDiskLib();
    virtual ~VmWareDiskLib();
    VmWareDiskLib(const VmWareDiskLib&) = delete;
    VmWareDiskLib& operator=(const VmWareDiskLib&) = delete;

    // ---------------------------------------------- session: vmware_disk.cpp

    // Fills the connection parameters of the machine `vm_id`, initialises the
    // library and announces the access (or skips the announcement when
    // `disable_access_calls`). `login` is the stored credential: Base64 of
    // the user name, ":" and the password. False when a session exists
    // already (also after a failed init: call deinit first) or a step fails.
    // Once the termination has begun, no session starts (see
    // refused_by_termination).
    static bool init(const std::string& server, const std::string& vm_id, const std::string& login,
                     const std::string& thumbprint, const std::string& libdir, const uint32& port,
                     const uint32& nfc_host_port, const std::string& identity, bool ignore_access_errors,
                     bool disable_access_calls);
    // Connects with the ":"-separated transport modes (empty: the library's
    // own choice). Refused once the termination has begun.
    static bool connect(const std::string& transport_modes, bool read_only);
    // Closes the disks still open, ends the access, disconnects, frees the
    // parameters and leaves the library, whatever state the session is in;
    // wipes the password. Always true; a session ended already is left
    // alone.
    static bool deinit();
    // For the termination, on a thread of its own while the operation's
    // thread may still use the session: when a session exists, requests the
    // transfer workers to stop, waits for the transfers under way (their
    // disks close) and ends the session as deinit does; no transfer starts
    // after it began. Never takes longer than `limit`, even when a call of the
    // library does not return: false when the session could not be ended in
    // time; it is then left to the end of the process, and no call of this
    // class reaches the library any more, but for the end of an access that
    // a prepare-for-access under way announced after all.
    static bool end_session_on_termination(std::chrono::milliseconds limit);
    // For tests only.
    static void set_waits(const Waits& waits);

    // ------------------------------------------ transfers: vmware_transfer.cpp

    // Requests the transfer workers to stop at their next chunk. Safe in a
    // signal handler. Nothing in the module clears it.
    static void set_stop_flag(const bool& value);
    // Copies the whole virtual disk `path` into the local raw image `local`
    // (created with mode 0600), or writes the image back into the disk, with
    // `workers` threads that each move a contiguous range of sectors in
    // chunks of `buffer_size` sectors (a power of two; at most
    // max_chunk_sectors are used). The dump opens the disk read-only whatever
    // `flags` say. True when every sector was moved and no stop was
    // requested.
    bool dump_remote_disk_locally(const std::string& path, const std::string& local, const uint64& buffer_size,
                                  const uint32& workers, const std::string& disk_id, const uint32& flags);
    bool upload_local_disk_remotely(const std::string& path, const std::string& local, const uint64& buffer_size,
                                    const uint32& workers, const std::string& disk_id, const uint32& flags);
    // The allocated-block helpers (these two and print_allocated_blocks) and
    // active_workers belong to the interface of the disk session, but no
    // operation of this program calls them.
    // Appends the allocated extents of the disk, in chunks of 128 sectors.
    bool get_allocated_block_list(const std::string& path, const uint32& flags, VixDiskLibBlockVec& blocks);
    // The allocated share of the disk: the sum of the block lengths divided by
    // the capacity (0 for an empty disk).
    static float get_disk_usage_factor(const VixDiskLibBlockVec& blocks, const uint64& capacity);
    // The number of workers of the last transfer.
    static uint32 active_workers();

    // ---------------------------------------------- hot-add: vmware_hotadd.cpp

    // Opens a disk with the hot-add transport, which attaches it to this
    // machine as a new block device, and sets `device` to that device. Only
    // on a VMware virtual machine, with "hotadd" offered by the library, and
    // under the host's hot-add lock, so that the one new device is ours. A
    // failure closes every hot-added disk of this object. Once the
    // termination has begun no attach starts, and one under way stops at its
    // next step and leaves its disks to the termination's close; the
    // termination ends the session only after it (see RunningTransfer).
    bool open_remote_disk_as_hotadd(const std::string& path, const uint32& flags, const std::string& disk_id,
                                    std::string& device);
    // Closes (detaches) every hot-added disk and waits until its device has
    // gone. With nothing attached it does nothing. Made by the termination,
    // it waits a few seconds at most for an attach under way to end, and
    // a few seconds for the devices to go.
    void close_opened_remote_disks();

private:
    friend class VmWareDisk;

    // ------------------------------------------------------- shared state
    //
    // One set per process. Each field names what guards it: a lock, or
    // nothing because it is atomic.

    // The session with the library. Its strings are those of the connection
    // record, which points into them: they do not change while it exists.
    struct Session {
        // Held for every field below that is not atomic, and for every
        // opening and closing of a disk.
        std::mutex mutex;
        bool init = false;                 // mutex; VixDiskLib_InitEx succeeded
        std::string vcenter_address;       // mutex
        std::string vm_moref;              // mutex; "moref=" + the machine's identifier
        std::string username;              // mutex
        std::string password;              // mutex; wiped when the session ends
        std::string cert_thumb;            // mutex
        std::string libdir;                // mutex
        std::string cfg_file;              // mutex; never set: the library gets an empty text
        std::string app_identity;          // mutex; names the session in the access calls
        bool disable_access_calls = false; // mutex
        VixConnectParamsPtr cnx_params;    // mutex
        VixConnectionPtr connection;       // mutex
        std::set<VmWareDisk*> open_disks;  // mutex; closed before the session ends
        // Atomic. Set from the start of init to the end of the session.
        // init sets it before it looks at _terminating, and the termination
        // sets _terminating before it looks at this: one of the two sees
        // the other.
        std::atomic<bool> open{false};
        // Atomic. Set when the termination gave up waiting: the library is
        // not called any more (init ends an access that it announced after
        // the termination began), nor is `mutex` waited for, which a call of
        // the library that never returned may hold.
        std::atomic<bool> abandoned{false};
    };
    static Session _session;

    // The disk transfers and the allocated-block query.
    struct Transfers {
        // Atomic. Set by a failing worker, by the termination and by the
        // module's signal handling, read by every worker before each chunk;
        // only tests clear it.
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> active_workers{0}; // atomic
        // Held for every read or write of a local image, which guards no
        // field: one worker moves local data while another one calls the
        // library.
        std::mutex file_mutex;
        // Guards `running`; `running_done` is signalled when it drops.
        std::mutex running_mutex;
        std::condition_variable running_done;
        uint32_t running = 0; // running_mutex; see RunningTransfer
    };
    static Transfers _transfers;

    // Atomic. The termination has begun: no session, transfer or attach
    // starts any more.
    static std::atomic<bool> _terminating;
    // Written by tests only, while no operation runs.
    static Waits _waits;

    // ---------------------------------------------- session: vmware_disk.cpp

    // _session.vm_moref = "moref=" + vm_id; the caller holds _session.mutex.
    static void set_vm_moref(const std::string& vm_id);
    // The steps of init; the caller holds _session.mutex. False after
    // logging why one failed.
    static bool allocate_connect_params();
    static void store_session_strings(const std::string& server, const std::string& vm_id, const std::string& login,
                                      const std::string& thumbprint, const std::string& libdir);
    static void fill_connect_params(uint32 port, uint32 nfc_host_port);
    static bool initialise_library();
    // The caller holds `lock` on _session.mutex; prepare_for_access lets it
    // go while it pauses between attempts.
    static bool prepare_for_access(std::unique_lock<std::mutex>& lock, bool ignore_access_errors);
    // A call refused because the termination has begun: lets `lock` go;
    // under the module's termination never returns (the termination ends
    // the process); otherwise logs the reason at Info and gives false.
    static bool refused_by_termination(std::unique_lock<std::mutex>& lock, const char* signature, const char* reason);
    // The session's connection, or null when there is none.
    static VixDiskLibConnection connection();
    // deinit's work; the caller holds _session.mutex.
    static void end_session_locked();

    // Counts a transfer from before its disk opens until the disk closed
    // again, so that the termination ends the session only after that:
    // the end of the session frees the disk's information, which the
    // transfer reads its size from. A hot-add attach is counted the same
    // way while it runs (its disk stays open for the end of the session to
    // close). Once the termination has begun, nothing is counted any more,
    // and nothing counted may start.
    class RunningTransfer {
    public:
        RunningTransfer();
        ~RunningTransfer();
        RunningTransfer(const RunningTransfer&) = delete;
        RunningTransfer& operator=(const RunningTransfer&) = delete;
        bool admitted() const { return admitted_; }

    private:
        bool admitted_ = false;
    };
    // A transfer that was not admitted: under the module's termination never
    // returns; otherwise logs why at Info and gives false.
    static bool transfer_refused(const char* signature);

    // ------------------------------------------ transfers: vmware_transfer.cpp

    // What the workers of one transfer share, besides _transfers.
    struct TransferJob {
        VmWareDisk& disk; // every library call on it: its own handle_mutex
        int image_fd;     // every read or write of the image: _transfers.file_mutex
    };
    enum class Direction { Dump, Upload };

    // The checks both transfers start with: the chunk size, then the disk and
    // its size. Null after logging why one failed.
    static std::unique_ptr<VmWareDisk> open_for_transfer(const char* signature, const std::string& path,
                                                         const uint64& buffer_size, uint32 flags,
                                                         const std::string& disk_id);
    // Divides `capacity` sectors among the workers, runs them and joins them;
    // false when a worker could not be started.
    static bool run_workers(Direction direction, TransferJob& job, VixDiskLibSectorType capacity, uint32 workers,
                            uint64 chunk);
    static void dump_remote_disk_worker(const unsigned int& number, const VixDiskLibSectorType& first,
                                        const VixDiskLibSectorType& count, TransferJob& job, const uint64& chunk);
    static void upload_local_disk_worker(const unsigned int& number, const VixDiskLibSectorType& first,
                                         const VixDiskLibSectorType& count, TransferJob& job, const uint64& chunk);
    // One chunk between the image and a chunk buffer; false with errno set.
    static bool write_remote_data_locally(const unsigned int& number, int image_fd, const uint8* buffer,
                                          const VixDiskLibSectorType& sectors, const VixDiskLibSectorType& position);
    static bool read_local_data_for_remote(const unsigned int& number, int image_fd, uint8* buffer,
                                           const VixDiskLibSectorType& sectors, const VixDiskLibSectorType& position);

    // ---------------------------------------------- hot-add: vmware_hotadd.cpp

    // One use of the host's hot-add lock.
    class HotaddLock;

    // Looks for the device of a disk just attached: lists the devices until
    // some appear that are not in `before`, up to 599 times a pause apart.
    // Empty when none appeared; nullopt once the termination has begun.
    static std::optional<std::vector<std::string>> new_devices(const std::set<std::string>& before);
    // What one attach came to.
    enum class Attach { Done, Failed, Stopped };
    // The attach proper, counted among the running transfers by its caller:
    // Stopped once it sees the termination, with the host's lock let go.
    Attach attach(const std::string& path, uint32 flags, const std::string& disk_id, std::string& device);
    // Detaches every hot-added disk; the caller holds hotadd_mutex. `lock`
    // is the operation's use of the host's lock: a use that already waited
    // for it tries once more, without waiting.
    void detach_disks_locked(HotaddLock& lock);
    // When the wait of a close that the termination makes ends: set when
    // the wait first sees the termination.
    using DetachDeadline = std::optional<std::chrono::steady_clock::time_point>;
    // Waits for the device `node` of a closed disk to go: up to 299 checks
    // a pause apart, and once the termination has begun until `deadline`
    // at the most, then a Warning names the device.
    static void wait_for_detach(const std::string& node, DetachDeadline& deadline);

    // Held for every hot-add open and close of this object.
    std::mutex hotadd_mutex;
    std::set<std::unique_ptr<VmWareDisk>> opened_disks; // hotadd_mutex
};

// ------------------------------------------------------ vmware_disk.cpp

class VmWareDisk {
public:
    // Opens the disk `path` ("[datastore] dir/disk.vmdk") of the connection
    // and reads its information; is_valid() tells whether it opened.
    VmWareDisk(VixDiskLibConnection connection, const std::string& path, uint32 flags, const std::string& id);
    ~VmWareDisk();
    VmWareDisk(const VmWareDisk&) = delete;
    VmWareDisk& operator=(const VmWareDisk&) = delete;

    // The library's handle of the open disk (no operation uses it directly).
    VixDiskLibHandleStruct* Handle() const { return handle; }
    bool is_valid() const
    {
        // The termination may close the disk meanwhile.
        std::lock_guard<std::mutex> lock(handle_mutex);
        return handle != nullptr;
    }
    // Null when the library did not give the information.
    const VixDiskLibInfo* getInfo() const { return info; }
    std::string get_id() const { return id; }
    std::string getTransportMode();
    void set_hotadd_dev_disk_name(const std::string& name) { hotadd_dev_disk_name = name; }
    std::string get_hotadd_dev_disk_name() const { return hotadd_dev_disk_name; }

    // Closes the disk now instead of at the end of the object. The library
    // may hold written data back until then: false when the close failed
    // (the handle is let go all the same) or could not be made; true when
    // the disk closed or was not open.
    bool close();

    // The library's calls on this disk, one at a time.
    VixError read(VixDiskLibSectorType start, VixDiskLibSectorType count, uint8* buffer);
    VixError write(VixDiskLibSectorType start, VixDiskLibSectorType count, const uint8* buffer);
    VixError query_allocated_blocks(VixDiskLibSectorType start, VixDiskLibSectorType count, VixDiskLibSectorType chunk,
                                    VixDiskLibBlockList** list);

private:
    friend class VmWareDiskLib;

    // Closes the disk, once; the caller holds VmWareDiskLib::_session.mutex.
    // False when the library reported a failure of the close.
    bool close_locked();

    // Held for every library call on `handle`.
    mutable std::mutex handle_mutex;
    // Set by the constructor; cleared by the close, which holds both
    // handle_mutex and the session's mutex. Readers hold one of them, or
    // are transfers, whose disks the termination closes only after them
    // (RunningTransfer).
    VixDiskLibHandle handle = nullptr;
    VixDiskLibInfo* info = nullptr;
    std::string id;                   // set by the constructor only
    std::string hotadd_dev_disk_name; // the owner's hotadd_mutex
};

// The library's log, warning and panic callbacks: one log message each at
// Info, Warning and Error. panic_func then ends the process with status 10.
void log_func(const char* format, va_list args);
void warn_func(const char* format, va_list args);
[[noreturn]] void panic_func(const char* format, va_list args);

// The library's text for an error code, its control characters shown
// escaped: the text goes into log lines.
std::string get_vmware_error_text(uint64 code);

// vmware_transfer.cpp: prints the block list, its size and its share of the
// capacity on standard output.
void print_allocated_blocks(const VmWareDiskLib::VixDiskLibBlockVec& blocks, const uint64& capacity);
