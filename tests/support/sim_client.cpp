/*
 * Talks to a test simulator over HTTPS. The constructor reads host, port, CA file, thumbprint,
 * state directory and first user from a JSON file, which from_environment finds through
 * KX_SIM_INFO. request makes one basic-authenticated libcurl call and returns the response body;
 * set_hooks and reset_hooks use it to PUT the simulator's hook settings. Each call builds and
 * frees its own curl handle, so nothing carries over between requests.
 */
#include "sim_client.h"

#include "kx_test_support.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kx_test {

namespace {

std::string text_of(const boost::json::value& value)
{
    // as_string throws when the value is not a string, as at() does for a missing key, so a
    // malformed info file stops construction with a Boost exception.
    const auto& s = value.as_string();
    return std::string(s.data(), s.size());
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA; returning size
// * count reports every byte taken, while any other value aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

SimClient::SimClient(const std::string& sim_info)
{
    const boost::json::value info = boost::json::parse(read_file(sim_info));
    host_ = text_of(info.at("host"));
    // to_number throws unless the number converts exactly to a 64-bit integer.
    port_ = static_cast<int>(info.at("port").to_number<std::int64_t>());
    ca_file_ = text_of(info.at("ca_file"));
    thumbprint_ = text_of(info.at("thumbprint"));
    state_dir_ = text_of(info.at("state_dir"));
    const auto& users = info.at("users").as_object();
    if (users.empty()) {
        throw std::runtime_error("the simulator has no users: " + sim_info);
    }
    // The first user in the file's order, which a Boost JSON object keeps.
    user_ = std::string(users.begin()->key());
    password_ = text_of(users.begin()->value());
}

SimClient SimClient::from_environment()
{
    const char* info = std::getenv("KX_SIM_INFO");
    if (info == nullptr || *info == '\0') {
        throw std::runtime_error("KX_SIM_INFO is not set: run the tests with sim/vcenter/with_sim.py");
    }
    return SimClient(info);
}

std::string SimClient::base_url() const
{
    const bool v6 = host_.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string SimClient::request(const std::string& method, const std::string& path, const std::string& body) const
{
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append returns the new head of the list, which the unique_ptr takes back so the
    // list is freed on return.
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    const std::string url = base_url() + path;
    const std::string login = credential();
    // Both CAs of the simulator: its endpoints stay reachable while the
    // switch untrusted_certificate has it show the other certificate.
    // (A simulator that never showed the other certificate has no second.)
    std::string authorities = read_file(ca_file_) + read_quietly(state_dir_ + "/tls-untrusted/ca.pem");
    // CURL_BLOB_NOCOPY makes libcurl read the buffer in place, so authorities must outlive
    // curl_easy_perform.
    curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_NOCOPY};
    std::string answer;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h.get(), CURLOPT_USERPWD, login.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    // The size is set before COPYPOSTFIELDS so exactly body.size() bytes are copied; an empty body
    // sends none.
    if (!body.empty()) {
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    // Caps the whole transfer at 30 seconds.
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(h.get());
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any status of 300 or more counts as failure, redirects included; status stays 0 when no
    // response came, and the message then also carries libcurl's error text.
    if (rc != CURLE_OK || status >= 300) {
        throw std::runtime_error("simulator request " + method + " " + path + " failed: " + curl_easy_strerror(rc) +
                                 " " + std::to_string(status) + " " + answer);
    }
    return answer;
}

void SimClient::set_hooks(const std::string& json) const
{
    request("PUT", "/_sim/hooks", json);
}

void SimClient::reset_hooks() const
{
    // Clears every fault and restores the trusted certificate with no bundle.
    set_hooks(R"({"faults": [], "untrusted_certificate": false, "certificate_bundle": null})");
}

} // namespace kx_test
