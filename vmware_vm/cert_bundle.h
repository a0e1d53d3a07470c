// The certificate bundle of vCenter Server ("/certs/download.zip") is
// outside input: before anything of it is unpacked, its entries are listed
// from the zip archive's central directory and only plain files directly
// under "certs/lin/" are chosen.
#pragma once

#include <string>
#include <vector>

struct ZipEntry {
    std::string name;      // as stored in the archive
    bool regular = false;  // neither a directory nor a link nor another special file
};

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
// character, no wildcard character that unzip would expand) and that occur
// once in the archive. Other entries under "certs/lin/" are added to
// `refused`; entries elsewhere are left out.
std::vector<std::string> certificate_entries(const std::vector<ZipEntry>& entries,
                                             std::vector<RefusedEntry>& refused);
