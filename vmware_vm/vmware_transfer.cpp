// The parallel transfer of one virtual disk to and from a local raw image,
// and the allocated-block helpers.
//
// Each worker owns a contiguous range of sectors and one chunk buffer. The
// library calls of all workers on the one disk handle are serialised by the
// disk (the library forbids concurrent calls on a handle), and the reads and
// writes of the image by _transfers.file_mutex (the kernel would serialise
// the writes of one file anyway): one worker's library call overlaps the
// local I/O of another, and any further workers wait with their chunks, so
// about two chunks are being copied at any time. The image is read and
// written with positional I/O.
#include "vmware_disk.h"

#include "kx_log_stream.h"
#include "kx_modules_common.h"
#include "kx_quoting.h"
#include "kx_unique_fd.h"
#include "vddk_call.h"
#include "vmware_utils.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using std::string;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kDumpSignature = "bool VmWareDiskLib::dump_remote_disk_locally(const string&, const string&, "
                                   "const uint64&, const uint32&, const string&, const uint32&)";
const char* const kUploadSignature = "bool VmWareDiskLib::upload_local_disk_remotely(const string&, const string&, "
                                     "const uint64&, const uint32&, const string&, const uint32&)";
const char* const kDumpWorkerSignature =
    "static void VmWareDiskLib::dump_remote_disk_worker(const unsigned int&, const VixDiskLibSectorType&, const "
    "VixDiskLibSectorType&, VixDiskLibHandleStruct* const&, const uint64&, std::ofstream&)";
const char* const kUploadWorkerSignature =
    "static void VmWareDiskLib::upload_local_disk_worker(const unsigned int&, const VixDiskLibSectorType&, const "
    "VixDiskLibSectorType&, VixDiskLibHandleStruct* const&, const uint64&, std::ifstream&)";
const char* const kWriteLocalSignature =
    "static bool VmWareDiskLib::write_remote_data_locally(const unsigned int&, std::ofstream&, const "
    "VixDiskLibRawDataVec&, const VixDiskLibSectorType&, const VixDiskLibSectorType&)";
const char* const kReadLocalSignature =
    "static bool VmWareDiskLib::read_local_data_for_remote(const unsigned int&, std::ifstream&, "
    "VmWareDiskLib::VixDiskLibRawDataVec&, const VixDiskLibSectorType&, const VixDiskLibSectorType&)";
const char* const kBlocksSignature =
    "bool VmWareDiskLib::get_allocated_block_list(const string&, const uint32&, VmWareDiskLib::VixDiskLibBlockVec&)";

constexpr uint64 kSector = VIXDISKLIB_SECTOR_SIZE;
// Chunk buffers are aligned for direct transfers and whole pages.
constexpr size_t kBufferAlignment = 4096;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using ChunkBuffer = std::unique_ptr<uint8[], FreeDeleter>;

// A chunk buffer of `bytes` bytes (none for 0); throws std::bad_alloc.
ChunkBuffer allocate_chunk(uint64 bytes)
{
    if (bytes == 0) {
        return ChunkBuffer();
    }
    void* p = nullptr;
    if (::posix_memalign(&p, kBufferAlignment, bytes) != 0) {
        throw std::bad_alloc();
    }
    return ChunkBuffer(static_cast<uint8*>(p));
}

// Moves all `bytes` at `offset` with `io` (pread or pwrite), which may move
// less per call; false with errno set, to `at_end` when a call moved nothing.
template <typename Byte, typename Io>
bool positional_io(Byte* data, uint64 bytes, uint64 offset, int at_end, Io&& io)
{
    while (bytes > 0) {
        const ssize_t n = io(data, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = at_end;
            }
            return false;
        }
        data += n;
        bytes -= static_cast<uint64>(n);
        offset += static_cast<uint64>(n);
    }
    return true;
}

// The image is written in pieces of this size, whatever the chunk. The kernel
// sizes the page-cache folios of a new file from the length of each write,
// and a 2 MiB folio (from writes of 2 MiB or more) takes a whole free 2 MiB
// block: a virtual machine that reports its free memory to the hypervisor
// has often handed such a block back, and the first write into it is very
// slow. The library call still moves the whole chunk.
constexpr uint64 kImageWriteBytes = 1 << 20;

bool pwrite_all(int fd, const uint8* data, uint64 bytes, uint64 offset)
{
    return positional_io(data, bytes, offset, EIO, [fd](const uint8* p, uint64 n, off_t at) {
        return ::pwrite(fd, p, std::min(n, kImageWriteBytes), at);
    });
}

// ENODATA when the file ends before `bytes` were read.
bool pread_all(int fd, uint8* data, uint64 bytes, uint64 offset)
{
    return positional_io(data, bytes, offset, ENODATA,
                         [fd](uint8* p, uint64 n, off_t at) { return ::pread(fd, p, n, at); });
}

// The chunk loop of one worker: `step(position, sectors, buffer)` moves one
// chunk and logs its own failure. A failure, an exception or a stop request
// ends the worker; the first two also request every other worker to stop.
template <typename Step>
void run_chunks(std::atomic<bool>& stop, const char* signature, const char* name, unsigned int number,
                VixDiskLibSectorType first, VixDiskLibSectorType count, uint64 chunk, Step&& step)
{
    // A worker runs the disk library's code: a fault there still ends the
    // module with its termination status, a stack overflow included.
    const KxModuleSignalHandler::FaultStack fault_stack;
    try {
        KxLogStream(KxLogLvl::Info) << name << number << " started, start: " << first << ", size: " << count
                                    << std::endl;
        const ChunkBuffer buffer = allocate_chunk(std::min<uint64>(chunk, count) * kSector);
        const VixDiskLibSectorType end = first + count;
        for (VixDiskLibSectorType position = first; position < end;) {
            // A paused module holds here, between chunks; a termination
            // ends the pause and sets the stop flag.
            KxModuleSignalHandler::wait_while_paused();
            if (stop.load()) {
                break;
            }
            const VixDiskLibSectorType sectors = std::min<VixDiskLibSectorType>(chunk, end - position);
            KxLogStream(KxLogLvl::Debug4) << signature << ": worker: " << number << ", vix_block: " << position
                                          << ", vix_disk_size: " << count << std::endl;
            if (!step(position, sectors, buffer.get())) {
                stop.store(true);
                return;
            }
            position += sectors;
        }
        KxLogStream(KxLogLvl::Info) << name << number << " is finished" << std::endl;
    } catch (const std::exception& e) {
        stop.store(true);
        KxLogStream(KxLogLvl::Error) << signature << ": worker: " << number
                                     << ", exception: " << korvax::escaped_for_log(e.what()) << std::endl;
    } catch (...) {
        stop.store(true);
        KxLogStream(KxLogLvl::Error) << signature << ": worker: " << number << ", unknown exception" << std::endl;
    }
}

// Frees a block list of the library.
struct BlockListDeleter {
    void operator()(VixDiskLibBlockList* list) const noexcept { VDDK_CALL(VixDiskLib_FreeBlockList, list); }
};

} // namespace

// ---------------------------------------------------------------- workers

bool VmWareDiskLib::write_remote_data_locally(const unsigned int& number, int image_fd, const uint8* buffer,
                                              const VixDiskLibSectorType& sectors, const VixDiskLibSectorType& position)
{
    std::lock_guard<std::mutex> lock(_transfers.file_mutex);
    KxLogStream(KxLogLvl::Debug4) << kWriteLocalSignature << "id: " << number << ", position: " << position * kSector
                                  << ", read sectors: " << sectors * kSector << std::endl;
    return pwrite_all(image_fd, buffer, sectors * kSector, position * kSector);
}

bool VmWareDiskLib::read_local_data_for_remote(const unsigned int& number, int image_fd, uint8* buffer,
                                               const VixDiskLibSectorType& sectors,
                                               const VixDiskLibSectorType& position)
{
    std::lock_guard<std::mutex> lock(_transfers.file_mutex);
    KxLogStream(KxLogLvl::Debug4) << kReadLocalSignature << "worker: " << number << ", position: " << position * kSector
                                  << ", write sectors: " << sectors * kSector << std::endl;
    return pread_all(image_fd, buffer, sectors * kSector, position * kSector);
}

void VmWareDiskLib::dump_remote_disk_worker(const unsigned int& number, const VixDiskLibSectorType& first,
                                            const VixDiskLibSectorType& count, TransferJob& job, const uint64& chunk)
{
    run_chunks(_transfers.stop, kDumpWorkerSignature, "Dump worker: ", number, first, count, chunk,
               [&](VixDiskLibSectorType position, VixDiskLibSectorType sectors, uint8* buffer) {
                   const VixError err = job.disk.read(position, sectors, buffer);
                   if (err != VIX_OK) {
                       KxLogStream(KxLogLvl::Error)
                           << kDumpWorkerSignature << ": VixDiskLib_Read failed, worker: " << number
                           << vddk::library_error(err) << std::endl;
                       return false;
                   }
                   if (!write_remote_data_locally(number, job.image_fd, buffer, sectors, position)) {
                       const int error = errno;
                       KxLogStream(KxLogLvl::Error)
                           << kDumpWorkerSignature << ": local file"
                           << " write failed, worker: " << number << ", error: " << std::strerror(error) << std::endl;
                       return false;
                   }
                   return true;
               });
}

void VmWareDiskLib::upload_local_disk_worker(const unsigned int& number, const VixDiskLibSectorType& first,
                                             const VixDiskLibSectorType& count, TransferJob& job, const uint64& chunk)
{
    run_chunks(_transfers.stop, kUploadWorkerSignature, "Upload worker: ", number, first, count, chunk,
               [&](VixDiskLibSectorType position, VixDiskLibSectorType sectors, uint8* buffer) {
                   if (!read_local_data_for_remote(number, job.image_fd, buffer, sectors, position)) {
                       const int error = errno;
                       KxLogStream(KxLogLvl::Error)
                           << kUploadWorkerSignature << ": local file"
                           << " read failed, worker: " << number << ", error: " << std::strerror(error) << std::endl;
                       return false;
                   }
                   const VixError err = job.disk.write(position, sectors, buffer);
                   if (err != VIX_OK) {
                       KxLogStream(KxLogLvl::Error)
                           << kUploadWorkerSignature << ": VixDiskLib_Write failed, worker: " << number
                           << vddk::library_error(err) << std::endl;
                       return false;
                   }
                   return true;
               });
}

bool VmWareDiskLib::run_workers(Direction direction, TransferJob& job, VixDiskLibSectorType capacity, uint32 workers,
                                uint64 chunk)
{
    const bool dump = direction == Direction::Dump;
    const VixDiskLibSectorType share = capacity / workers;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    bool started = true;
    for (uint32 number = 0; number < workers; ++number) {
        const VixDiskLibSectorType first = number * share;
        const VixDiskLibSectorType count = number + 1 < workers ? share : capacity - (workers - 1) * share;
        KxLogStream(KxLogLvl::Info) << (dump ? "Worker number: " : "worker: ") << number
                                    << (dump ? " start: " : ", start: ") << first << ", size: " << count
                                    << ", end: " << first + count - 1 << std::endl;
        // A thread that cannot be made (no thread left, no memory for its
        // state) stops the transfer; the workers already started are joined.
        try {
            threads.emplace_back(dump ? dump_remote_disk_worker : upload_local_disk_worker, number, first, count,
                                 std::ref(job), chunk);
        } catch (const std::exception& e) {
            _transfers.stop.store(true);
            KxLogStream(KxLogLvl::Error) << (dump ? kDumpSignature : kUploadSignature)
                                         << ": unable to start worker: " << number
                                         << ", error: " << korvax::escaped_for_log(e.what()) << std::endl;
            started = false;
            break;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return started;
}

// ---------------------------------------------------------------- dump and upload

std::unique_ptr<VmWareDisk> VmWareDiskLib::open_for_transfer(const char* signature, const string& path,
                                                             const uint64& buffer_size, uint32 flags,
                                                             const string& disk_id)
{
    if (!is_pow_of_2(buffer_size)) {
        KxLogStream(KxLogLvl::Error) << signature << ": buffer size value: '" << buffer_size
                                     << "', it must be a power of two" << std::endl;
        return nullptr;
    }
    auto disk = std::make_unique<VmWareDisk>(connection(), path, flags, disk_id);
    if (!disk->is_valid()) {
        KxLogStream(failure_level()) << signature << ": unable to open remote disk: '" << korvax::escaped_for_log(path)
                                     << "', error opening disk" << std::endl;
        return nullptr;
    }
    // A disk without information has no known size: nothing can be moved.
    if (disk->getInfo() == nullptr) {
        KxLogStream(KxLogLvl::Error) << signature << ": unable to get the size of remote disk: '"
                                     << korvax::escaped_for_log(path) << "'" << std::endl;
        return nullptr;
    }
    return disk;
}

bool VmWareDiskLib::dump_remote_disk_locally(const string& path, const string& local, const uint64& buffer_size,
                                             const uint32& workers, const string& disk_id, const uint32& flags)
{
    // The disk's path comes from vCenter Server and the image's from the
    // client: either may hold control characters.
    const string path_shown = korvax::escaped_for_log(path);
    const string local_shown = korvax::escaped_for_log(local);
    KxLogStream(KxLogLvl::Info) << "Start dumping remote disk: '" << path_shown << "' to: '" << local_shown
                                << "', buffer_size: " << buffer_size << " sectors" << std::endl;
    const uint32 threads = std::max<uint32>(workers, 1);
    KxLogStream(KxLogLvl::Debug4) << "workers: " << threads << std::endl;
    // Made before the disk, so that the termination waits for its close too.
    const RunningTransfer running;
    if (!running.admitted()) {
        return transfer_refused(kDumpSignature);
    }
    const auto disk =
        open_for_transfer(kDumpSignature, path, buffer_size, flags | VIXDISKLIB_FLAG_OPEN_READ_ONLY, disk_id);
    if (!disk) {
        return false;
    }
    _transfers.active_workers.store(threads);
    // The image holds a whole disk of a machine: its owner alone may read it,
    // whatever the file-creation mask.
    kx_utils_common::UniqueFd image(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!image.valid() || ::fchmod(image.get(), 0600) != 0) {
        const int error = errno;
        KxLogStream(KxLogLvl::Error) << kDumpSignature << ": unable to open local file: '" << local_shown
                                     << "' for writing, error: " << std::strerror(error) << std::endl;
        return false;
    }
    const uint64 chunk = std::min(buffer_size, VmWareDiskLib::max_chunk_sectors);
    const VixDiskLibSectorType capacity = disk->getInfo()->capacity;
    KxLogStream(KxLogLvl::Info) << "Remote disk size:" << capacity << " sectors" << std::endl;

    TransferJob job{*disk, image.get()};
    bool ok = run_workers(Direction::Dump, job, capacity, threads, chunk);
    // The last bytes may only fail when the file is closed (a full or remote
    // file system): the dump is done when the close succeeded.
    if (!image.close()) {
        const int error = errno;
        KxLogStream(KxLogLvl::Error) << kDumpSignature << ": unable to close local file: '" << local_shown
                                     << "', error: " << std::strerror(error) << std::endl;
        ok = false;
    }
    ok = ok && !_transfers.stop.load();
    if (!ok) {
        KxLogStream(failure_level()) << "Failed to dump remote disk: '" << path_shown << "' to: '" << local_shown << "'"
                                     << std::endl;
    } else {
        KxLogStream(KxLogLvl::Info) << "Remote disk: '" << path_shown << "' was successfully dumped to: '"
                                    << local_shown << "'" << std::endl;
    }
    return ok;
}

bool VmWareDiskLib::upload_local_disk_remotely(const string& path, const string& local, const uint64& buffer_size,
                                               const uint32& workers, const string& disk_id, const uint32& flags)
{
    const string path_shown = korvax::escaped_for_log(path);
    const string local_shown = korvax::escaped_for_log(local);
    KxLogStream(KxLogLvl::Info) << "Start uploading local disk: '" << local_shown << "' to: '" << path_shown
                                << "', buffer size: " << buffer_size << std::endl;
    const uint32 threads = std::max<uint32>(workers, 1);
    KxLogStream(KxLogLvl::Debug4) << "workers: " << threads << std::endl;
    const RunningTransfer running;
    if (!running.admitted()) {
        return transfer_refused(kUploadSignature);
    }
    const auto disk = open_for_transfer(kUploadSignature, path, buffer_size, flags, disk_id);
    if (!disk) {
        return false;
    }
    kx_utils_common::UniqueFd image(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!image.valid() || ::fstat(image.get(), &st) != 0) {
        const int error = errno;
        KxLogStream(KxLogLvl::Error) << kUploadSignature << ": unable to open local file: '" << local_shown
                                     << "' for reading, error: " << std::strerror(error) << std::endl;
        return false;
    }
    const VixDiskLibSectorType capacity = disk->getInfo()->capacity;
    KxLogStream(KxLogLvl::Info) << "Remote disk: '" << path_shown << "', size: " << capacity << " sectors" << std::endl;
    _transfers.active_workers.store(threads);
    const uint64 chunk = std::min(buffer_size, VmWareDiskLib::max_chunk_sectors);
    // An image of another size is not this disk's: a longer one would be cut
    // silently, a shorter one would leave the disk half overwritten.
    if (S_ISREG(st.st_mode) && static_cast<uint64>(st.st_size) != capacity * kSector) {
        KxLogStream(KxLogLvl::Error) << kUploadSignature << ": local file: '" << local_shown << "' holds " << st.st_size
                                     << " bytes, the remote disk: '" << path_shown << "' holds " << capacity * kSector
                                     << " bytes" << std::endl;
        return false;
    }

    TransferJob job{*disk, image.get()};
    bool ok = run_workers(Direction::Upload, job, capacity, threads, chunk);
    // The library may write out what it held back only when the disk
    // closes: the upload is done when the close succeeded.
    ok = disk->close() && ok && !_transfers.stop.load();
    if (!ok) {
        KxLogStream(failure_level()) << "Unable to upload local disk: '" << local_shown << "' to: '" << path_shown
                                     << "'" << std::endl;
    } else {
        KxLogStream(KxLogLvl::Info) << "Local disk: '" << local_shown << "' uploaded successfully to: '" << path_shown
                                    << "'" << std::endl;
    }
    return ok;
}

uint32 VmWareDiskLib::active_workers()
{
    return _transfers.active_workers.load();
}

void VmWareDiskLib::set_stop_flag(const bool& value)
{
    _transfers.stop.store(value);
}

// ---------------------------------------------------------------- allocated blocks

bool VmWareDiskLib::get_allocated_block_list(const string& path, const uint32& flags, VixDiskLibBlockVec& blocks)
{
    const RunningTransfer running;
    if (!running.admitted()) {
        return transfer_refused(kBlocksSignature);
    }
    VmWareDisk disk(connection(), path, flags, "");
    if (!disk.is_valid()) {
        KxLogStream(KxLogLvl::Error) << kBlocksSignature
                                     << ": unable to open remote disk: " << korvax::escaped_for_log(path)
                                     << ", error opening disk" << std::endl;
        return false;
    }
    if (disk.getInfo() == nullptr) {
        KxLogStream(KxLogLvl::Error) << kBlocksSignature
                                     << ": unable to get the size of remote disk: " << korvax::escaped_for_log(path)
                                     << std::endl;
        return false;
    }
    const VixDiskLibSectorType capacity = disk.getInfo()->capacity;
    VixDiskLibSectorType offset = 0;
    uint64 chunks_left = capacity / VIXDISKLIB_MIN_CHUNK_SIZE;
    while (chunks_left > 0) {
        if (_transfers.stop.load()) {
            return false;
        }
        const uint64 chunks = std::min<uint64>(chunks_left, VIXDISKLIB_MAX_CHUNK_NUMBER);
        VixDiskLibBlockList* raw = nullptr;
        const VixError err =
            disk.query_allocated_blocks(offset, chunks * VIXDISKLIB_MIN_CHUNK_SIZE, VIXDISKLIB_MIN_CHUNK_SIZE, &raw);
        const std::unique_ptr<VixDiskLibBlockList, BlockListDeleter> list(raw);
        if (err != VIX_OK) {
            KxLogStream(KxLogLvl::Error) << kBlocksSignature << ": VixDiskLib_QueryAllocatedBlocks failed"
                                         << vddk::library_error(err) << std::endl;
            return false;
        }
        for (uint32 i = 0; list != nullptr && i < list->numBlocks; ++i) {
            blocks.push_back(list->blocks[i]);
        }
        chunks_left -= chunks;
        offset += chunks * VIXDISKLIB_MIN_CHUNK_SIZE;
    }
    if (capacity % VIXDISKLIB_MIN_CHUNK_SIZE != 0) {
        blocks.push_back({offset, capacity % VIXDISKLIB_MIN_CHUNK_SIZE});
    }
    return true;
}

namespace {

uint64 allocated_sectors(const VmWareDiskLib::VixDiskLibBlockVec& blocks)
{
    uint64 sum = 0;
    for (const auto& block : blocks) {
        sum += block.length;
    }
    return sum;
}

} // namespace

float VmWareDiskLib::get_disk_usage_factor(const VixDiskLibBlockVec& blocks, const uint64& capacity)
{
    if (capacity == 0) {
        return 0.0f;
    }
    return static_cast<float>(allocated_sectors(blocks)) / static_cast<float>(capacity);
}

void print_allocated_blocks(const VmWareDiskLib::VixDiskLibBlockVec& blocks, const uint64& capacity)
{
    std::printf("\n");
    std::printf("Number of blocks: %zu\n", blocks.size());
    if (!blocks.empty()) {
        std::printf("%-14s\t\t%-14s\n", "Offset", "Length");
    }
    for (const auto& block : blocks) {
        std::printf("0x%012" PRIX64 "\t\t0x%012" PRIX64 "\n", static_cast<uint64_t>(block.offset),
                    static_cast<uint64_t>(block.length));
    }
    const uint64 sum = allocated_sectors(blocks);
    const unsigned percent = capacity == 0 ? 0u : static_cast<unsigned>(sum * 100 / capacity);
    std::printf("allocated size (%" PRIu64 " sectors) / capacity (%" PRIu64 " sectors) : %u%%\n",
                static_cast<uint64_t>(sum), static_cast<uint64_t>(capacity), percent);
    std::printf("\n");
}
