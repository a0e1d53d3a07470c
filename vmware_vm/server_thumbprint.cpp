/*
 * Gets the SHA-1 thumbprint of the certificate a TLS server presents. get_server_thumbprint builds
 * a client context that verifies the server or takes any server, resolves the host and connects to
 * each of its addresses in turn under a time limit, then runs the handshake on the non-blocking
 * socket against a single deadline. It digests the peer certificate and formats the bytes as
 * colon-separated hexadecimal. Every OpenSSL object, the resolver list and the socket are held by
 * owners that release them on each return path.
 */
#include "server_thumbprint.h"

#include "kx_unique_fd.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using kx_utils_common::UniqueFd;

// Deleters that let unique_ptr free the OpenSSL objects and the getaddrinfo list on every path out
// of a function.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct X509Free {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct AddrinfoFree {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

bool is_address(const std::string& host)
{
    // Sized for an IPv6 address, which is larger than an IPv4 one, so either parse fits.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The text of the last OpenSSL error, or `fallback`.
std::string openssl_error(const char* fallback)
{
    // ERR_get_error takes the earliest error queued in this thread; get_server_thumbprint clears
    // the queue first, so the text belongs to this call.
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return fallback;
    }
    // ERR_error_string_n cuts a longer text to fit the 256 bytes, terminator included.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One connection attempt with a time limit; an invalid descriptor on failure.
UniqueFd connect_with_timeout(const addrinfo& address, int timeout_seconds, std::string& error)
{
    // SOCK_NONBLOCK makes connect return EINPROGRESS at once, so poll can bound the wait;
    // SOCK_CLOEXEC keeps the descriptor out of started programs.
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return UniqueFd();
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            return UniqueFd();
        }
        // The socket becomes writable when the connect ends, whether it succeeded or failed;
        // SO_ERROR then tells which.
        pollfd p{fd.get(), POLLOUT, 0};
        int ready = 0;
        do {
            // A signal interrupting poll starts the wait again with the full timeout.
            ready = ::poll(&p, 1, timeout_seconds * 1000);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            error = ready == 0 ? "connection timed out" : std::strerror(errno);
            return UniqueFd();
        }
        // SO_ERROR holds the outcome of the pending connect: 0 on success, otherwise an errno
        // value such as ECONNREFUSED.
        int so_error = 0;
        socklen_t length = sizeof so_error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length);
        if (so_error != 0) {
            error = std::strerror(so_error);
            return UniqueFd();
        }
    }
    // The socket stays non-blocking: the handshake waits for it with a
    // deadline of its own.
    return fd;
}

UniqueFd connect_to(const std::string& host, unsigned port, int timeout_seconds, std::string& error)
{
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses; the port goes to the resolver as decimal
    // text, 443 as "443".
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = std::string("cannot resolve the host: ") + gai_strerror(rc);
        return UniqueFd();
    }
    const std::unique_ptr<addrinfo, AddrinfoFree> list(found);
    // Addresses are tried in resolver order and the first that connects wins. The limit applies to
    // each one, so two addresses with 5 seconds may take up to 10.
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        UniqueFd fd = connect_with_timeout(*a, timeout_seconds, error);
        if (fd.valid()) {
            return fd;
        }
    }
    // `error` still holds the reason of the last address tried.
    error = "cannot connect: " + error;
    return UniqueFd();
}

// Each byte becomes two upper-case hex digits, with a colon between pairs: bytes 0xAB and 0x0C
// give "AB:0C". A 20-byte SHA-1 digest gives 59 characters.
std::string colon_hex(const unsigned char* data, unsigned length)
{
    std::string text;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        if (i != 0) {
            text += ':';
        }
        text += pair;
    }
    return text;
}

// Runs SSL_connect on the non-blocking socket of `ssl` until it ends or
// `timeout_seconds` have passed, however the server paces its bytes. The
// result of the last SSL_connect; 0 with `timed_out` set when time is up.
int connect_within(SSL* ssl, int fd, int timeout_seconds, bool& timed_out)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so the whole handshake is bounded however many round trips it
    // needs.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    timed_out = false;
    for (;;) {
        const int result = SSL_connect(ssl);
        // SSL_get_error only has meaning for a result other than 1.
        const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
        // Success or a real failure ends the loop; only a wish to read or write leads to another
        // wait.
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            return result;
        }
        // Waits in the direction OpenSSL asked for: readable for WANT_READ, writable for
        // WANT_WRITE.
        pollfd p{fd, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready = 0;
        do {
            // The time left is computed again before each wait: with 5 seconds and 3.2 already
            // spent, poll waits 1800 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                return 0;
            }
            ready = ::poll(&p, 1, static_cast<int>(left.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            timed_out = true;
            return 0;
        }
        if (ready < 0) {
            return result;
        }
    }
}

// The TLS session on `fd`, verified against `ca_file` when one is given.
std::unique_ptr<SSL, SslFree> handshake(SSL_CTX* ctx, int fd, const std::string& host, const std::string& ca_file,
                                        int timeout_seconds, std::string& error)
{
    // The session reads and writes `fd`, while the descriptor stays owned by the caller's
    // UniqueFd.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        error = openssl_error("cannot create the TLS session");
        return nullptr;
    }
    const bool address = is_address(host);
    if (!address) {
        // Server Name Indication carries host names only; a literal address is not sent.
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    }
    if (!ca_file.empty()) {
        // With a CA file, the certificate must also match `host`, as an IP address for a literal
        // and as a DNS name otherwise; the check happens during the handshake.
        const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                                  : SSL_set1_host(ssl.get(), host.c_str());
        if (named != 1) {
            error = openssl_error("cannot set the expected server name");
            return nullptr;
        }
    }
    bool timed_out = false;
    if (connect_within(ssl.get(), fd, timeout_seconds, timed_out) != 1) {
        if (timed_out) {
            error = "the TLS handshake did not end within " + std::to_string(timeout_seconds) + " seconds";
            return nullptr;
        }
        // The verify result is read only with a CA file, to report an untrusted certificate apart
        // from other handshake failures.
        const long verify = SSL_get_verify_result(ssl.get());
        if (!ca_file.empty() && verify != X509_V_OK) {
            error =
                std::string("the certificate of the server is not trusted: ") + X509_verify_cert_error_string(verify);
        } else {
            error = openssl_error("the TLS handshake failed");
        }
        return nullptr;
    }
    return ssl;
}

// A TLS client context that verifies the server against `ca_file`, or one
// that takes any server when no CA file is given.
std::unique_ptr<SSL_CTX, SslCtxFree> client_context(const std::string& ca_file, std::string& error)
{
    // TLS_client_method lets the client and server agree on the highest version both support.
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        error = openssl_error("cannot create the TLS context");
        return nullptr;
    }
    if (ca_file.empty()) {
        // Without a CA file verification is off, and the thumbprint is that of whatever
        // certificate is presented.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
        error = "cannot load the CA file " + ca_file + ": " + openssl_error("unknown error");
        return nullptr;
    }
    // SSL_VERIFY_PEER makes the handshake fail when the chain does not verify against the CA file.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

} // namespace

bool get_server_thumbprint(const std::string& host, unsigned port, const std::string& ca_file, int timeout_seconds,
                           std::string& thumbprint, std::string& error)
{
    // An empty queue makes openssl_error report only failures from this call.
    ERR_clear_error();
    // A zero or negative timeout becomes 5 seconds.
    if (timeout_seconds <= 0) {
        timeout_seconds = 5;
    }
    // The context, socket and session are made in that order and destroyed in reverse: the session
    // is freed before the socket closes, and the context last.
    const std::unique_ptr<SSL_CTX, SslCtxFree> ctx = client_context(ca_file, error);
    if (!ctx) {
        return false;
    }
    const UniqueFd fd = connect_to(host, port, timeout_seconds, error);
    if (!fd.valid()) {
        return false;
    }
    const std::unique_ptr<SSL, SslFree> ssl = handshake(ctx.get(), fd.get(), host, ca_file, timeout_seconds, error);
    if (!ssl) {
        return false;
    }
    // SSL_get1_peer_certificate takes a reference of its own, which X509Free releases.
    const std::unique_ptr<X509, X509Free> certificate(SSL_get1_peer_certificate(ssl.get()));
    if (!certificate) {
        error = "the server presented no certificate";
        return false;
    }
    // EVP_MAX_MD_SIZE fits any digest; SHA-1 sets `length` to 20.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha1(), digest, &length) != 1) {
        error = openssl_error("cannot compute the SHA-1 digest of the certificate");
        return false;
    }
    // Sends the close notification; the thumbprint does not depend on its result.
    SSL_shutdown(ssl.get());
    thumbprint = colon_hex(digest, length);
    return true;
}
