/*
 * Test fixtures: temporary directories made with mkdtemp and removed on destruction, one kind laid
 * out as an installation root and named by KORVAX_ROOT while it lives; loopback TCP listeners, one
 * silent and one that sends single bytes from a background thread; whole-file read and write
 * helpers; a filter that strips log time stamps and colour sequences; and builders of an archive
 * text record whose disks refer back to the first. Each root restores the KORVAX_ROOT value it
 * found, so nested roots restore the original when destroyed in reverse order.
 */
#include "kx_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kx_test {

namespace {

std::string make_temp_dir(const char* prefix)
{
    // mkdtemp replaces the trailing six X in place and creates the directory with mode 0700, so it
    // needs a writable, terminated copy of the template.
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + templ);
    }
    return std::string(buf.data());
}

} // namespace

TempRoot::TempRoot() : path_(make_temp_dir("kx_root_"))
{
    // create_directories also makes "lib" on the way to its subdirectory.
    for (const char* d : {"etc", "log", "var", "bin", "modules", "keys", "scripts", "lib/vmware-lib"}) {
        fs::create_directories(fs::path(path_) / d);
    }
    // Recording whether the variable existed lets the destructor unset it rather than set it to
    // "".
    if (const char* prev = std::getenv("KORVAX_ROOT")) {
        previous_ = prev;
        had_previous_ = true;
    }
    ::setenv("KORVAX_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (had_previous_) {
        ::setenv("KORVAX_ROOT", previous_.c_str(), 1);
    } else {
        ::unsetenv("KORVAX_ROOT");
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Plain concatenation: "a/b" works, and a leading "/" in relative gives a double slash.
std::string TempRoot::operator/(const std::string& relative) const
{
    return path_ + "/" + relative;
}

TempDir::TempDir() : path_(make_temp_dir("kx_tmp_")) {}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& relative) const
{
    return path_ + "/" + relative;
}

SilentListener::SilentListener()
{
    // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads
    // back. Connections complete in the kernel up to the backlog of 4 without accept.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is read before close, which could overwrite it.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1: " + reason);
    }
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    ::close(fd_);
}

// thread_ is the last member, so serve starts only once listener_, first_, interval_ and stop_
// exist; if the listener throws, no thread starts.
TricklingListener::TricklingListener(std::string first, std::chrono::milliseconds interval)
    : first_(std::move(first)), interval_(interval), thread_([this] { serve(); })
{}

TricklingListener::~TricklingListener()
{
    // serve checks stop_ once per poll, so this waits up to about one interval.
    stop_ = true;
    thread_.join();
}

void TricklingListener::serve()
{
    struct Peer {
        int fd;
        std::size_t sent;
    };
    std::vector<Peer> peers;
    while (!stop_) {
        pollfd listening{listener_.fd(), POLLIN, 0};
        // A new connection is accepted and the loop restarts without sending; only a poll that
        // waits the whole interval sends one byte to each peer. With first "ab" a peer gets 'a',
        // 'b', then '\0' forever. MSG_DONTWAIT skips a peer whose buffer is full and retries the
        // same byte next time, as sent does not advance; MSG_NOSIGNAL avoids SIGPIPE from a closed
        // peer.
        if (::poll(&listening, 1, static_cast<int>(interval_.count())) > 0) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                peers.push_back({fd, 0});
            }
            continue;
        }
        for (Peer& peer : peers) {
            const char byte = peer.sent < first_.size() ? first_[peer.sent] : '\0';
            if (::send(peer.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                ++peer.sent;
            }
        }
    }
    for (const Peer& peer : peers) {
        ::close(peer.fd);
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_quietly(const std::string& path)
{
    try {
        return read_file(path);
    } catch (const std::exception&) {
        return "";
    }
}

void write_file(const std::string& path, const std::string& content, unsigned mode)
{
    // The stream is closed by the end of the inner block before chmod, which sets the mode
    // regardless of the umask.
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

std::string log_messages(const std::string& written)
{
    // A "[date time] " stamp at the start of the text or after a line feed is removed, keeping the
    // captured line feed. The reset sequence is removed with its leading space before the other
    // colour sequences, so "Error: x \x1b[0m" becomes "Error: x".
    static const std::regex stamp(R"((^|\n)\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )");
    static const std::regex colour_end(" \x1b\\[0m");
    static const std::regex colour("\x1b\\[[0-9;]*m");
    std::string text = std::regex_replace(written, stamp, "$1");
    text = std::regex_replace(text, colour_end, "");
    return std::regex_replace(text, colour, "");
}

namespace {

// Blank-led empty fields: " 0" each.
std::string empty_fields(std::size_t count)
{
    std::string text;
    // count 3 gives " 0 0 0".
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += " 0";
    }
    return text;
}

} // namespace

std::string machine_record_of_disks_referring_back(std::size_t references)
{
    // The count is references + 1, the first disk plus its back-references. For references 2:
    // count "3", then "0 1 0 0" and 33 + 2 + 32 = 67 fields of " 0", each back-reference being one
    // two-byte " 0".
    return "22 serialization::archive 19" + empty_fields(40) + " " + std::to_string(references + 1) + " 0 1 0 0" +
           empty_fields(33 + references + 32);
}

std::string largest_machine_record_of_disks_referring_back(std::size_t size)
{
    // Two bytes for each reference, and room for the count's longer number.
    const std::size_t framing = machine_record_of_disks_referring_back(0).size() + std::to_string(size).size();
    // With framing 300 and size 1000 this asks for 350 references, adding 700 bytes; a size at or
    // below framing gives the bare record, which can be longer than size.
    return machine_record_of_disks_referring_back(size > framing ? (size - framing) / 2 : 0);
}

} // namespace kx_test
