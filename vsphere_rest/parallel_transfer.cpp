/*
 * Fetches a list of URLs with GET requests through one libcurl multi handle, with at most limit
 * transfers open at once. add_urls_list sizes items, buffers and codes to the URL list and starts
 * the first transfers. process_urls then drives curl_multi_perform, closes each completed transfer
 * through finish_transfer and starts the next URL in its place. Each data_item serves as both the
 * write callback's user data and the handle's private pointer, so write_cb sends bytes to
 * buffers[index] through owner->add_data. Every exit path of process_urls ends in cleanup, either
 * directly or inside add_transfer.
 */
#include "parallel_transfer.h"

#include "rest_common.h"

#include <algorithm>

using kx_rest::log_error;
using kx_rest::log_warning;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kAddUrlsSignature = "bool ParallelTransfer::add_urls_list(const unsigned int&)";
const char* const kAddTransferSignature = "bool ParallelTransfer::add_transfer()";
const char* const kAddDataSignature = "void ParallelTransfer::add_data(const unsigned int&, const string&)";
const char* const kProcessSignature = "bool ParallelTransfer::process_urls()";
const char* const kCleanupSignature = "void ParallelTransfer::cleanup()";

} // namespace

// mask points at this object's own session_id member; copying is deleted, so that pointer cannot
// end up aimed at another object's member.
ParallelTransfer::ParallelTransfer(const std::vector<std::string>& url_list, const std::string token,
                                   const std::string ca_file, const unsigned int& seconds, bool verbose_output)
    : urls(url_list), session_id(token), ca_info(ca_file), timeout(seconds), verbose(verbose_output),
      mask({&session_id})
{}

ParallelTransfer::~ParallelTransfer()
{
    // libcurl holds pointers into items: take every handle off the multi
    // handle before anything is freed.
    cleanup();
}

bool ParallelTransfer::add_urls_list(const unsigned int& limit)
{
    // A second call is refused while a multi handle exists; once cleanup has released it, the
    // object can be filled again.
    if (multi) {
        log_error(kAddUrlsSignature, ": curl multi handle already exists");
        return false;
    }
    if (urls.empty()) {
        log_error(kAddUrlsSignature, ": empty urls list provided, nothing to do");
        return false;
    }
    // Items are sized only here, because libcurl keeps pointers into this vector and any later
    // resize would leave them dangling.
    items.clear();
    items.resize(urls.size());
    // Buffers and codes start empty and zero for each run, so a URL that never gets an answer
    // keeps status 0.
    buffers.assign(urls.size(), std::string());
    codes.assign(urls.size(), 0);

    multi.reset(curl_multi_init());
    if (!multi) {
        log_error(kAddUrlsSignature, ": curl_multi_init() return NULL");
        return false;
    }
    // A limit of 0 becomes 1. With a limit of 4 and 10 URLs, the loop below starts URLs 0 to 3 and
    // leaves next at 4.
    const unsigned int effective = std::max(limit, 1u);
    const CURLMcode mc = curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(effective));
    if (mc != CURLM_OK) {
        log_error(kAddUrlsSignature, std::string(": curl_multi_setopt() failed: ") + curl_multi_strerror(mc));
        cleanup();
        return false;
    }
    // The loop counter is the member next, so afterwards it names the first URL not yet started.
    for (next = 0; next < effective && next < urls.size(); ++next) {
        if (!add_transfer()) {
            log_error(kAddUrlsSignature, ": Unable to add new transfer item");
            // add_transfer has already cleaned up on failure.
            return false;
        }
    }
    return true;
}

bool ParallelTransfer::add_transfer()
{
    kx_curl::EasyHandle handle(curl_easy_init());
    if (!handle) {
        log_error(kAddTransferSignature, ": curl_easy_init() return NULL");
        cleanup();
        return false;
    }
    // add_transfer fills the item at next but does not advance it; its callers do.
    data_item& item = items[next];
    kx_curl::HeaderList headers;
    // The header list must outlive the transfer, so it is moved into the item below.
    kx_curl::append_header(headers, "vmware-api-session-id: " + session_id);

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    kx_curl::TransferOptions options;
    options.ca_info = ca_info;
    options.timeout = static_cast<long>(timeout);
    options.verbose = verbose;
    options.mask = &mask;
    kx_curl::set_transfer_options(h, options);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ParallelTransfer::write_cb);
    curl_easy_setopt(h, CURLOPT_URL, urls[next].c_str());
    // The same item pointer serves write_cb and, through CURLINFO_PRIVATE, process_urls, which is
    // how both find their way back to the URL's index.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &item);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &item);

    // owner and index are set before the handle joins the multi handle, and so before any write
    // callback can run.
    item.owner = this;
    item.index = next;
    item.handle = std::move(handle);
    item.headers = std::move(headers);

    const CURLMcode mc = curl_multi_add_handle(multi.get(), h);
    if (mc != CURLM_OK) {
        log_error(kAddTransferSignature, std::string(": curl_multi_add_handle() failed: ") + curl_multi_strerror(mc));
        // Dropping the handle before cleanup keeps cleanup from trying to remove a handle that was
        // never added.
        item.handle.reset();
        item.headers.reset();
        cleanup();
        return false;
    }
    // running counts transfers on the multi handle; finish_transfer lowers it, and process_urls
    // stops when it reaches zero.
    ++running;
    return true;
}

size_t ParallelTransfer::write_cb(char* data, size_t size, size_t count, void* item)
{
    // Returning 0 where libcurl expects size * count makes libcurl report a write error and fail
    // the transfer.
    if (data == nullptr) {
        return 0;
    }
    const auto* transfer = static_cast<const data_item*>(item);
    transfer->owner->add_data(transfer->index, std::string(data, size * count));
    return size * count;
}

void ParallelTransfer::add_data(const unsigned int& pos, const std::string& text)
{
    // Indexes come from add_urls_list and are below urls.size(), which equals buffers.size(); any
    // other index only logs and drops the bytes.
    if (pos < buffers.size()) {
        buffers[pos].append(text);
        return;
    }
    log_warning(kAddDataSignature,
                ": pos:" + std::to_string(pos) + " is greater than data size: " + std::to_string(buffers.size()));
}

CURLcode ParallelTransfer::finish_transfer(CURLMsg* message, data_item*& item, std::string& refused)
{
    // The message does not survive the removal of its handle: read it first.
    CURL* h = message->easy_handle;
    const CURLcode result = message->data.result;
    long status = 0;
    // status stays 0 when no response code is available.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    codes[item->index] = status;
    refused = kx_curl::refused_redirect(h, status);

    // A failed removal is only logged; the handle and headers are freed anyway.
    const CURLMcode mc = curl_multi_remove_handle(multi.get(), h);
    if (mc != CURLM_OK) {
        log_warning(kProcessSignature, std::string(": curl_multi_remove_handle() failed: ") + curl_multi_strerror(mc));
    }
    item->handle.reset();
    item->headers.reset();
    --running;
    return result;
}

bool ParallelTransfer::process_urls()
{
    for (;;) {
        int still_running = 0;
        // The loop's end is decided by this object's own running count, not by still_running.
        const CURLMcode pc = curl_multi_perform(multi.get(), &still_running);
        if (pc != CURLM_OK) {
            log_error(kProcessSignature, std::string(": curl_multi_perform() failed: ") + curl_multi_strerror(pc));
            cleanup();
            return false;
        }
        int left = 0;
        // Drains every queued message before waiting again.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) {
                log_error(kProcessSignature,
                          std::string(": curl_multi_info_read: ") + curl_easy_strerror(message->data.result));
                cleanup();
                return false;
            }
            void* pointer = nullptr;
            // The private pointer set in add_transfer leads back to the item and so to its URL
            // index.
            const CURLcode gc = curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &pointer);
            if (gc != CURLE_OK || pointer == nullptr) {
                log_error(kProcessSignature, std::string(": curl_easy_getinfo: ") + curl_easy_strerror(gc));
                cleanup();
                return false;
            }
            auto* item = static_cast<data_item*>(pointer);
            std::string refused;
            const CURLcode result = finish_transfer(message, item, refused);
            // The first failed or redirected transfer ends the whole run; cleanup leaves buffers
            // and codes alone, so answers already received stay readable.
            if (result != CURLE_OK || !refused.empty()) {
                log_error(kProcessSignature, ":unable to transfer url: " + urls[item->index] + ", error:" +
                                                 (result != CURLE_OK ? curl_easy_strerror(result) : refused));
                cleanup();
                return false;
            }
            // A finished transfer's slot goes to the next URL. With a limit of 2 and 3 URLs, URLs
            // 0 and 1 start; when 0 finishes, URL 2 starts and next becomes 3; later completions
            // start nothing.
            if (next < urls.size()) {
                if (!add_transfer()) {
                    log_error(kProcessSignature, ": Unable to add new transfer item");
                    return false;
                }
                ++next;
            }
        }
        if (running > 0) {
            // Waits up to 1000 ms for activity, and only while transfers remain, so the last
            // completion does not cause an extra wait.
            const CURLMcode wc = curl_multi_wait(multi.get(), nullptr, 0, 1000, nullptr);
            if (wc != CURLM_OK) {
                log_error(kProcessSignature, std::string(": curl_multi_wait() failed: ") + curl_multi_strerror(wc));
                cleanup();
                return false;
            }
        }
        // Each completion starts a new transfer while URLs remain, so a count of zero means every
        // URL has finished.
        if (running <= 0) {
            cleanup();
            return true;
        }
    }
}

const std::vector<std::string>& ParallelTransfer::data() const
{
    return buffers;
}

const std::vector<long>& ParallelTransfer::http_codes() const
{
    return codes;
}

void ParallelTransfer::cleanup()
{
    if (multi) {
        for (data_item& item : items) {
            // Only unfinished transfers still hold a handle, since finish_transfer resets the
            // handles of finished ones.
            if (item.handle) {
                const CURLMcode mc = curl_multi_remove_handle(multi.get(), item.handle.get());
                if (mc != CURLM_OK) {
                    log_warning(kCleanupSignature,
                                std::string(": curl_multi_remove_handle: ") + curl_multi_strerror(mc));
                }
                item.handle.reset();
                item.headers.reset();
            }
        }
        // release hands the pointer to curl_multi_cleanup, so that MultiHandle does not free it a
        // second time.
        const CURLMcode mc = curl_multi_cleanup(multi.release());
        if (mc != CURLM_OK) {
            log_warning(kCleanupSignature, std::string(": curl_multi_cleanup: ") + curl_multi_strerror(mc));
        }
    }
    // A second call finds no multi handle and only resets items and counters; buffers and codes
    // are kept for data() and http_codes().
    items.clear();
    next = 0;
    running = 0;
}
