#include "curl_handles.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cstdio>
#include <new>

namespace kx_curl {

void append_header(HeaderList& list, const std::string& line)
{
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) {
        throw std::bad_alloc();
    }
    list.release();
    list.reset(appended);
}

std::string SecretMask::apply(const std::string& text) const
{
    std::string result = text;
    for (const std::string* secret : secrets_) {
        if (secret == nullptr || secret->empty()) {
            continue;
        }
        for (std::string::size_type pos = result.find(*secret); pos != std::string::npos;
             pos = result.find(*secret, pos + 3)) {
            result.replace(pos, secret->size(), "XXX");
        }
    }
    return result;
}

namespace {

// Header lines whose value is a credential, a token or a cookie.
bool is_secret_header(const std::string& line)
{
    static const char* const names[] = {"authorization:", "proxy-authorization:", "vmware-api-session-id:",
                                        "cookie:", "set-cookie:"};
    for (const char* name : names) {
        if (boost::algorithm::istarts_with(line, name)) {
            return true;
        }
    }
    return false;
}

// Writes each line of a header block with its prefix; values of secret
// headers are replaced by "XXX".
void write_header_block(const std::string& block, const char* prefix, const SecretMask* mask)
{
    std::string::size_type start = 0;
    while (start < block.size()) {
        std::string::size_type end = block.find('\n', start);
        const std::string::size_type next = end == std::string::npos ? block.size() : end + 1;
        std::string line = block.substr(start, next - start);
        start = next;
        if (is_secret_header(line)) {
            const auto colon = line.find(':');
            const bool crlf = boost::algorithm::ends_with(line, "\r\n");
            line = line.substr(0, colon + 1) + " XXX" + (crlf ? "\r\n" : "\n");
        } else if (mask != nullptr) {
            line = mask->apply(line);
        }
        std::fputs(prefix, stderr);
        std::fputs(line.c_str(), stderr);
    }
}

int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    const auto* mask = static_cast<const SecretMask*>(user);
    try {
        const std::string text(data, size);
        switch (type) {
        case CURLINFO_TEXT:
            std::fputs("* ", stderr);
            std::fputs(mask != nullptr ? mask->apply(text).c_str() : text.c_str(), stderr);
            break;
        case CURLINFO_HEADER_OUT:
            write_header_block(text, "> ", mask);
            break;
        case CURLINFO_HEADER_IN:
            write_header_block(text, "< ", mask);
            break;
        default:
            // Bodies and TLS records are not shown: a log-in answer carries
            // the session token.
            break;
        }
    } catch (const std::bad_alloc&) {
        // Verbose output is best effort; the transfer goes on.
        std::fputs("* (verbose output dropped: out of memory)\n", stderr);
    }
    return 0;
}

} // namespace

void set_transfer_options(CURL* handle, const TransferOptions& options)
{
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (!options.ca_info.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_info.c_str());
    }
    if (options.follow_redirects) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    }
    if (options.timeout > 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, options.timeout);
    }
    if (options.verbose) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, debug_callback);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, const_cast<SecretMask*>(options.mask));
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    }
}

} // namespace kx_curl
