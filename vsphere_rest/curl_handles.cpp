#include "curl_handles.h"

#include "kx_quoting.h"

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
    static const char* const names[] = {
        "authorization:", "proxy-authorization:", "vmware-api-session-id:", "cookie:", "set-cookie:"};
    for (const char* name : names) {
        if (boost::algorithm::istarts_with(line, name)) {
            return true;
        }
    }
    return false;
}

// Writes each line of a block of verbose output with its prefix, the
// control characters of the line shown escaped (headers and libcurl's texts
// repeat what the server sent, which must not make lines of its own). In a
// header block the values of secret headers are replaced by "XXX"; every
// other line has the secret texts of the mask replaced.
void write_verbose_block(const std::string& block, const char* prefix, bool headers, const SecretMask* mask)
{
    std::string::size_type start = 0;
    while (start < block.size()) {
        const std::string::size_type end = block.find('\n', start);
        std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? block.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (headers && is_secret_header(line)) {
            line = line.substr(0, line.find(':') + 1) + " XXX";
        } else if (mask != nullptr) {
            line = mask->apply(line);
        }
        const std::string shown = prefix + korvax::escaped_for_log(line) + "\n";
        std::fputs(shown.c_str(), stderr);
    }
}

int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    const auto* mask = static_cast<const SecretMask*>(user);
    try {
        const std::string text(data, size);
        switch (type) {
        case CURLINFO_TEXT:
            write_verbose_block(text, "* ", false, mask);
            break;
        case CURLINFO_HEADER_OUT:
            write_verbose_block(text, "> ", true, mask);
            break;
        case CURLINFO_HEADER_IN:
            write_verbose_block(text, "< ", true, mask);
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
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options.ca_info.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_info.c_str());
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

std::string refused_redirect(CURL* handle, long status)
{
    if (status < 300 || status > 399) {
        return std::string();
    }
    std::string text = "the server answered with a redirect (HTTP status " + std::to_string(status) + ")";
    char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        text += " to '" + std::string(location) + "'";
    }
    return text + ", which is not followed";
}

} // namespace kx_curl
