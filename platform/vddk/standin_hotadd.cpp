// The stand-in disk library's hot-add devices: a disk opened with the
// "hotadd" transport appears as device nodes in the directory the setting
// hotadd_dev_dir names (block nodes, or regular files with
// hotadd_node_type=file), which its close removes again (unless
// hotadd_nodes_stay=1).
#include "standin_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kx_vddk_standin {

void attach_nodes(VixDiskLibHandleStruct* h, Entry& e)
{
    std::string dir;
    uint64_t count = 0;
    bool block = true;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        const Config& c = config_locked(l);
        dir = c.hotadd_dev_dir;
        count = c.hotadd_nodes;
        block = c.hotadd_block_nodes;
    }
    if (dir.empty()) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        std::string node;
        for (char letter = 'b'; letter <= 'z' && node.empty(); ++letter) {
            const std::string candidate = dir + "/sd" + letter;
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) != 0) {
                node = candidate;
            }
        }
        int rc = -1;
        if (!node.empty() && block) {
            rc = ::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200 + i));
        } else if (!node.empty()) {
            rc = ::open(node.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (rc >= 0) {
                ::close(rc);
            }
        }
        if (rc < 0) {
            e.str("node_error", node.empty() ? "no free device name" : std::strerror(errno));
            return;
        }
        h->nodes.push_back(node);
        e.str("node", node);
    }
}

void detach_nodes(VixDiskLibHandleStruct* h)
{
    bool stay = false;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        stay = config_locked(l).hotadd_nodes_stay;
    }
    for (const auto& node : h->nodes) {
        if (!stay) {
            ::unlink(node.c_str());
        }
    }
    h->nodes.clear();
}

} // namespace kx_vddk_standin
