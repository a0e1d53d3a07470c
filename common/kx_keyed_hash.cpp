/*
 * Supplies the lock-name key and the keyed hash built on it. lock_name_key reads the key file at
 * most once per path, under a mutex, and keeps either the key or the reason it was refused. A
 * refusal is logged once and then thrown again on every later call. The hasher fetches the key on
 * each call and computes HMAC-SHA-256, and to_string writes the digest as hexadecimal from its
 * last byte to its first.
 */
#include "kx_keyed_hash.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_unique_fd.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvax::hash {

namespace {

// The key every program of the backup system uses when no key file exists.
// Lock names depend on it: it must never change.
constexpr const char* kDefaultLockNameKey =
    "926018089937658839602387206066707237563887629917703307228331533924724476548145247278057522991";

// Also bounds the read loop: reading stops once more than 4 * 93 = 372 bytes have arrived, and
// such content then fails the length check.
constexpr std::size_t kKeyDigits = 93;

// A refusal is kept as well, so later calls throw the same reason without opening the file or
// logging again.
struct KeyOutcome {
    bool ok = false;
    std::string text; // the key, or the reason it was refused
};

[[noreturn]] void refuse(const std::string& reason)
{
    throw std::runtime_error(reason);
}

std::string read_key_file(const std::string& path)
{
    // With O_NOFOLLOW a symbolic link fails to open and is refused. O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the regular-file check then refuses.
    const kx_utils_common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
        // Only a missing file falls back to the default; every other open error is refused.
        if (errno == ENOENT) {
            return kDefaultLockNameKey;
        }
        refuse("lock name key file " + path + " cannot be opened: " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        refuse("lock name key file " + path + " cannot be examined: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        refuse("lock name key file " + path + " is not a regular file");
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        refuse("lock name key file " + path +
               " is accessible by group or others; it must be readable by root only (mode 0600 or 0400)");
    }
    // The owner may be root or the effective user of this process.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        refuse("lock name key file " + path + " is not owned by root");
    }
    std::string content;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > 4 * kKeyDigits) {
                break;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            refuse("lock name key file " + path + " cannot be read: " + std::strerror(errno));
        }
    }
    // Removes one "\n" or "\r\n" ending, so a 95-byte file of 93 digits and "\r\n" becomes 93
    // bytes.
    if (!content.empty() && content.back() == '\n') {
        content.pop_back();
        if (!content.empty() && content.back() == '\r') {
            content.pop_back();
        }
    }
    if (content.size() != kKeyDigits ||
        !std::all_of(content.begin(), content.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        refuse("lock name key file " + path + " must hold exactly 93 decimal digits");
    }
    return content;
}

} // namespace

std::string lock_name_key()
{
    static std::mutex mutex;
    static std::map<std::string, KeyOutcome> outcomes;

    // The path is looked up before locking, and each distinct path gets its own cached outcome.
    const std::string path = korvax::paths::lock_name_key_file();
    std::lock_guard<std::mutex> guard(mutex);
    auto it = outcomes.find(path);
    if (it == outcomes.end()) {
        KeyOutcome outcome;
        try {
            outcome.text = read_key_file(path);
            outcome.ok = true;
        } catch (const std::runtime_error& e) {
            outcome.text = e.what();
            KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(outcome.text) << std::endl;
        }
        it = outcomes.emplace(path, std::move(outcome)).first;
    }
    if (!it->second.ok) {
        throw std::runtime_error(it->second.text);
    }
    return it->second.text;
}

namespace sha {

hash_value Hasher<hash_value>::operator()(std::string text) &&
{
    // Throws when the key is refused, so no hash is computed with a fallback key.
    const std::string key = lock_name_key();
    hash_value result{};
    unsigned int length = 0;
    const unsigned char* done = ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), result.data(),
                                       &length);
    // HMAC-SHA-256 must yield exactly 32 bytes, the size of hash_value.
    if (done == nullptr || length != result.size()) {
        throw std::runtime_error("HMAC-SHA-256 computation failed");
    }
    return result;
}

} // namespace sha

std::string to_string(const hash_value& hash)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * hash.size());
    // Walks from the last byte to the first: a hash starting 0x01 and ending 0xab gives text that
    // begins "ab" and ends "01".
    for (auto it = hash.rbegin(); it != hash.rend(); ++it) {
        text.push_back(digits[*it >> 4]);
        text.push_back(digits[*it & 0x0f]);
    }
    return text;
}

} // namespace korvax::hash
