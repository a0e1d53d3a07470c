// Owners of libcurl handles and the transfer options that every request of
// the REST client shares.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace kx_curl {

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    // A failure to clean up is not reported here: ParallelTransfer::cleanup
    // releases the handle and checks the result itself.
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
// A text that libcurl allocated (an escaped value, a part of a URL).
using Text = std::unique_ptr<char, TextDeleter>;

// Appends one line to a header list; throws std::bad_alloc when libcurl
// cannot.
void append_header(HeaderList& list, const std::string& line);

// Texts that must never appear in verbose output or in log lines: the
// Basic credential and the session token. Holds pointers to strings that
// outlive every transfer that uses it; an empty text masks nothing.
class SecretMask {
public:
    SecretMask() = default;
    explicit SecretMask(std::vector<const std::string*> secrets) : secrets_(std::move(secrets)) {}

    // The text with every occurrence of a secret replaced by "XXX".
    std::string apply(const std::string& text) const;

private:
    std::vector<const std::string*> secrets_;
};

// What a transfer needs beyond its URL and callbacks.
struct TransferOptions {
    std::string ca_info;  // CA file; empty leaves libcurl's default bundle
    long timeout = 0;     // whole-transfer time-out in seconds; 0 none
    bool verbose = false; // verbose output, written masked to standard error
    const SecretMask* mask = nullptr;
};

// Sets the options shared by every request: HTTPS only, peer and host
// verification left on, the CA file when one is given, the time-out and,
// when asked for, verbose output through a callback that masks
// credentials, tokens and cookies. libcurl follows no redirect: the session
// header and a log-in's credential would go along to wherever the server
// points, and vCenter does not redirect the requests of this client.
void set_transfer_options(CURL* handle, const TransferOptions& options);

// For an answer with a redirect status (3xx): "the server answered with a
// redirect (HTTP status <status>) to '<location>', which is not followed"
// (without " to ..." when the answer names no location); for any other
// status an empty text. `handle` is the transfer that got the answer.
std::string refused_redirect(CURL* handle, long status);

} // namespace kx_curl
