// The certificate bundle of vCenter Server ("/certs/download.zip") is
// outside input: before anything of it is unpacked, its entries are listed
// from the zip archive's central directory and only plain files directly
// under "certs/lin/" are chosen; they are unpacked here, each into a new
// file, within a limit on what is written whatever the archive declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name;     // as stored in the archive
    bool regular = false; // neither a directory nor a link nor another special file
    // As the central directory gives them.
    std::uint32_t flags = 0;  // general purpose bits (bit 0: encrypted)
    std::uint32_t method = 0; // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;   // unpacked
    std::uint32_t offset = 0; // of the entry's local header
};

// What the certificates unpacked from one bundle may take, all together:
// a bundle holds a few certificates and revocation lists of some kilobytes.
constexpr std::uint64_t kMaxUnpackedCertificateBytes = 4u << 20;

// The entries of a zip archive. False, with the reason in `error`, when the
// file is not a zip archive that this reader understands (ZIP64 archives
// and archives spanning several disks are refused).
bool read_zip_entries(const std::string& path, std::vector<ZipEntry>& entries, std::string& error);

// An entry that is not extracted, and why.
struct RefusedEntry {
    std::string name;
    std::string reason;
};

// The names of the entries to extract: regular files directly under
// "certs/lin/" whose file name is plain (no "/", not "." or "..", no control
// character, no wildcard character) and that occur once in the archive.
// Other entries under "certs/lin/" are added to `refused`; entries
// elsewhere are left out.
std::vector<std::string> certificate_entries(const std::vector<ZipEntry>& entries, std::vector<RefusedEntry>& refused);

// Unpacks `entry` (stored or deflated) of the zip archive `zip` into the
// new file `target` (created, never opened through a link or over a file
// that exists). At most `budget` bytes are written, whatever the archive
// declares, and `budget` is reduced by what was: the caller starts from
// kMaxUnpackedCertificateBytes for the bundle and hands what is left from
// one entry to the next. False, with the reason in
// `error`, when the entry is encrypted, packed another way, damaged (its
// size or checksum is not what the directory says), larger than the
// budget, or when writing the file fails (its close included); what was
// written stays in the file.
bool unpack_zip_entry(const std::string& zip, const ZipEntry& entry, const std::string& target, std::uint64_t& budget,
                      std::string& error);
