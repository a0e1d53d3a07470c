// One measured run of the disk transfer, for bench/transfer_bench.py:
//
//   kx_bench_transfer fill FILE BYTES SEED
//       writes BYTES bytes of pseudo-random data (never the same for two
//       seeds) into FILE
//   kx_bench_transfer dump|upload DISK IMAGE CHUNK WORKERS
//       starts a disk library session on the installation root named by
//       KORVAX_ROOT (server, login and thumbprint from the stand-in's
//       sim-info.json), dumps the disk DISK ("[datastore] path") into the
//       image IMAGE or uploads IMAGE into it with WORKERS workers and chunks
//       of CHUNK sectors, and prints "seconds=S": the time of the dump or
//       upload call alone. Exits 0 when the transfer succeeded.
//
// The log goes to log/bench.log under the root.
#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_unique_fd.h"
#include "kx_utils_common.h"
#include "vmware_disk.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: kx_bench_transfer fill FILE BYTES SEED\n"
                         "       kx_bench_transfer dump|upload DISK IMAGE CHUNK WORKERS\n");
    return 2;
}

int fill(const std::string& path, unsigned long long bytes, unsigned long long seed)
{
    kx_utils_common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (unsigned long long done = 0; done < bytes;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(bytes - done, block.size() * 8));
        if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) {
            std::perror(path.c_str());
            return 1;
        }
        done += n;
    }
    return 0;
}

// The server, a user and its password, and the thumbprint, as the stand-in
// checks them.
bool read_sim_info(std::string& host, std::string& login, std::string& thumbprint)
{
    std::ifstream conf(korvax::paths::vmware_lib_dir() + "/standin.conf");
    std::string line, sim_info;
    while (std::getline(conf, line)) {
        if (line.rfind("sim_info=", 0) == 0) {
            sim_info = line.substr(9);
        }
    }
    std::ifstream in(sim_info);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text.str(), ec);
    if (ec || !v.is_object()) {
        std::fprintf(stderr, "cannot read %s\n", sim_info.c_str());
        return false;
    }
    const auto& o = v.as_object();
    const auto& users = o.at("users").as_object();
    if (users.empty()) {
        return false;
    }
    host = std::string(o.at("host").as_string());
    thumbprint = std::string(o.at("thumbprint").as_string());
    login = kx_utils_common::base64_encode(std::string(users.begin()->key()) + ":" +
                                           std::string(users.begin()->value().as_string()));
    return true;
}

int transfer(bool dump, const std::string& disk, const std::string& image, unsigned long long chunk, unsigned workers)
{
    KxLogStream::read_config_ = false;
    KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
    KxLogStream::set_default_loggers(KxDestination::File(korvax::paths::log_dir() + "/bench.log"));
    std::string host, login, thumbprint;
    if (!read_sim_info(host, login, thumbprint)) {
        return 1;
    }
    if (!VmWareDiskLib::init(host, "vm-bench", login, thumbprint, korvax::paths::vmware_lib_dir(), 0, 0, "bench", false,
                             false) ||
        !VmWareDiskLib::connect("", dump)) {
        VmWareDiskLib::deinit();
        std::fprintf(stderr, "no disk library session; see %s/bench.log\n", korvax::paths::log_dir().c_str());
        return 1;
    }
    VmWareDiskLib lib;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = dump ? lib.dump_remote_disk_locally(disk, image, chunk, workers, "bench", 0)
                         : lib.upload_local_disk_remotely(disk, image, chunk, workers, "bench", 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    VmWareDiskLib::deinit();
    std::printf("seconds=%.6f\n", took.count());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "fill") {
            return fill(args[1], std::stoull(args[2]), std::stoull(args[3]));
        }
        if (args.size() == 5 && (args[0] == "dump" || args[0] == "upload")) {
            return transfer(args[0] == "dump", args[1], args[2], std::stoull(args[3]),
                            static_cast<unsigned>(std::stoul(args[4])));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kx_bench_transfer: %s\n", e.what());
        return 1;
    }
    return usage();
}
