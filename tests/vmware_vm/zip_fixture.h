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
    int system = 3;          // 3 Unix, 0 MS-DOS
    unsigned mode = 0100644; // Unix mode (upper half of the external attributes)
    unsigned dos = 0;        // MS-DOS attributes (lower half)
};

inline void make_zip(const std::string& path, const std::vector<ZipItem>& items)
{
    static const char* const script = R"(
import sys, zipfile
out, rest = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(out, "w") as z:
    for i in range(0, len(rest), 5):
        name, data, system, mode, dos = rest[i:i + 5]
        info = zipfile.ZipInfo(name)
        info.create_system = int(system)
        info.external_attr = (int(mode) << 16) | int(dos)
        z.writestr(info, data)
)";
    std::vector<std::string> argv = {"python3", "-c", script, path};
    for (const ZipItem& item : items) {
        argv.insert(argv.end(), {item.name, item.data, std::to_string(item.system), std::to_string(item.mode),
                                 std::to_string(item.dos)});
    }
    std::string output;
    if (kx_utils_common::run_program(argv, output) != 0) {
        throw std::runtime_error("cannot write the zip archive " + path + ": " + output);
    }
}

} // namespace kx_vm_test
