/*
 * Lists a zip archive's entries from its central directory, picks the plain files directly under
 * "certs/lin/", and unpacks one chosen entry at a time into a newly created file. read_zip_entries
 * finds the end record, then reads and parses the directory into ZipEntry values.
 * certificate_entries filters those entries by name, type and uniqueness. unpack_zip_entry locates
 * an entry's data through its local header and copies or inflates it through EntryOutput. A byte
 * budget passed by reference shrinks with every byte written, so the total stays bounded whatever
 * the directory declares.
 */
#include "cert_bundle.h"

#include "kx_unique_fd.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace {

// These are record signatures, compared as little-endian 32-bit values read by le32. The sizes
// below are the fixed parts of the matching records, before their variable-length name, extra
// field and comment.
const std::uint32_t kEndSignature = 0x06054b50;
const std::uint32_t kCentralSignature = 0x02014b50;
const std::uint32_t kLocalSignature = 0x04034b50;
const std::size_t kLocalSize = 30;
const std::size_t kChunk = 64 * 1024;
const std::size_t kEndSize = 22;
const std::size_t kCentralSize = 46;
// This is the largest comment a 16-bit length allows; with kEndSize it bounds how far before the
// file's end the end record can start.
const std::size_t kMaxComment = 0xFFFF;
// 16 MiB: a directory declared larger is refused before it is read into memory.
const std::uint32_t kMaxDirectory = 16u << 20;
const std::string kDirectory = "certs/lin/";

// Takes two bytes at `at`, least significant first, so the caller must keep at + 1 inside `data`.
// Bytes 0x34 0x12 give 0x1234.
std::uint32_t le16(const std::string& data, std::size_t at)
{
    return static_cast<std::uint8_t>(data[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 1]))
                                                     << 8;
}

std::uint32_t le32(const std::string& data, std::size_t at)
{
    // The 16-bit half at `at` is the low one, so bytes 78 56 34 12 give 0x12345678.
    return le16(data, at) | le16(data, at + 2) << 16;
}

bool read_at(std::ifstream& file, std::uint64_t offset, std::size_t length, std::string& data)
{
    data.assign(length, '\0');
    // An earlier short read leaves failbit set, and seekg and read do nothing while it is.
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(&data[0], static_cast<std::streamsize>(length));
    // A read that reaches the end of the file yields fewer bytes and false; `data` keeps its full
    // length, zero-filled past what was read.
    return static_cast<std::size_t>(file.gcount()) == length;
}

// Whether the central directory entry describes a regular file.
bool is_regular(const std::string& name, std::uint32_t made_by, std::uint32_t external)
{
    // A trailing '/' marks a directory, whatever the attributes say.
    if (!name.empty() && name.back() == '/') {
        return false;
    }
    const std::uint32_t unix_host = 3;
    // The high byte of "version made by" names the host system. For the Unix host (3), the upper
    // 16 bits of the external attributes hold the file mode, whose type bits must be zero (none
    // recorded) or those of a regular file, so links and devices are refused.
    if ((made_by >> 8) == unix_host) {
        const std::uint32_t type = (external >> 16) & 0170000;
        return type == 0 || type == 0100000;
    }
    // For other hosts, only the DOS directory bit of the attributes is looked at.
    const std::uint32_t dos_directory = 0x10;
    return (external & dos_directory) == 0;
}

// Why a file name under "certs/lin/" is not extracted; empty when it may be.
std::string plain_name_problem(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") {
        return "not a file name";
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/') {
            return "not directly in " + kDirectory;
        }
        if (u < 0x20 || u == 0x7f) {
            return "control character in the name";
        }
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            return "wildcard character in the name";
        }
    }
    return "";
}

} // namespace

namespace {

// Where the central directory lies, from the end record. False, with the
// reason in `error`, when there is none that this reader understands.
bool find_central_directory(std::ifstream& file, std::uint64_t size, std::uint32_t& count, std::uint32_t& offset,
                            std::uint32_t& length, std::string& error)
{
    // The end record is 22 bytes plus a comment of at most 65535 bytes, so it lies within the last
    // 65557 bytes. read_zip_entries refuses files under 22 bytes, so size - tail_size cannot wrap.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
    std::string tail;
    if (!read_at(file, size - tail_size, static_cast<std::size_t>(tail_size), tail)) {
        error = "cannot read the file";
        return false;
    }
    // The end record: its comment must reach exactly to the end of the file.
    std::size_t end = std::string::npos;
    // Searches backwards from the last position where a whole record fits, so the latest candidate
    // wins. The comment-length test rejects a signature that merely occurs inside a comment. For a
    // 100-byte file without a comment, the search starts at 78 and matches when 78 + 22 + 0 ==
    // 100.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (le32(tail, at) == kEndSignature && at + kEndSize + le16(tail, at + 20) == tail.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) {
        error = "no end of central directory record";
        return false;
    }
    // The fields read here are entries on this disk at 8, the total at 10, the directory size at
    // 12 and its offset at 16.
    count = le16(tail, end + 10);
    length = le32(tail, end + 12);
    offset = le32(tail, end + 16);
    // The disk numbers at 4 and 6 and equal counts exclude split archives, and 0xFFFF and
    // 0xFFFFFFFF are the values ZIP64 leaves in these fields. The offset + length bound keeps
    // read_at inside the file.
    if (le16(tail, end + 4) != 0 || le16(tail, end + 6) != 0 || count != le16(tail, end + 8) || count == 0xFFFF ||
        offset == 0xFFFFFFFF || length > kMaxDirectory || std::uint64_t(offset) + length > size) {
        error = "unsupported zip archive (several disks, ZIP64 or a damaged directory)";
        return false;
    }
    return true;
}

bool parse_central_directory(const std::string& directory, std::uint32_t count, std::vector<ZipEntry>& entries,
                             std::string& error)
{
    std::size_t at = 0;
    // Exactly `count` records are read from the directory's start, and bytes after the last one
    // are ignored. On a damaged record, the entries parsed before it stay appended.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + kCentralSize > directory.size() || le32(directory, at) != kCentralSignature) {
            error = "damaged central directory";
            return false;
        }
        const std::size_t name_length = le16(directory, at + 28);
        // A record has 46 fixed bytes followed by a name, extra field and comment, with lengths at
        // 28, 30 and 32. A 12-byte name, 4 extra bytes and no comment put the next record 62 bytes
        // on.
        const std::size_t next = at + kCentralSize + name_length + le16(directory, at + 30) + le16(directory, at + 32);
        if (next > directory.size()) {
            error = "damaged central directory";
            return false;
        }
        ZipEntry entry;
        entry.name = directory.substr(at + kCentralSize, name_length);
        // "Version made by" is at 4 and the external attributes at 38. The sizes and CRC are taken
        // as declared and checked against the data only when unpacking.
        entry.regular = is_regular(entry.name, le16(directory, at + 4), le32(directory, at + 38));
        entry.flags = le16(directory, at + 8);
        entry.method = le16(directory, at + 10);
        entry.crc = le32(directory, at + 16);
        entry.compressed_size = le32(directory, at + 20);
        entry.size = le32(directory, at + 24);
        entry.offset = le32(directory, at + 42);
        entries.push_back(entry);
        at = next;
    }
    return true;
}

} // namespace

bool read_zip_entries(const std::string& path, std::vector<ZipEntry>& entries, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open the file";
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(file.tellg());
    if (size < kEndSize) {
        error = "too short for a zip archive";
        return false;
    }
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!find_central_directory(file, size, count, offset, length, error)) {
        return false;
    }
    std::string directory;
    if (!read_at(file, offset, length, directory)) {
        error = "cannot read the central directory";
        return false;
    }
    return parse_central_directory(directory, count, entries, error);
}

std::vector<std::string> certificate_entries(const std::vector<ZipEntry>& entries, std::vector<RefusedEntry>& refused)
{
    // Names are counted over the whole archive, so every copy of a repeated name is refused, not
    // only the later ones.
    std::map<std::string, int> occurrences;
    for (const ZipEntry& entry : entries) {
        ++occurrences[entry.name];
    }
    std::vector<std::string> chosen;
    for (const ZipEntry& entry : entries) {
        // Names outside "certs/lin/" are neither chosen nor reported.
        if (entry.name.compare(0, kDirectory.size(), kDirectory) != 0) {
            continue;
        }
        std::string problem = plain_name_problem(entry.name.substr(kDirectory.size()));
        if (problem.empty() && !entry.regular) {
            problem = "not a regular file";
        }
        if (problem.empty() && occurrences[entry.name] > 1) {
            problem = "the name occurs more than once";
        }
        if (problem.empty()) {
            chosen.push_back(entry.name);
        } else if (entry.name != kDirectory) {
            refused.push_back({entry.name, problem});
        }
    }
    return chosen;
}

namespace {

std::string too_large()
{
    return "unpacked, the certificates of the bundle would be larger than " +
           std::to_string(kMaxUnpackedCertificateBytes) + " bytes";
}

// Where the unpacked data of one entry goes: the file, within the budget,
// with the checksum and the count of what was written.
class EntryOutput {
public:
    EntryOutput(int fd, std::uint64_t& budget) : fd_(fd), budget_(budget) {}

    bool put(const unsigned char* data, std::size_t length, std::string& error)
    {
        // The budget is checked before any write, so it is never exceeded by part of a piece: with
        // 100 bytes left, a 150-byte piece writes nothing and fails.
        if (length > budget_) {
            error = too_large();
            return false;
        }
        for (std::size_t done = 0; done < length;) {
            const ssize_t n = ::write(fd_, data + done, length - done);
            // A write interrupted before writing anything is retried, and a short write continues
            // from where it stopped.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = std::string("cannot write the file: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // The count and CRC cover exactly the bytes written, in order, for the comparison in
        // unpack_zip_entry.
        budget_ -= length;
        written_ += length;
        crc_ = crc32(crc_, data, static_cast<uInt>(length));
        return true;
    }
    std::uint64_t written() const { return written_; }
    std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

private:
    int fd_;
    // This is a reference to the caller's budget, so what one entry uses is gone for the next.
    std::uint64_t& budget_;
    std::uint64_t written_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
};

// Reads the next piece of the entry's packed data (at most `left` bytes).
bool read_chunk(std::ifstream& file, std::string& chunk, std::uint64_t& left)
{
    // The stream must already stand at the next unread byte. `left` drops by the requested size
    // even on a short read, which callers treat as an error.
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    file.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    left -= chunk.size();
    return static_cast<std::size_t>(file.gcount()) == chunk.size();
}

bool copy_stored(std::ifstream& file, std::uint64_t packed, EntryOutput& out, std::string& error)
{
    std::string chunk;
    while (packed > 0) {
        if (!read_chunk(file, chunk, packed)) {
            error = "the archive ends inside the entry";
            return false;
        }
        if (!out.put(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), error)) {
            return false;
        }
    }
    return true;
}

struct InflateEnd {
    void operator()(z_stream* stream) const noexcept { inflateEnd(stream); }
};

bool inflate_deflated(std::ifstream& file, std::uint64_t packed, EntryOutput& out, std::string& error)
{
    z_stream stream{};
    // Zip entries hold raw deflate data, and negative window bits tell zlib to expect no header or
    // trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        error = "cannot start the decompression";
        return false;
    }
    // Ends the inflate state on every return after a successful init.
    const std::unique_ptr<z_stream, InflateEnd> end(&stream);
    std::string chunk;
    std::vector<unsigned char> buffer(kChunk);
    // Input is refilled only once it is used up, and output goes to `out` after every call, so at
    // most 64 KiB of each is held. If the packed bytes run out before the stream's end, inflate
    // cannot progress and returns an error, reported as damaged data ("incomplete" when zlib gives
    // no message).
    for (int result = Z_OK; result != Z_STREAM_END;) {
        if (stream.avail_in == 0 && packed > 0) {
            if (!read_chunk(file, chunk, packed)) {
                error = "the archive ends inside the entry";
                return false;
            }
            stream.next_in = reinterpret_cast<Bytef*>(&chunk[0]);
            stream.avail_in = static_cast<uInt>(chunk.size());
        }
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            error = std::string("damaged data: ") + (stream.msg != nullptr ? stream.msg : "incomplete");
            return false;
        }
        if (!out.put(buffer.data(), buffer.size() - stream.avail_out, error)) {
            return false;
        }
    }
    return true;
}

// The offset of the entry's data, after its local header.
bool data_offset(std::ifstream& file, const ZipEntry& entry, std::uint64_t& offset, std::string& error)
{
    std::string header;
    if (!read_at(file, entry.offset, kLocalSize, header) || le32(header, 0) != kLocalSignature) {
        error = "damaged local header";
        return false;
    }
    // The local header has its own name and extra lengths at 26 and 28, which need not match the
    // directory's; the data starts after both.
    offset = std::uint64_t(entry.offset) + kLocalSize + le16(header, 26) + le16(header, 28);
    return true;
}

// Why the entry is not unpacked at all: empty when it is neither encrypted
// nor compressed by another method than "stored" or "deflated", and it fits
// what is left of `budget`.
std::string entry_refusal(const ZipEntry& entry, std::uint64_t budget)
{
    // Bit 0 of the flags marks encryption; method 0 is stored and method 8 is deflated.
    if ((entry.flags & 1) != 0) {
        return "the entry is encrypted";
    }
    if (entry.method != 0 && entry.method != 8) {
        return "compression method " + std::to_string(entry.method) + " is not supported";
    }
    // This checks only the declared size; EntryOutput enforces the budget again on what is really
    // written.
    return entry.size > budget ? too_large() : "";
}

} // namespace

bool unpack_zip_entry(const std::string& zip, const ZipEntry& entry, const std::string& target, std::uint64_t& budget,
                      std::string& error)
{
    // An entry refused here leaves no file behind, since the archive is not opened and nothing is
    // created yet.
    const std::string refusal = entry_refusal(entry, budget);
    if (!refusal.empty()) {
        error = refusal;
        return false;
    }
    std::ifstream file(zip, std::ios::binary);
    std::uint64_t offset = 0;
    if (!file || !data_offset(file, entry, offset, error)) {
        // If the archive did not open, data_offset never ran and left `error` untouched, so the
        // open failure is reported instead.
        error = file ? error : "cannot open the archive";
        return false;
    }
    file.seekg(static_cast<std::streamoff>(offset));
    // O_CREAT with O_EXCL fails when anything exists at `target`, a symbolic link included. The
    // 0644 mode is reduced by the umask.
    kx_utils_common::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        error = std::string("cannot create the file: ") + std::strerror(errno);
        return false;
    }
    EntryOutput out(fd.get(), budget);
    const bool unpacked = entry.method == 0 ? copy_stored(file, entry.compressed_size, out, error)
                                            : inflate_deflated(file, entry.compressed_size, out, error);
    if (!unpacked) {
        return false;
    }
    // On this failure, the file stays at `target` with what was written.
    if (out.written() != entry.size || out.crc() != entry.crc) {
        error = "damaged data: the size or the checksum is not what the archive's directory says";
        return false;
    }
    // A full or remote file system may report a failed write only here.
    if (!fd.close()) {
        error = std::string("cannot write the file: ") + std::strerror(errno);
        return false;
    }
    return true;
}
