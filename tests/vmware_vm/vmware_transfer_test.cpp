// The parallel transfer of a disk to and from a local image, against the
// stand-in disk library and real flat files.
#include "vddk_fixture.h"

#include "kx_log_stream.h"
#include "kx_modules_common.h"
#include "standins.h"
#include "vmware_disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Every pwrite of this test program passes through here on its way to the
// kernel, so that a test can see how a file is written: the bytes written
// into the watched file and the largest single write.
namespace write_watch {
// Held both by pwrite, which may run on several worker threads at once, and by a test while it
// sets or reads the watch, so the path and the two totals are always seen together.
std::mutex mutex; // guards the three below
// Compared with what readlink gives for the descriptor, so it must be spelled as the kernel
// resolves it (absolute, no symbolic links), or nothing is counted.
std::string path; // the watched file; none when empty
// Only the bytes the kernel reports as written are added; failed writes add nothing.
uint64_t bytes = 0;
// Keeps the size asked for, not the size written, so a short write still shows how large a piece
// the caller tried to write.
uint64_t largest = 0;
} // namespace write_watch

// The write goes straight to the system call, because calling pwrite by name from here would call
// this same function again.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    // Like the library call, this returns -1 with errno set on failure.
    const ssize_t done = ::syscall(SYS_pwrite64, fd, buf, n, offset);
    // The readlink, the string building and the lock below may change errno, so the caller's errno
    // is put back to that of the write before returning.
    const int saved_errno = errno;
    {
        const std::lock_guard<std::mutex> lock(write_watch::mutex);
        char target[4096];
        // With no watched path, readlink is skipped (len is -1), so unwatched writes pay only for
        // the lock.
        const ssize_t len = write_watch::path.empty()
                                ? -1
                                : ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        // readlink does not end its result with a NUL, so the name is built from len; a link
        // longer than the buffer is cut off and never matches.
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == write_watch::path && done > 0) {
            write_watch::bytes += static_cast<uint64_t>(done);
            write_watch::largest = std::max<uint64_t>(write_watch::largest, n);
        }
    }
    // The caller sees the errno of its own write, not one left by the bookkeeping.
    errno = saved_errno;
    return done;
}

namespace {

using kx_vddk_test::VddkTest;
using Ranges = std::multiset<std::pair<uint64_t, uint64_t>>;

// The disk name each test gives the library; the tests make the disk file under the part after the
// datastore prefix.
const char* const kDiskPath = "[datastore1] web/web.vmdk";
// The full signature that begins the dump worker's log messages, so a test can match a message by
// its exact prefix.
const std::string kDumpWorker =
    "static void VmWareDiskLib::dump_remote_disk_worker(const unsigned int&, const VixDiskLibSectorType&, const "
    "VixDiskLibSectorType&, VixDiskLibHandleStruct* const&, const uint64&, std::ofstream&)";
const std::string kUploadWorker =
    "static void VmWareDiskLib::upload_local_disk_worker(const unsigned int&, const VixDiskLibSectorType&, const "
    "VixDiskLibSectorType&, VixDiskLibHandleStruct* const&, const uint64&, std::ifstream&)";
// Error messages of the dump and the upload begin with these signatures followed by ": ".
const std::string kDump = "bool VmWareDiskLib::dump_remote_disk_locally(const string&, const string&, const uint64&, "
                          "const uint32&, const string&, const uint32&)";
const std::string kUpload = "bool VmWareDiskLib::upload_local_disk_remotely(const string&, const string&, const "
                            "uint64&, const uint32&, const string&, const uint32&)";

// Adds to the disk library fixture the image paths, the parsing of the call journal and one
// library object shared by the cases of a test.
class VmWareTransfer : public VddkTest {
protected:
    // Local images sit under var/ of the test's root directory.
    std::string image(const std::string& name) const { return root_ / ("var/" + name); }

    // The (start, count) of every successful call of `function` in the journal.
    Ranges calls(const std::string& function) const
    {
        // A multiset, because workers run in any order and a chunk moved twice must count twice.
        Ranges out;
        for (const auto& line : journal()) {
            unsigned long long start = 0, count = 0;
            // Accepts only lines that start with the function name and a space, so a longer name
            // with the same start does not match, and that end in " -> 0", a call that returned
            // zero; the size check keeps compare within the line.
            if (line.rfind(function + " ", 0) == 0 && line.size() > 5 &&
                line.compare(line.size() - 5, 5, " -> 0") == 0 &&
                std::sscanf(line.c_str() + function.size(), " handle=%*u start=%llu count=%llu", &start, &count) == 2) {
                out.emplace(start, count);
            }
        }
        return out;
    }

    // Each case starts with an empty journal and log, so its checks see only its own calls and
    // messages; a missing file is simply left missing.
    void forget_journal_and_log() const
    {
        std::remove(kx_test::vddk_journal_file(root_.path()).c_str());
        std::remove(log_file_.c_str());
    }

    VmWareDiskLib lib_;
};

// The chunks a worker moves: from `first`, `count` sectors in `chunk` steps.
void add_chunks(Ranges& out, uint64_t first, uint64_t count, uint64_t chunk)
{
    // The step is the chunk or what is left, so the last chunk may be shorter; a count of zero
    // adds nothing. From 0, 1000 sectors in steps of 128 give seven chunks of 128 and (896, 104).
    for (uint64_t p = first; p < first + count; p += std::min(chunk, first + count - p)) {
        out.emplace(p, std::min(chunk, first + count - p));
    }
}

TEST_F(VmWareTransfer, SectorsAreDividedAmongTheWorkersAndEveryByteArrives)
{
    struct Case {
        uint64_t capacity;
        uint32_t workers;
        uint64_t buffer_size;
        // (first, count) of each worker
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
    };
    // 1000 sectors over 3 workers: 1000 / 3 = 333 each, the last taking the rest, 334. With 2
    // sectors over 4 workers each share is 0 and the last worker takes both; an empty disk gives
    // every worker an empty range.
    const std::vector<Case> cases = {
        {1000, 3, 64, {{0, 333}, {333, 333}, {666, 334}}},
        {2, 4, 64, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}},
        {0, 2, 64, {{0, 0}, {0, 0}}},
        {1000, 1, 128, {{0, 1000}}},   // the last chunk is shorter
        {300, 0, 4194304, {{0, 300}}}, // no workers means one; a huge chunk is capped
    };
    open_session();
    // With no umask, the mode 0600 checked below can only come from the library, not from the
    // process mask.
    const mode_t old_mask = ::umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " sectors, " + std::to_string(c.workers) + " workers");
        // The returned bytes are what the disk holds, and they are what the image must equal after
        // the dump.
        const std::string disk = make_disk("web/web.vmdk", c.capacity * 512, 7);
        const std::string local = image("web.img");
        // A longer image with mode 0644 is left in place, so the checks below show that the dump
        // leaves exactly the disk's bytes and mode 0600.
        kx_test::write_file(local, std::string(3000 * 512, 'x'), 0644); // an old, longer image is replaced
        forget_journal_and_log();
        // A buffer size of 4194304 sectors with zero workers must still succeed: one worker, with
        // the chunk capped.
        ASSERT_TRUE(lib_.dump_remote_disk_locally(kDiskPath, local, c.buffer_size, c.workers, "2000", 0));
        EXPECT_EQ(kx_test::read_file(local), disk);
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The count the library reports is the count of ranges, so zero workers counts as one.
        EXPECT_EQ(VmWareDiskLib::active_workers(), c.ranges.size());

        Ranges expected;
        // The chunk is capped at 2097152 sectors: in the last case 4194304 becomes 2097152, and
        // its 300 sectors move in a single chunk of 300.
        const uint64_t chunk = std::min<uint64_t>(c.buffer_size, 2097152);
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            const auto [first, count] = c.ranges[i];
            const std::string range = "start: " + std::to_string(first) + ", size: " + std::to_string(count) +
                                      ", end: " + std::to_string(first + count - 1);
            EXPECT_TRUE(logged("Info", "Worker number: " + std::to_string(i) + " " + range));
            EXPECT_TRUE(logged("Info", "Dump worker: " + std::to_string(i) + " started, start: " +
                                           std::to_string(first) + ", size: " + std::to_string(count)));
            EXPECT_TRUE(logged("Info", "Dump worker: " + std::to_string(i) + " is finished"));
            add_chunks(expected, first, count, chunk);
        }
        // The reads equal the chunks exactly: none skipped, none read twice.
        EXPECT_EQ(calls("VixDiskLib_Read"), expected);
        EXPECT_THAT(journal(), ::testing::Contains(::testing::HasSubstr(
                                   "VixDiskLib_Open connection=1 path=\"[datastore1] web/web.vmdk\" flags=4 ")));
        EXPECT_TRUE(logged("Info", "Start dumping remote disk: '[datastore1] web/web.vmdk' to: '" + local +
                                       "', buffer_size: " + std::to_string(c.buffer_size) + " sectors"));
        EXPECT_TRUE(logged("Info", "Remote disk size:" + std::to_string(c.capacity) + " sectors"));
        EXPECT_TRUE(
            logged("Info", "Remote disk: '[datastore1] web/web.vmdk' was successfully dumped to: '" + local + "'"));

        // And back: another image of the same size replaces the disk.
        const std::string other = kx_vddk_test::pattern(c.capacity * 512, 9);
        kx_test::write_file(local, other);
        forget_journal_and_log();
        ASSERT_TRUE(lib_.upload_local_disk_remotely(kDiskPath, local, c.buffer_size, c.workers, "2000", 0));
        EXPECT_EQ(kx_test::read_file(disk_file("web/web.vmdk")), other);
        // The upload writes the same chunks the dump read.
        EXPECT_EQ(calls("VixDiskLib_Write"), expected);
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            const auto [first, count] = c.ranges[i];
            EXPECT_TRUE(logged("Info", "worker: " + std::to_string(i) + ", start: " + std::to_string(first) +
                                           ", size: " + std::to_string(count) +
                                           ", end: " + std::to_string(first + count - 1)));
            EXPECT_TRUE(logged("Info", "Upload worker: " + std::to_string(i) + " is finished"));
        }
        EXPECT_TRUE(logged("Info", "Start uploading local disk: '" + local +
                                       "' to: '[datastore1] web/web.vmdk', "
                                       "buffer size: " +
                                       std::to_string(c.buffer_size)));
        EXPECT_TRUE(logged("Info", "Remote disk: '[datastore1] web/web.vmdk', size: " + std::to_string(c.capacity) +
                                       " sectors"));
        EXPECT_TRUE(
            logged("Info", "Local disk: '" + local + "' uploaded successfully to: '[datastore1] web/web.vmdk'"));
    }
    ::umask(old_mask);
}

TEST_F(VmWareTransfer, TheDumpWritesTheImageInPiecesOfAtMostOneMebibyteWhateverTheChunk)
{
    struct Case {
        uint64_t buffer_size;
        uint32_t workers;
    };
    // 34 MiB and one sector: a whole chunk of 32 MiB and a shorter one, and
    // ranges that are no multiple of a piece.
    const uint64_t capacity = 69633;
    const std::string disk = make_disk("web/web.vmdk", capacity * 512, 3);
    open_session();
    for (const Case& c : {Case{65536, 1}, Case{4096, 3}, Case{2048, 2}}) {
        SCOPED_TRACE(std::to_string(c.buffer_size) + " sectors, " + std::to_string(c.workers) + " workers");
        const std::string local = image("web.img");
        forget_journal_and_log();
        {
            // Set before the transfer starts, because its worker threads check the path on every
            // write.
            const std::lock_guard<std::mutex> lock(write_watch::mutex);
            write_watch::path = local;
            write_watch::bytes = write_watch::largest = 0;
        }
        const bool ok = lib_.dump_remote_disk_locally(kDiskPath, local, c.buffer_size, c.workers, "2000", 0);
        uint64_t bytes = 0, largest = 0;
        {
            const std::lock_guard<std::mutex> lock(write_watch::mutex);
            // Clearing the path first stops the counting before the totals are read.
            write_watch::path.clear();
            bytes = write_watch::bytes;
            largest = write_watch::largest;
        }
        // Asserted only after the watch is cleared, so a failure does not leave later cases being
        // counted.
        ASSERT_TRUE(ok) << log();
        EXPECT_TRUE(kx_test::read_file(local) == disk);
        // The total of the watched writes equals the image size: 69633 × 512 bytes.
        EXPECT_EQ(bytes, capacity * 512) << "every byte of the image went through pwrite";
        // 1u << 20 is one MiB, even when a chunk holds 32 MiB.
        EXPECT_LE(largest, 1u << 20);
        // The library still moves whole chunks.
        Ranges expected;
        // Each worker but the last gets capacity / workers sectors; the last gets the rest.
        const uint64_t share = capacity / c.workers;
        for (uint32_t i = 0; i < c.workers; ++i) {
            add_chunks(expected, i * share, i + 1 < c.workers ? share : capacity - i * share, c.buffer_size);
        }
        EXPECT_EQ(calls("VixDiskLib_Read"), expected);
    }
}

TEST_F(VmWareTransfer, TheTraceOfAChunkShowsBytes)
{
    make_disk("web/web.vmdk", 192 * 512);
    open_session();
    // Raises the level to Debug4 so the trace lines checked below are logged.
    KxLogStream::global_log_level_ = KxLogLvl::Debug4Mask;
    ASSERT_TRUE(lib_.dump_remote_disk_locally(kDiskPath, image("a.img"), 128, 1, "2000", 0));
    ASSERT_TRUE(lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), 128, 1, "2000", 0));
    EXPECT_TRUE(logged("Debug4", "workers: 1"));
    // 192 sectors in chunks of 128: the dump worker's trace names sector 128, where its second
    // chunk starts.
    EXPECT_TRUE(logged("Debug4", kDumpWorker + ": worker: 0, vix_block: 128, vix_disk_size: 192"));
    // Position 65536 is sector 128 times 512, and 32768 is the 64-sector tail in bytes, although
    // the label says sectors.
    EXPECT_TRUE(logged("Debug4", "static bool VmWareDiskLib::write_remote_data_locally(const unsigned int&, "
                                 "std::ofstream&, const VixDiskLibRawDataVec&, const VixDiskLibSectorType&, const "
                                 "VixDiskLibSectorType&)id: 0, position: 65536, read sectors: 32768"));
    EXPECT_TRUE(logged("Debug4", kUploadWorker + ": worker: 0, vix_block: 0, vix_disk_size: 192"));
    // 65536 is the first chunk of 128 sectors in bytes.
    EXPECT_TRUE(logged("Debug4", "static bool VmWareDiskLib::read_local_data_for_remote(const unsigned int&, "
                                 "std::ifstream&, VmWareDiskLib::VixDiskLibRawDataVec&, const VixDiskLibSectorType&, "
                                 "const VixDiskLibSectorType&)worker: 0, position: 0, write sectors: 65536"));
}

TEST_F(VmWareTransfer, ABufferSizeThatIsNoPowerOfTwoFailsBeforeTheDiskIsOpened)
{
    make_disk("web/web.vmdk", 64 * 512);
    kx_test::write_file(image("a.img"), std::string(64 * 512, 'a'));
    open_session();
    // Zero, 3 and 65535 are none of them powers of two; zero must be refused like the others.
    for (uint64_t size : {0ull, 3ull, 65535ull}) {
        SCOPED_TRACE(size);
        forget_journal_and_log();
        EXPECT_FALSE(lib_.dump_remote_disk_locally(kDiskPath, image("b.img"), size, 2, "2000", 0));
        EXPECT_FALSE(lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), size, 2, "2000", 0));
        // No call reached the disk library at all, so no disk was opened.
        EXPECT_TRUE(journal().empty());
        const std::string reason = ": buffer size value: '" + std::to_string(size) + "', it must be a power of two";
        EXPECT_TRUE(logged("Error", kDump + reason));
        EXPECT_TRUE(logged("Error", kUpload + reason));
    }
    // The disk library's configuration file still holds content after the refused calls.
    EXPECT_FALSE(kx_test::read_file(kx_test::vddk_config_file(root_.path())).empty());
    // The refused dump did not create its image.
    EXPECT_NE(::access(image("b.img").c_str(), F_OK), 0);
}

TEST_F(VmWareTransfer, AFailedChunkStopsEveryWorkerAndEveryLaterTransferOfTheProcess)
{
    struct Case {
        const char* fault;
        bool dump;
        std::string message;
    };
    // Each case makes one chunk call fail, once for the dump and once for the upload.
    const std::vector<Case> cases = {
        {"fail=VixDiskLib_Read:3", true, kDumpWorker + ": VixDiskLib_Read failed, worker: "},
        {"fail=VixDiskLib_Write:3", false, kUploadWorker + ": VixDiskLib_Write failed, worker: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The stop flag lasts for the process, so the one left by the previous case is cleared
        // first.
        VmWareDiskLib::set_stop_flag(false);
        make_disk("web/web.vmdk", 4096 * 512);
        kx_test::write_file(image("a.img"), std::string(4096 * 512, 'a'));
        setting(c.fault);
        // Slow calls keep the other workers in the middle of their ranges when the failure
        // happens.
        setting("io_delay_ms=2");
        open_session();
        const auto transfer = [&] {
            return c.dump ? lib_.dump_remote_disk_locally(kDiskPath, image("b.img"), 64, 4, "2000", 0)
                          : lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), 64, 4, "2000", 0);
        };
        EXPECT_FALSE(transfer());
        // Exactly one failure message: only the worker whose call failed reports it.
        EXPECT_EQ(count_logged(c.message), 1u) << log();
        EXPECT_THAT(log(), ::testing::HasSubstr("error: Unknown error"));
        // Every worker stopped long before the end of its range.
        EXPECT_LT(calls(c.dump ? "VixDiskLib_Read" : "VixDiskLib_Write").size(), 4u * 64 / 4);
        const std::string final_line =
            c.dump ? "Failed to dump remote disk: '[datastore1] web/web.vmdk' to: '" + image("b.img") + "'"
                   : "Unable to upload local disk: '" + image("a.img") + "' to: '[datastore1] web/web.vmdk'";
        EXPECT_TRUE(logged("Error", final_line));

        // The stop request holds for the rest of the process: the next
        // transfer starts its workers, which end at once.
        const std::size_t moved = calls("VixDiskLib_Read").size() + calls("VixDiskLib_Write").size();
        EXPECT_FALSE(transfer());
        EXPECT_EQ(calls("VixDiskLib_Read").size() + calls("VixDiskLib_Write").size(), moved);
        // Once for each of the two transfers.
        EXPECT_EQ(count_logged(final_line), 2u);
        VmWareDiskLib::deinit();
        // The configuration file is rewritten to its one sim_info line before the next case.
        kx_test::write_file(kx_test::vddk_config_file(root_.path()), "sim_info=" + (root_ / "sim-info.json") + "\n");
        forget_journal_and_log();
    }
}

// The termination is one-way for the process: each case runs in a child
// process, which reports what the transfer and the termination returned in
// its exit status.
int termination_outcome(bool moved, bool termination_ended)
{
    // Bit 0 says the transfer moved data, bit 1 that the termination ended; the expected exit code
    // 2 means nothing moved and the termination ended.
    return (moved ? 1 : 0) | (termination_ended ? 2 : 0);
}

TEST_F(VmWareTransfer, TheTerminationWaitsForATransferThatIsStillOpeningItsDisk)
{
    // The end of the session frees the disk's information, which the
    // transfer reads its size from once its image is open: the termination
    // must wait for the transfer from before the disk opens, not only for
    // its workers. An image that is a pipe holds the transfer between the
    // two until the test opens the pipe's other end.
    make_disk("web/web.vmdk", 256 * 512);
    for (const bool dump : {true, false}) {
        SCOPED_TRACE(dump ? "dump" : "upload");
        forget_journal_and_log();
        const std::string pipe = image(dump ? "dump.pipe" : "upload.pipe");
        // Opening a FIFO blocks until its other end opens, so the transfer stops at opening its
        // image.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const auto transfer = [&] {
            return dump ? lib_.dump_remote_disk_locally(kDiskPath, pipe, 64, 2, "2000", 0)
                        : lib_.upload_local_disk_remotely(kDiskPath, pipe, 64, 2, "2000", 0);
        };
        // The block runs in a child process, so the termination leaves the test process untouched;
        // the parent reads the child's calls from the journal file afterwards.
        EXPECT_EXIT(
            {
                open_session(dump);
                bool moved = true;
                std::thread operation([&] { moved = transfer(); });
                const auto disk_open = [this] {
                    const auto lines = journal();
                    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                        return line.rfind("VixDiskLib_GetInfo ", 0) == 0;
                    });
                };
                for (int i = 0; i < 3000 && !disk_open(); ++i) {
                    usleep(1000);
                }
                std::atomic<bool> over{false};
                bool ended = false;
                std::thread termination([&] {
                    // The termination gets 5 seconds; it should be waiting on the transfer held at
                    // the pipe.
                    ended = VmWareDiskLib::end_session_on_termination(std::chrono::seconds(5));
                    over.store(true);
                });
                for (int i = 0; i < 500 && !over.load(); ++i) {
                    usleep(1000);
                }
                const int other_end = ::open(pipe.c_str(), dump ? O_RDONLY : O_WRONLY);
                operation.join();
                termination.join();
                ::close(other_end);
                // Once the termination has begun, no transfer starts.
                const bool later = transfer();
                std::exit(termination_outcome(moved || later, ended));
            },
            ::testing::ExitedWithCode(termination_outcome(false, true)), "");
        // The workers moved nothing; the transfer closed its disk before the
        // session ended, and the later transfer opened none.
        const auto lines = journal();
        // Keeps only the calls that open, close, end access, read or write, in the journal's
        // order.
        std::vector<std::string> order;
        for (const auto& line : lines) {
            const std::string call = line.substr(0, line.find(' '));
            if (call == "VixDiskLib_Open" || call == "VixDiskLib_Close" || call == "VixDiskLib_EndAccess" ||
                call == "VixDiskLib_Read" || call == "VixDiskLib_Write") {
                order.push_back(call);
            }
        }
        // No chunk moved, the disk closed before the session ended, and the later transfer opened
        // no disk.
        EXPECT_THAT(order, ::testing::ElementsAre("VixDiskLib_Open", "VixDiskLib_Close", "VixDiskLib_EndAccess"));
        EXPECT_TRUE(logged("Info", (dump ? kDump : kUpload) +
                                       ": the disk library session is ended by the termination of the module"))
            << log();
    }
}

TEST_F(VmWareTransfer, AnImageOfAnotherSizeThanTheDiskIsRefusedBeforeAnythingIsWritten)
{
    const std::string disk = make_disk("web/web.vmdk", 64 * 512);
    open_session();
    // 63 sectors, 64 sectors plus one byte, and 65 sectors: each differs from the disk's 32768
    // bytes, even by a single byte.
    for (uint64_t bytes : {63 * 512ull, 64 * 512ull + 1, 65 * 512ull}) {
        SCOPED_TRACE(bytes);
        kx_test::write_file(image("a.img"), std::string(bytes, 'a'));
        forget_journal_and_log();
        EXPECT_FALSE(lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), 16, 2, "2000", 0));
        EXPECT_TRUE(logged("Error", kUpload + ": local file: '" + image("a.img") + "' holds " + std::to_string(bytes) +
                                        " bytes, the remote disk: '[datastore1] web/web.vmdk' holds 32768 bytes"));
        EXPECT_TRUE(calls("VixDiskLib_Write").empty());
        // The refused upload left the disk's bytes unchanged.
        EXPECT_EQ(kx_test::read_file(disk_file("web/web.vmdk")), disk);
    }
    // A missing image, a missing directory and a missing remote disk each fail with their own
    // message.
    EXPECT_FALSE(lib_.upload_local_disk_remotely(kDiskPath, image("missing.img"), 16, 2, "2000", 0));
    EXPECT_TRUE(logged("Error", kUpload + ": unable to open local file: '" + image("missing.img") +
                                    "' for reading, error: No such file or directory"));
    EXPECT_FALSE(lib_.dump_remote_disk_locally(kDiskPath, root_ / "no/such/dir/a.img", 16, 2, "2000", 0));
    EXPECT_TRUE(logged("Error", kDump + ": unable to open local file: '" + (root_ / "no/such/dir/a.img") +
                                    "' for writing, error: No such file or directory"));
    EXPECT_FALSE(lib_.dump_remote_disk_locally("[datastore1] none.vmdk", image("b.img"), 16, 2, "2000", 0));
    EXPECT_TRUE(logged("Error", kDump + ": unable to open remote disk: '[datastore1] none.vmdk', error opening disk"));
}

TEST_F(VmWareTransfer, ADiskWhoseSizeTheLibraryDoesNotGiveIsNotTransferred)
{
    const std::string disk = make_disk("web/web.vmdk", 64 * 512);
    kx_test::write_file(image("a.img"), std::string(64 * 512, 'a'));
    // Both transfers fail to get the disk's information.
    setting("fail=VixDiskLib_GetInfo:1");
    setting("fail=VixDiskLib_GetInfo:2");
    open_session();
    EXPECT_FALSE(lib_.dump_remote_disk_locally(kDiskPath, image("b.img"), 16, 2, "2000", 0));
    EXPECT_FALSE(lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), 16, 2, "2000", 0));
    const std::string reason = ": unable to get the size of remote disk: '[datastore1] web/web.vmdk'";
    EXPECT_TRUE(logged("Error", kDump + reason));
    EXPECT_TRUE(logged("Error", kUpload + reason));
    // The dump did not create its image, and the upload did not change the disk.
    EXPECT_NE(::access(image("b.img").c_str(), F_OK), 0);
    EXPECT_EQ(kx_test::read_file(disk_file("web/web.vmdk")), disk);
    // Each transfer closes the disk it opened, even though it fails.
    EXPECT_EQ(count_logged(": Disk: 2000 is closed"), 2u);
}

TEST_F(VmWareTransfer, AnUploadWhoseDiskFailsToCloseFails)
{
    // The library may hold written data back until the disk closes: a close
    // that fails may have lost the end of the image.
    make_disk("web/web.vmdk", 64 * 512);
    kx_test::write_file(image("a.img"), kx_vddk_test::pattern(64 * 512, 3));
    // The disk's close fails, after all data has been written.
    setting("fail=VixDiskLib_Close:1");
    open_session();
    EXPECT_FALSE(lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), 16, 2, "2000", 0));
    const std::string all = log();
    // The close is reported from the disk's destructor.
    const auto close_failed = all.find("VmWareDisk::~VmWareDisk(): unable to close disk 2000, error: Unknown error");
    const auto upload_failed =
        all.find("Unable to upload local disk: '" + image("a.img") + "' to: '[datastore1] web/web.vmdk'");
    ASSERT_NE(close_failed, std::string::npos) << all;
    ASSERT_NE(upload_failed, std::string::npos) << all;
    // The close is reported before the upload's final failure message, so the upload's result
    // takes the close into account.
    EXPECT_LT(close_failed, upload_failed);
    EXPECT_EQ(all.find("uploaded successfully"), std::string::npos);
}

// A small file system of its own, in a private mount namespace of this test
// process; skips the test where mounting is not permitted.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& dir, const char* size)
    {
        // The test process moves into its own mount namespace, and "/" is made recursively private
        // so the tmpfs mount is not seen outside it; the namespace stays for the rest of the
        // process.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            // Any failing step keeps its reason and leaves dir_ empty, so mounted() is false and
            // the test is skipped.
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        dir_ = dir;
    }
    ~SmallFileSystem()
    {
        // MNT_DETACH unmounts even while a file on it is still open.
        if (!dir_.empty()) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return !dir_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    std::string dir_, reason_;
};

TEST_F(VmWareTransfer, ADumpOntoAFullFileSystemFails)
{
    const std::string dir = root_ / "var/small";
    // The mount point must be new; the assertion fails if it already exists.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    SmallFileSystem fs(dir, "2m");
    if (!fs.mounted()) {
        GTEST_SKIP() << fs.reason();
    }
    // 8192 × 512 bytes is 4 MiB, twice the 2 MiB of the file system.
    make_disk("web/web.vmdk", 8192 * 512); // 4 MiB onto 2 MiB
    open_session();
    EXPECT_FALSE(lib_.dump_remote_disk_locally(kDiskPath, dir + "/web.img", 256, 2, "2000", 0));
    EXPECT_THAT(log(), ::testing::HasSubstr(": local file write failed, worker: "));
    EXPECT_THAT(log(), ::testing::HasSubstr("error: No space left on device"));
    EXPECT_TRUE(logged("Error", "Failed to dump remote disk: '[datastore1] web/web.vmdk' to: '" + dir + "/web.img'"));
}

TEST_F(VmWareTransfer, EightWorkersNeverCallTheLibraryConcurrentlyOnOneDisk)
{
    // The stand-in refuses a call on a handle that is busy with another one;
    // with slow calls, unserialised workers would collide at once.
    const std::string disk = make_disk("web/web.vmdk", 1024 * 512);
    // Slow calls make calls from different workers overlap if they are not kept apart.
    setting("io_delay_ms=3");
    open_session();
    ASSERT_TRUE(lib_.dump_remote_disk_locally(kDiskPath, image("a.img"), 16, 8, "2000", 0)) << log();
    EXPECT_EQ(kx_test::read_file(image("a.img")), disk);
    ASSERT_TRUE(lib_.upload_local_disk_remotely(kDiskPath, image("a.img"), 16, 8, "2000", 0)) << log();
    // 1024 sectors in chunks of 16 are 64 chunks each way, 8 for each of the 8 workers.
    EXPECT_EQ(calls("VixDiskLib_Read").size(), 64u);
    EXPECT_EQ(calls("VixDiskLib_Write").size(), 64u);
    for (const auto& line : journal()) {
        // A call made while another was busy on the same handle is journaled with "concurrent".
        EXPECT_EQ(line.find("concurrent"), std::string::npos) << line;
    }
}

TEST_F(VmWareTransfer, AWorkerThatCannotAllocateItsBufferFailsTheTransferNotTheProcess)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    // A sparse disk of 4 GiB: two workers want a chunk buffer of 1 GiB each.
    const std::string file = disk_file("big/big.vmdk");
    kx_test::write_file(file, "");
    // A 4 GiB file of holes: 8388608 sectors, taking almost no space.
    ASSERT_EQ(::truncate(file.c_str(), 4ll << 30), 0);
    open_session(true);
    const auto dump_with_little_memory = [this] {
        rlimit limit{};
        // 768 MiB of address space, less than the two 1 GiB buffers that 2097152-sector chunks
        // need.
        limit.rlim_cur = limit.rlim_max = 768ull << 20;
        ::setrlimit(RLIMIT_AS, &limit);
        return lib_.dump_remote_disk_locally("[datastore1] big/big.vmdk", image("big.img"), 2097152, 2, "2000", 0);
    };
    // The limit is set in a child process so the test process keeps its own; _Exit skips
    // destructors, and exit code 0 means the transfer returned false.
    EXPECT_EXIT(std::_Exit(dump_with_little_memory() ? 1 : 0), ::testing::ExitedWithCode(0), "");
    EXPECT_THAT(log(), ::testing::HasSubstr(kDumpWorker + ": worker: "));
    // The worker catches the failed allocation and logs it, and the transfer fails while the
    // process goes on.
    EXPECT_THAT(log(), ::testing::HasSubstr(", exception: std::bad_alloc"));
    EXPECT_TRUE(
        logged("Error", "Failed to dump remote disk: '[datastore1] big/big.vmdk' to: '" + image("big.img") + "'"));
}

// A module that does nothing but pause and continue.
class IdleModule : public KxModuleUniversal {
public:
    // Every override succeeds or does nothing, so only the pause and continue of the base class
    // matter.
    IdleModule() : KxModuleUniversal(KxModuleOptions{}) {}
    bool prepare_resource_before_backup(const bool&) override { return true; }
    bool release_resource_after_backup() override { return true; }
    bool load_module_config() override { return true; }
    void usage_custom() override {}
    int check_client(const bool&) override { return 0; }
    std::string get_full_module_version() override { return {}; }
    int list_header_labels() override { return 0; }
    int list_all_resources() override { return 0; }
    int list_all_resources_with_header_labels() override { return 0; }
    bool resource_exists() override { return true; }
    bool before_restore() override { return true; }
    bool after_restore() override { return true; }
    bool after_restore_last_file() override { return true; }
    bool deployment(const bool&) override { return true; }
    std::ostream& autonomous_options() override { return std::cout; }
    void make_archiving() override {}
};

TEST_F(VmWareTransfer, APausedModuleHoldsItsWorkersBetweenChunks)
{
    const std::string disk = make_disk("web/web.vmdk", 256 * 512);
    open_session();
    IdleModule module;
    // Registers the module with the signal handler; the result is kept for the rest of the test.
    const auto signals = KxModuleSignalHandler::init(&module);
    // Paused before the transfer starts, so the workers meet the pause before their first chunk.
    module.set_to_pause();
    bool ok = false;
    std::thread transfer([&] { ok = lib_.dump_remote_disk_locally(kDiskPath, image("a.img"), 16, 4, "2000", 0); });
    // The disk is open and the workers have started, but no chunk moves.
    for (int i = 0; i < 400 && count_logged("Dump worker: ") < 4; ++i) {
        usleep(5000);
    }
    // A further 200 ms, in which a worker not held by the pause would have read a chunk.
    usleep(200 * 1000);
    EXPECT_TRUE(calls("VixDiskLib_Read").empty());
    // Continuing lets the held workers move every chunk, and the transfer completes.
    module.continue_working();
    transfer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(kx_test::read_file(image("a.img")), disk);
}

TEST_F(VmWareTransfer, AllocatedBlocksOfASparseDiskAndTheirShare)
{
    // 1000 sectors: data in sector 130 and in sectors 600 to 699.
    const std::string file = disk_file("sparse.vmdk");
    kx_test::write_file(file, "");
    // Truncating leaves holes; only the two writes below allocate space.
    ASSERT_EQ(::truncate(file.c_str(), 1000 * 512), 0);
    {
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string one(512, 'a'), hundred(100 * 512, 'b');
        // These writes also pass through the pwrite above, but no path is watched, so nothing is
        // counted.
        ASSERT_EQ(::pwrite(fd, one.data(), one.size(), 130 * 512), 512);
        ASSERT_EQ(::pwrite(fd, hundred.data(), hundred.size(), 600 * 512), 100 * 512);
        ::close(fd);
    }
    open_session(true);
    VmWareDiskLib::VixDiskLibBlockVec blocks;
    ASSERT_TRUE(lib_.get_allocated_block_list("[datastore1] sparse.vmdk", 0, blocks));
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& b : blocks) {
        got.emplace_back(b.offset, b.length);
    }
    // Whole chunks of 128 sectors, and the tail beyond the last whole chunk.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{128, 128}, {512, 256}, {896, 104}}));
    // (128 + 256 + 104) / 1000 = 0.488; a capacity of zero gives 0 instead of a division.
    EXPECT_FLOAT_EQ(VmWareDiskLib::get_disk_usage_factor(blocks, 1000), 0.488f);
    EXPECT_FLOAT_EQ(VmWareDiskLib::get_disk_usage_factor(blocks, 0), 0.0f);

    ::testing::internal::CaptureStdout();
    print_allocated_blocks(blocks, 1000);
    print_allocated_blocks({}, 0);
    // Hex 0x80, 0x200 and 0x380 are 128, 512 and 896, and 0x80, 0x100 and 0x68 are 128, 256 and
    // 104; 48.8% prints as 48%, and the empty list prints 0%.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nNumber of blocks: 3\n"
                                                        "Offset        \t\tLength        \n"
                                                        "0x000000000080\t\t0x000000000080\n"
                                                        "0x000000000200\t\t0x000000000100\n"
                                                        "0x000000000380\t\t0x000000000068\n"
                                                        "allocated size (488 sectors) / capacity (1000 sectors) : 48%\n"
                                                        "\n"
                                                        "\nNumber of blocks: 0\n"
                                                        "allocated size (0 sectors) / capacity (0 sectors) : 0%\n\n");
}

} // namespace
