// The stand-in disk library's journal: one line per call, appended to the
// file the "journal" setting names, with the call's arguments (never a
// password), its result and, for a failure, the reason. Tests read these
// lines; with the setting "quiet" nothing is written.
#include "standin_internal.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kx_vddk_standin {

std::string quote(const char* s)
{
    if (s == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char* p = s; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

Entry::Entry(const char* function) : line_(function)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    const Config& c = config_locked(l);
    path_ = c.journal;
    quiet_ = c.quiet;
}

void Entry::finish(const std::string& result, const std::string& reason)
{
    if (quiet_) {
        return;
    }
    line_ += " -> " + result;
    if (!reason.empty()) {
        line_ += " reason=" + quote(reason.c_str());
    }
    line_ += '\n';
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, line_.data(), line_.size());
        (void)ignored;
        ::close(fd);
    }
}

} // namespace kx_vddk_standin
