// The stand-in disk library's data path: Read and Write on a disk's flat
// file, and the allocated blocks (QueryAllocatedBlocks, FreeBlockList) taken
// from the file's data extents. With the setting "quiet" (the benchmark's),
// Read and Write skip the fault switches and the refusal of concurrent calls.
#include "standin_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

using namespace kx_vddk_standin;

namespace {

// Checks a transfer's range and buffer; 0 when it may go on.
VixError check_range(VixDiskLibHandle h, VixDiskLibSectorType start, VixDiskLibSectorType count, const void* buf,
                     std::string& reason)
{
    if (buf == nullptr && count != 0) {
        reason = "no buffer";
        return VIX_E_INVALID_ARG;
    }
    if (start > h->capacity || count > h->capacity - start) {
        reason = "range beyond the capacity of " + std::to_string(h->capacity) + " sectors";
        return VIX_E_DISK_OUTOFRANGE;
    }
    return VIX_OK;
}

// The checks of Read and Write that a real library would not make: the fault
// switches and the refusal of concurrent calls on one handle; skipped when
// quiet. VIX_OK when the call may go on, `use` then holding the handle.
VixError transfer_checks(Entry& e, const char* function, VixDiskLibHandle h, std::optional<HandleUse>& use)
{
    if (e.quiet()) {
        return VIX_OK;
    }
    return start_handle_call(e, function, h, use);
}

// All `total` bytes at `base` of the file through `io` (pread or pwrite),
// taking up again after a short or interrupted call. VIX_OK, or
// VIX_E_FILE_ERROR with the reason: the system's, or `at_end` when the file
// gives no more.
template <typename Io, typename Byte>
VixError whole_transfer(Io io, int fd, Byte* buf, uint64_t total, off_t base, const char* at_end, std::string& reason)
{
    uint64_t done = 0;
    while (done < total) {
        const ssize_t n = io(fd, buf + done, total - done, base + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            reason = n < 0 ? std::strerror(errno) : at_end;
            return VIX_E_FILE_ERROR;
        }
        done += static_cast<uint64_t>(n);
    }
    return VIX_OK;
}

} // namespace

// ---------------------------------------------------------------- read and write

KX_EXPORT VixError VixDiskLib_Read(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                   VixDiskLibSectorType numSectors, uint8* readBuffer)
{
    Entry e("VixDiskLib_Read");
    e.num("handle", handle_id(diskHandle)).num("start", startSector).num("count", numSectors);
    std::optional<HandleUse> use;
    if (const VixError err = transfer_checks(e, "VixDiskLib_Read", diskHandle, use)) {
        return err;
    }
    std::string reason;
    if (const VixError err = check_range(diskHandle, startSector, numSectors, readBuffer, reason)) {
        return e.done(err, reason);
    }
    io_delay();
    const VixError err = whole_transfer(::pread, diskHandle->fd, readBuffer, numSectors * VIXDISKLIB_SECTOR_SIZE,
                                        static_cast<off_t>(startSector * VIXDISKLIB_SECTOR_SIZE),
                                        "disk file shorter than its capacity", reason);
    return e.done(err, reason);
}

KX_EXPORT VixError VixDiskLib_Write(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                    VixDiskLibSectorType numSectors, const uint8* writeBuffer)
{
    Entry e("VixDiskLib_Write");
    e.num("handle", handle_id(diskHandle)).num("start", startSector).num("count", numSectors);
    std::optional<HandleUse> use;
    if (const VixError err = transfer_checks(e, "VixDiskLib_Write", diskHandle, use)) {
        return err;
    }
    if (diskHandle->read_only) {
        return e.done(VIX_E_FILE_READ_ONLY, "disk opened read-only");
    }
    std::string reason;
    if (const VixError err = check_range(diskHandle, startSector, numSectors, writeBuffer, reason)) {
        return e.done(err, reason);
    }
    io_delay();
    const VixError err = whole_transfer(::pwrite, diskHandle->fd, writeBuffer, numSectors * VIXDISKLIB_SECTOR_SIZE,
                                        static_cast<off_t>(startSector * VIXDISKLIB_SECTOR_SIZE), "short write",
                                        reason);
    return e.done(err, reason);
}

// ---------------------------------------------------------------- allocated blocks

namespace {

// The data extents of [start, start + count) sectors, rounded out to whole
// chunks, clipped to the range and merged.
bool allocated_extents(int fd, VixDiskLibSectorType start, VixDiskLibSectorType count, VixDiskLibSectorType chunk,
                       std::vector<VixDiskLibBlock>& out, std::string& reason)
{
    const off_t end = static_cast<off_t>((start + count) * VIXDISKLIB_SECTOR_SIZE);
    off_t pos = static_cast<off_t>(start * VIXDISKLIB_SECTOR_SIZE);
    while (pos < end) {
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
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            reason = std::strerror(errno);
            return false;
        }
        hole = std::min(hole, end);
        const uint64_t first = static_cast<uint64_t>(data) / VIXDISKLIB_SECTOR_SIZE / chunk * chunk;
        uint64_t last =
            (static_cast<uint64_t>(hole) + VIXDISKLIB_SECTOR_SIZE * chunk - 1) / VIXDISKLIB_SECTOR_SIZE / chunk * chunk;
        last = std::min<uint64_t>(last, start + count);
        if (!out.empty() && out.back().offset + out.back().length >= first) {
            out.back().length = std::max(out.back().offset + out.back().length, last) - out.back().offset;
        } else {
            out.push_back({first, last - first});
        }
        pos = static_cast<off_t>(last * VIXDISKLIB_SECTOR_SIZE);
    }
    return true;
}

} // namespace

KX_EXPORT VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                                   VixDiskLibSectorType numSectors, VixDiskLibSectorType chunkSize,
                                                   VixDiskLibBlockList** blockList)
{
    Entry e("VixDiskLib_QueryAllocatedBlocks");
    e.num("handle", handle_id(diskHandle)).num("start", startSector).num("count", numSectors).num("chunk", chunkSize);
    std::optional<HandleUse> use;
    if (const VixError err = start_handle_call(e, "VixDiskLib_QueryAllocatedBlocks", diskHandle, use)) {
        return err;
    }
    if (blockList == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no list out-parameter");
    }
    if (chunkSize < VIXDISKLIB_MIN_CHUNK_SIZE || (chunkSize & (chunkSize - 1)) != 0 || startSector % chunkSize != 0 ||
        numSectors % chunkSize != 0 || numSectors / chunkSize > VIXDISKLIB_MAX_CHUNK_NUMBER) {
        return e.done(VIX_E_INVALID_ARG, "chunk size, start or count not aligned or too many chunks");
    }
    std::string reason;
    if (const VixError err = check_range(diskHandle, startSector, numSectors, blockList, reason)) {
        return e.done(err, reason);
    }
    std::vector<VixDiskLibBlock> blocks;
    if (!allocated_extents(diskHandle->fd, startSector, numSectors, chunkSize, blocks, reason)) {
        return e.done(VIX_E_FILE_ERROR, reason);
    }
    const size_t bytes =
        offsetof(VixDiskLibBlockList, blocks) + std::max<size_t>(blocks.size(), 1) * sizeof(VixDiskLibBlock);
    auto* list = static_cast<VixDiskLibBlockList*>(std::calloc(1, bytes));
    if (list == nullptr) {
        return e.done(VIX_E_OUT_OF_MEMORY);
    }
    list->numBlocks = static_cast<uint32>(blocks.size());
    std::copy(blocks.begin(), blocks.end(), list->blocks);
    keep_record(&Library::block_lists, list);
    *blockList = list;
    e.num("blocks", blocks.size());
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList* blockList)
{
    Entry e("VixDiskLib_FreeBlockList");
    if (const VixError inj = count_call("VixDiskLib_FreeBlockList")) {
        return e.done(inj, "injected");
    }
    if (!free_record(&Library::block_lists, blockList)) {
        return e.done(VIX_E_INVALID_ARG, "unknown block list");
    }
    return e.done(VIX_OK);
}
