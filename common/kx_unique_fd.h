// A file descriptor with one owner: closed when the owner ends.
#pragma once

#include <cerrno>

#include <unistd.h>

namespace kx_utils_common {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes `fd`. A failure of the
    // close is not reported, and errno stays as it was: an owner that ends
    // on an error path leaves that error for the caller to read.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Closes the descriptor held and reports whether that succeeded (errno
    // tells why not). A file system may report a failed write only here, so
    // a file written to keep its contents is closed this way. The owner is
    // empty afterwards either way: the descriptor is gone even when the
    // close failed, and must not be closed again. Closing an empty owner
    // succeeds.
    [[nodiscard]] bool close()
    {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

} // namespace kx_utils_common
