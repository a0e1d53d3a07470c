// GET requests to a list of URLs, several at a time, through one libcurl
// multi handle on the caller's thread.
//
// Use: construct with the URLs and the session, add_urls_list(limit) and,
// whatever it returned, process_urls(); on success read data() (and
// http_codes()). At most `limit` transfers run at once; the answers keep
// the order of the URL list whatever the order of completion. The first
// failed transfer ends the whole run. The HTTP status is not judged here:
// an error answer is stored like any other body, with its status. A
// redirect is not followed (the session header would go along): it is a
// failed transfer.
#pragma once

#include "curl_handles.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

class ParallelTransfer {
public:
    // The private data of one transfer, handed to libcurl as the write
    // callback's user data and as the handle's private pointer. Items live
    // in a vector that is sized before the first transfer starts and never
    // resized while transfers run.
    struct data_item {
        ParallelTransfer* owner = nullptr;
        unsigned int index = 0;
        kx_curl::EasyHandle handle;  // none once the transfer has finished
        kx_curl::HeaderList headers; // kept until the transfer has finished
    };

    // `urls` is kept by reference: it must outlive the object and stay
    // unchanged while transfers run.
    ParallelTransfer(const std::vector<std::string>& urls, const std::string session_id, const std::string ca_info,
                     const unsigned int& timeout, bool verbose);
    ~ParallelTransfer();

    ParallelTransfer(const ParallelTransfer&) = delete;
    ParallelTransfer& operator=(const ParallelTransfer&) = delete;

    // Prepares the buffers, creates the multi handle and starts the first
    // transfers. A limit of 0 is taken as 1.
    bool add_urls_list(const unsigned int& limit);
    // Runs the transfers until all are done or one fails; always cleans up.
    bool process_urls();
    // One answer body per URL, in the order of the list.
    const std::vector<std::string>& data() const;
    // The HTTP status of each answer (0 for a URL without an answer).
    const std::vector<long>& http_codes() const;
    // Removes and frees every open transfer and the multi handle.
    void cleanup();

    bool add_transfer();
    void add_data(const unsigned int& pos, const std::string& text);
    static size_t write_cb(char* data, size_t size, size_t count, void* item);

private:
    // Takes a finished transfer off the multi handle; returns its result
    // and, for a redirect answer, the text that refuses it.
    CURLcode finish_transfer(CURLMsg* message, data_item*& item, std::string& refused);

    const std::vector<std::string>& urls;
    std::vector<std::string> buffers;
    std::vector<data_item> items;
    int running = 0;
    unsigned int next = 0;
    kx_curl::MultiHandle multi;
    std::string session_id;
    std::string ca_info;
    unsigned int timeout = 0;
    bool verbose = false;
    std::vector<long> codes;
    kx_curl::SecretMask mask; // the session token in verbose output
};
