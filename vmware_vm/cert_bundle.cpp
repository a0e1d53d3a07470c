#include "cert_bundle.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>

namespace {

const std::uint32_t kEndSignature = 0x06054b50;
const std::uint32_t kCentralSignature = 0x02014b50;
const std::size_t kEndSize = 22;
const std::size_t kCentralSize = 46;
const std::size_t kMaxComment = 0xFFFF;
const std::uint32_t kMaxDirectory = 16u << 20;
const std::string kDirectory = "certs/lin/";

std::uint32_t le16(const std::string& data, std::size_t at)
{
    return static_cast<std::uint8_t>(data[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 1])) << 8;
}

std::uint32_t le32(const std::string& data, std::size_t at)
{
    return le16(data, at) | le16(data, at + 2) << 16;
}

bool read_at(std::ifstream& file, std::uint64_t offset, std::size_t length, std::string& data)
{
    data.assign(length, '\0');
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(&data[0], static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(file.gcount()) == length;
}

// Whether the central directory entry describes a regular file.
bool is_regular(const std::string& name, std::uint32_t made_by, std::uint32_t external)
{
    if (!name.empty() && name.back() == '/') {
        return false;
    }
    const std::uint32_t unix_host = 3;
    if ((made_by >> 8) == unix_host) {
        const std::uint32_t type = (external >> 16) & 0170000;
        return type == 0 || type == 0100000;
    }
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
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
    std::string tail;
    if (!read_at(file, size - tail_size, static_cast<std::size_t>(tail_size), tail)) {
        error = "cannot read the file";
        return false;
    }
    // The end record: its comment must reach exactly to the end of the file.
    std::size_t end = std::string::npos;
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
    count = le16(tail, end + 10);
    length = le32(tail, end + 12);
    offset = le32(tail, end + 16);
    if (le16(tail, end + 4) != 0 || le16(tail, end + 6) != 0 || count != le16(tail, end + 8) || count == 0xFFFF
        || offset == 0xFFFFFFFF || length > kMaxDirectory || std::uint64_t(offset) + length > size) {
        error = "unsupported zip archive (several disks, ZIP64 or a damaged directory)";
        return false;
    }
    return true;
}

bool parse_central_directory(const std::string& directory, std::uint32_t count, std::vector<ZipEntry>& entries,
                             std::string& error)
{
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + kCentralSize > directory.size() || le32(directory, at) != kCentralSignature) {
            error = "damaged central directory";
            return false;
        }
        const std::size_t name_length = le16(directory, at + 28);
        const std::size_t next = at + kCentralSize + name_length + le16(directory, at + 30) + le16(directory, at + 32);
        if (next > directory.size()) {
            error = "damaged central directory";
            return false;
        }
        ZipEntry entry;
        entry.name = directory.substr(at + kCentralSize, name_length);
        entry.regular = is_regular(entry.name, le16(directory, at + 4), le32(directory, at + 38));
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

std::vector<std::string> certificate_entries(const std::vector<ZipEntry>& entries,
                                             std::vector<RefusedEntry>& refused)
{
    std::map<std::string, int> occurrences;
    for (const ZipEntry& entry : entries) {
        ++occurrences[entry.name];
    }
    std::vector<std::string> chosen;
    for (const ZipEntry& entry : entries) {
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
