// Zip archives for the certificate bundle tests, written at test time with
// Python's zipfile module, which lets a test choose every entry's name, the
// system that made it and its attributes (links, directories, odd names).
#pragma once

#include "kx_run.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kx_vm_test {

struct ZipItem {
    std::string name;
    std::string data = "data";
    int system = 3;               // 3 Unix, 0 MS-DOS
    unsigned mode = 0100644;      // Unix mode (upper half of the external attributes)
    unsigned dos = 0;             // MS-DOS attributes (lower half)
    unsigned long repeat = 1;     // the entry holds `data` this many times
    bool deflated = false;        // packed with deflate rather than stored
    long long declared_size = -1; // when not -1: the unpacked size that both headers declare
};

inline void make_zip(const std::string& path, const std::vector<ZipItem>& items)
{
    static const char* const script = R"(
import struct, sys, zipfile
out, rest = sys.argv[1], sys.argv[2:]
declared = {}
with zipfile.ZipFile(out, "w") as z:
    for i in range(0, len(rest), 8):
        name, data, system, mode, dos, repeat, deflated, size = rest[i:i + 8]
        info = zipfile.ZipInfo(name)
        info.create_system = int(system)
        info.external_attr = (int(mode) << 16) | int(dos)
        info.compress_type = zipfile.ZIP_DEFLATED if deflated == "1" else zipfile.ZIP_STORED
        z.writestr(info, data.encode("utf-8", "surrogateescape") * int(repeat))
        if int(size) >= 0:
            declared[name] = int(size)
with open(out, "r+b") as f:
    archive = bytearray(f.read())
    end = archive.rfind(b"PK\x05\x06")
    at = struct.unpack_from("<I", archive, end + 16)[0]
    while archive[at:at + 4] == b"PK\x01\x02":
        lengths = struct.unpack_from("<HHH", archive, at + 28)
        name = archive[at + 46:at + 46 + lengths[0]].decode("utf-8", "surrogateescape")
        if name in declared:
            struct.pack_into("<I", archive, at + 24, declared[name])
            struct.pack_into("<I", archive, struct.unpack_from("<I", archive, at + 42)[0] + 22, declared[name])
        at += 46 + sum(lengths)
    f.seek(0)
    f.write(archive)
)";
    std::vector<std::string> argv = {"python3", "-c", script, path};
    for (const ZipItem& item : items) {
        argv.insert(argv.end(), {item.name, item.data, std::to_string(item.system), std::to_string(item.mode),
                                 std::to_string(item.dos), std::to_string(item.repeat), item.deflated ? "1" : "0",
                                 std::to_string(item.declared_size)});
    }
    std::string output;
    if (kx_utils_common::run_program(argv, output) != 0) {
        throw std::runtime_error("cannot write the zip archive " + path + ": " + output);
    }
}

} // namespace kx_vm_test
