// curlAPI: the session with vCenter Server, single requests, the version
// query, escaping and the plain file download.
#include "curlapi.h"

#include "json_text.h"
#include "kx_quoting.h"
#include "rest_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <unistd.h>

using kx_rest::guarded;
using kx_rest::log_error;
using kx_rest::log_info;
using kx_rest::log_warning;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kLoginSignature = "int curlAPI::login()";
const char* const kLogoutSignature = "int curlAPI::logout()";
const char* const kRequestSignature =
    "int curlAPI::process_curl_api_request(const string&, const RequestType&, std::string&, const string&)";
const char* const kVersionSignature = "int curlAPI::version(std::string&, std::string&)";
const char* const kDownloadSignature = "int curlAPI::download_file(const string&, const string&)";

struct FileCloser {
    void operator()(FILE* file) const noexcept { std::fclose(file); }
};

// Redirects that a download follows at the most.
constexpr int kMaxDownloadRedirects = 10;

// The slowest average rate at which a download may arrive: 16 KiB a second
// (128 kbit/s), and the longest time its transfer may take whatever the
// limit of its size.
constexpr std::uint64_t kSlowestDownloadRate = 16 * 1024;
constexpr std::uint64_t kLongestDownloadTransfer = 24 * 60 * 60;

// The time that a whole download, redirects included, may take: one
// request's time-out to connect and get the answer going, and the time that
// the largest answer it accepts takes at the slowest rate. libcurl's
// low-speed limit (a byte a second) alone lets a server that sends a byte
// now and then hold the module for weeks. For the certificate bundle (a
// few kilobytes, at most max_download_bytes) with the default time-out of
// 5 seconds this is 261 seconds: enough for an honest slow link, an end for
// one that never finishes.
std::chrono::seconds download_time_limit(int timeout, std::uint64_t max_bytes)
{
    const std::uint64_t transfer = max_bytes / kSlowestDownloadRate + (max_bytes % kSlowestDownloadRate != 0);
    return std::chrono::seconds(std::max(timeout, 0)) +
           std::chrono::seconds(std::min(transfer, kLongestDownloadTransfer));
}

// Where a download writes: the file, and how much of the current answer it
// took, up to a limit; and the time by which the whole download must end.
struct DownloadSink {
    FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool too_large = false;
    std::chrono::steady_clock::time_point deadline;
    bool too_slow = false;
};

// Refuses (returns 0, which ends the transfer) what would take the answer
// past the limit; writes the rest with write_data_to_file.
size_t write_within_limit(void* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<DownloadSink*>(user);
    const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
    if (bytes > sink->limit - sink->written) {
        sink->too_large = true;
        return 0;
    }
    const size_t taken = write_data_to_file(data, size, count, sink->file);
    sink->written += static_cast<std::uint64_t>(taken) * size;
    return taken;
}

// libcurl's progress callback of a download: ends the transfer (a non-zero
// result) once the download's time is up. libcurl calls it many times a
// second while data arrives and about once a second while none does.
int stop_when_time_is_up(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* sink = static_cast<DownloadSink*>(user);
    if (std::chrono::steady_clock::now() < sink->deadline) {
        return 0;
    }
    sink->too_slow = true;
    return 1;
}

// The options of a download on a fresh handle `h`: the answer into the
// sink, HTTPS only, peer verification on with the CA file when one is
// given, and the limits of its time.
void set_download_options(CURL* h, DownloadSink& sink, const std::string& ca_info, int timeout)
{
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_within_limit);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    kx_curl::TransferOptions options;
    options.ca_info = ca_info;
    kx_curl::set_transfer_options(h, options);
    // The bundle may take longer than one request's time-out: the whole
    // download has a limit of its own (download_time_limit). A server that
    // connects and then sends nothing for one time-out is given up on
    // sooner.
    if (timeout > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout));
    }
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_when_time_is_up);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// Closes a downloaded file; a failure is logged and returns 1.
int close_downloaded_file(FILE* out, const std::string& file)
{
    if (std::fclose(out) != 0) {
        const int error = errno;
        log_error(kDownloadSignature, ": Unable to close file: " + korvax_common::single_quoted(file) +
                                          " , error: " + std::strerror(error));
        return 1;
    }
    return 0;
}

// "scheme://host:port" of a URL in lower case, with the scheme's default
// port when the URL names none; empty when the URL does not parse.
std::string origin_of(const std::string& url)
{
    const kx_curl::UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::string();
    }
    std::string origin;
    const std::pair<CURLUPart, unsigned int> parts[] = {
        {CURLUPART_SCHEME, 0}, {CURLUPART_HOST, 0}, {CURLUPART_PORT, CURLU_DEFAULT_PORT}};
    for (const auto& [part, flags] : parts) {
        char* got = nullptr;
        const CURLUcode rc = curl_url_get(parsed.get(), part, &got, flags);
        const kx_curl::Text text(got);
        if (rc != CURLUE_OK || !text) {
            return std::string();
        }
        origin += (origin.empty() ? "" : part == CURLUPART_HOST ? "://" : ":") + std::string(text.get());
    }
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

// Downloads `url` into the sink's file on `h` within `time_limit`. A
// redirect is followed only to the same scheme, host and port, so that a
// server trusted for the download cannot hand it to another one; the file
// is emptied before each further answer. Whatever answer ends the chain is
// the file's content. Returns an empty text, or the error to report.
std::string download_following_same_origin(CURL* h, DownloadSink& sink, const std::string& url,
                                           std::chrono::seconds time_limit)
{
    sink.deadline = std::chrono::steady_clock::now() + time_limit;
    FILE* out = sink.file;
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        const CURLcode rc = curl_easy_perform(h);
        if (sink.too_large) {
            return "the answer is larger than " + std::to_string(sink.limit) + " bytes";
        }
        if (sink.too_slow) {
            return "the download did not end within " + std::to_string(time_limit.count()) + " seconds";
        }
        if (rc != CURLE_OK) {
            return curl_easy_strerror(rc);
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (status < 300 || status > 399 || location == nullptr) {
            return std::string();
        }
        const std::string next(location);
        const std::string origin = origin_of(current);
        if (origin.empty() || origin != origin_of(next)) {
            return kx_curl::refused_redirect(h, status);
        }
        if (redirects == kMaxDownloadRedirects) {
            return curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
        }
        if (std::fflush(out) != 0 || ::ftruncate(::fileno(out), 0) != 0) {
            return std::strerror(errno);
        }
        std::rewind(out);
        sink.written = 0;
        current = next;
    }
}

// The header lines of a request: `first` (the credential or the session),
// then what the client accepts and sends.
kx_curl::HeaderList request_headers(const std::string& first, const char* content_type)
{
    kx_curl::HeaderList headers;
    kx_curl::append_header(headers, first);
    kx_curl::append_header(headers, "Accept: application/json");
    kx_curl::append_header(headers, std::string("Content-Type: ") + content_type);
    kx_curl::append_header(headers, "charset: utf-8");
    return headers;
}

// A plain GET; a POST of `body`; a DELETE with an empty body.
void set_method(CURL* h, RequestType type, const std::string& body)
{
    switch (type) {
    case RequestType::GET:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        break;
    case RequestType::POST:
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        break;
    case RequestType::DELETE:
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
        break;
    }
}

} // namespace

curlAPI::curlAPI(conf client_settings)
    : handle(curl_easy_init()), settings(std::move(client_settings)), mask({&settings.login, &session_id})
{}

curlAPI::~curlAPI()
{
    logout();
}

void curlAPI::renew_handle()
{
    handle.reset();
    handle.reset(curl_easy_init());
    if (!handle) {
        throw std::runtime_error("curl_easy_init() failed");
    }
}

void curlAPI::start_request(const std::string& url, const kx_curl::HeaderList& headers)
{
    renew_handle();
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    kx_curl::set_transfer_options(h, transfer_options());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curlAPI::write_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

kx_curl::TransferOptions curlAPI::transfer_options() const
{
    kx_curl::TransferOptions options;
    options.ca_info = settings.ca_info;
    options.timeout = settings.timeout;
    options.verbose = settings.curl_verbose;
    options.mask = &mask;
    return options;
}

void curlAPI::perform()
{
    response.str(std::string());
    response.clear();
    http_code = 0;
    const CURLcode rc = curl_easy_perform(handle.get());
    if (rc != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(rc));
    }
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &http_code);
    const std::string refused = kx_curl::refused_redirect(handle.get(), http_code);
    if (!refused.empty()) {
        throw std::runtime_error(refused);
    }
}

int curlAPI::login()
{
    refused_login = false;
    return guarded(kLoginSignature, [&]() {
        send_login();
        const std::string body = response.str();
        // The server rejected the credential; cleared when the answer is a
        // token all the same.
        refused_login = http_code == 401 || http_code == 403;
        if (settings.curl_verbose) {
            log_login_answer(body);
        }
        return take_session_token(body);
    });
}

void curlAPI::send_login()
{
    const std::string authorization = "Authorization: Basic " + settings.login;
    const std::string url = settings.vcenter + "/api/session";
    // A fresh handle: nothing of the previous request (its method, its body)
    // carries over into the log-in.
    const kx_curl::HeaderList headers = request_headers(authorization, "application/xml");
    start_request(url, headers);
    // The credential travels in the Authorization header only: the body of
    // the log-in is empty. The verbose line below still shows the masked
    // header line in place of the body, as it always has.
    set_method(handle.get(), RequestType::POST, std::string());
    if (settings.curl_verbose) {
        log_info(kLoginSignature, ": URL: " + mask.apply(url));
        log_info(kLoginSignature, ": POST BODY: '" + mask.apply(authorization) + "'");
    }
    perform();
}

void curlAPI::log_login_answer(const std::string& body) const
{
    // The answer is the token itself: show it masked.
    boost::system::error_code ec;
    const boost::json::value probe = boost::json::parse(body, ec);
    std::string shown = mask.apply(body);
    if (!ec && probe.is_string()) {
        const std::string token(probe.as_string().c_str(), probe.as_string().size());
        shown = kx_curl::SecretMask({&token}).apply(shown);
    }
    log_info(kLoginSignature, ": HTTP Code: " + std::to_string(http_code) + ", Server response: '" + shown + "'");
}

int curlAPI::take_session_token(const std::string& body)
{
    const boost::json::value value = boost::json::parse(body);
    if (!value.is_string()) {
        log_error(kLoginSignature, ": json value is not an string");
        KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(mask.apply(body)) << std::endl;
        log_error(kLoginSignature, ": vCenter Server refused the log-in: HTTP status " + std::to_string(http_code));
        return 1;
    }
    refused_login = false;
    session_id.assign(value.as_string().c_str(), value.as_string().size());
    return 0;
}

int curlAPI::process_curl_api_request(const std::string& url, const RequestType& type, std::string& answer,
                                      const std::string& body)
{
    if (session_id.empty()) {
        // A failed log-in is logged by login(); the request then goes out
        // without a token and the server's refusal reaches the caller.
        login();
    }
    const kx_curl::HeaderList headers = request_headers("vmware-api-session-id: " + session_id, "application/json");
    start_request(url, headers);
    set_method(handle.get(), type, body);
    if (settings.curl_verbose) {
        log_info(kRequestSignature, ": URL: " + mask.apply(url));
        if (type == RequestType::POST) {
            log_info(kRequestSignature, ": POST BODY: '" + mask.apply(body) + "'");
        }
    }
    perform();
    answer = response.str();
    if (settings.curl_verbose) {
        log_info(kRequestSignature,
                 ": HTTP Code: " + std::to_string(http_code) + ", Server response: '" + mask.apply(answer) + "'");
    }
    return 0;
}

int curlAPI::request_expecting(const char* signature, RequestType type, const std::string& path, long expected,
                               std::string& answer, const std::string& body, const Refusal& refusal)
{
    if (process_curl_api_request(settings.vcenter + path, type, answer, body) != 0) {
        return 1;
    }
    if (http_code == expected) {
        return 0;
    }
    const bool handled = refusal.handled != nullptr && refusal.handled(http_code, answer);
    const KxLogLvl::Level level = handled ? KxLogLvl::Info : KxLogLvl::Error;
    const std::string shown = refusal.text + mask.apply(answer);
    if (refusal.posted == nullptr) {
        kx_rest::log_at(level, signature, shown);
    } else {
        kx_rest::log_at(level, signature, ": the following POST request failed: " + *refusal.posted);
        kx_rest::log_at(level, "", shown);
    }
    return 1;
}

int curlAPI::logout()
{
    if (session_id.empty()) {
        return 0;
    }
    return guarded(kLogoutSignature, [&]() {
        static const Refusal refusal = {": can't logout, response from vSphere: ", nullptr, nullptr};
        std::string body;
        if (request_expecting(kLogoutSignature, RequestType::DELETE, "/api/session", 204, body, "", refusal) != 0) {
            return 1;
        }
        session_id.clear();
        return 0;
    });
}

int curlAPI::version(std::string& product_name, std::string& product_version)
{
    product_name.clear();
    product_version.clear();
    return guarded(kVersionSignature, [&]() {
        std::string body;
        if (process_curl_api_request(settings.vcenter + "/api/appliance/system/version", RequestType::GET, body, "") !=
            0) {
            return 1;
        }
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_object()) {
            log_error(kVersionSignature, ": json value is not an object");
            return 1;
        }
        const boost::json::object& object = value.get_object();
        if (object.empty()) {
            log_error(kVersionSignature, "\": json object value is empty");
            return 1;
        }
        for (const auto& member : object) {
            if (member.key() == "product") {
                product_name = json_text_form(member.value());
            } else if (member.key() == "version") {
                product_version = json_text_form(member.value());
            }
        }
        if (product_name.empty()) {
            log_error(kVersionSignature, ": got empty product_name");
            return 1;
        }
        if (product_version.empty()) {
            log_error(kVersionSignature, ": got empty product version");
            return 1;
        }
        return 0;
    });
}

std::string curlAPI::get_session_id() const
{
    return session_id;
}

long curlAPI::GetHttpCode()
{
    return http_code;
}

std::string curlAPI::escape(const std::string& text) const
{
    if (!handle || text.empty()) {
        return std::string();
    }
    const kx_curl::Text escaped(curl_easy_escape(handle.get(), text.data(), static_cast<int>(text.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

int curlAPI::download_file(const std::string& url, const std::string& file, std::uint64_t max_bytes)
{
    if (url.empty()) {
        log_error(kDownloadSignature, ": Specified empty URL");
        return 1;
    }
    if (file.empty()) {
        log_error(kDownloadSignature, ": Specified empty output filename");
        return 1;
    }
    return guarded(kDownloadSignature, [&]() {
        std::unique_ptr<FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
        if (!out) {
            const int error = errno;
            log_error(kDownloadSignature,
                      ": Unable to open file: " + korvax_common::single_quoted(file) +
                          ", for writing, error: " + korvax_common::single_quoted(std::strerror(error)));
            return 1;
        }
        renew_handle();
        DownloadSink sink;
        sink.file = out.get();
        sink.limit = max_bytes;
        set_download_options(handle.get(), sink, settings.ca_info, settings.timeout);
        if (settings.ca_info.empty()) {
            log_warning(kDownloadSignature, ": no CA file is configured, the certificate of the server is not verified "
                                            "and the server is trusted on first use: " +
                                                korvax_common::single_quoted(url));
            curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYPEER, 0L);
        }
        const std::string failure =
            download_following_same_origin(handle.get(), sink, url, download_time_limit(settings.timeout, max_bytes));
        if (!failure.empty()) {
            log_error(kDownloadSignature,
                      ": Unable to download file: " + korvax_common::single_quoted(url) + " , error: " + failure);
            return 1;
        }
        return close_downloaded_file(out.release(), file);
    });
}

size_t curlAPI::write_data(void* data, size_t size, size_t count, void* user)
{
    return static_cast<curlAPI*>(user)->Write(data, size, count);
}

size_t curlAPI::Write(void* data, size_t size, size_t count)
{
    const size_t bytes = size * count;
    response.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    return bytes;
}

size_t write_data_to_file(void* data, size_t size, size_t count, FILE* file)
{
    return std::fwrite(data, size, count, file);
}
