// The session with the simulated vCenter Server: log-in and log-out,
// requests, the version query, downloads, certificates and secrets.
#include "curlapi.h"

#include "kx_utils_common.h"
#include "rest_test_support.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kx_rest_test::count_requests;
using kx_rest_test::JournalEntry;
using kx_rest_test::SimServer;
using kx_rest_test::SimTest;

using Session = SimTest;

// Renders each entry as "METHOD path status", for example "POST /api/session 201", so a whole
// request sequence compares in one assertion. Query and body are left out.
std::vector<std::string> requests_of(const std::vector<JournalEntry>& journal)
{
    std::vector<std::string> out;
    for (const auto& e : journal) {
        out.push_back(e.method + " " + e.path + " " + e.status);
    }
    return out;
}

TEST_F(Session, FirstRequestLogsInNextReusesTokenDestructorLogsOutOnce)
{
    {
        curlAPI idle(settings());
    }
    // Building and destroying a client neither logs in nor logs out.
    EXPECT_TRUE(sim_.journal().empty()); // a client that sent nothing sends nothing

    std::string token;
    {
        curlAPI client(settings());
        std::vector<DatacenterSummary> datacenters;
        ASSERT_EQ(client.get_datacenters(datacenters), 0) << log();
        token = client.get_session_id();
        EXPECT_FALSE(token.empty());
        std::vector<HostSummary> hosts;
        ASSERT_EQ(client.get_hosts(hosts), 0);
        EXPECT_EQ(client.get_session_id(), token);
        // Checked before the destructor runs: the first call logged in implicitly and the second
        // reused the token, so there is only one POST.
        EXPECT_EQ(requests_of(sim_.journal()),
                  (std::vector<std::string>{"POST /api/session 201", "GET /api/vcenter/datacenter 200",
                                            "GET /api/vcenter/host 200"}));
    }
    EXPECT_EQ(requests_of(sim_.journal()),
              (std::vector<std::string>{"POST /api/session 201", "GET /api/vcenter/datacenter 200",
                                        "GET /api/vcenter/host 200", "DELETE /api/session 204"}));
    {
        // An explicit log-in is the only one, and a log-out closes the
        // session so that the destructor sends nothing more.
        curlAPI client(settings());
        ASSERT_EQ(client.login(), 0);
        std::string product, version;
        ASSERT_EQ(client.version(product, version), 0);
        EXPECT_EQ(product, "VMware vCenter Server");
        EXPECT_EQ(version, "7.0.3.00600");
        ASSERT_EQ(client.logout(), 0);
        EXPECT_EQ(client.get_session_id(), "");
    }
    const auto journal = sim_.journal();
    EXPECT_EQ(count_requests(journal, "POST", "/api/session"), 2);
    EXPECT_EQ(count_requests(journal, "DELETE", "/api/session"), 2);
    // The first client sent POST, two GETs and the destructor's DELETE, which makes 4. The second
    // sent POST, the version GET and the explicit DELETE, which makes 3, and its destructor sent
    // nothing. 4 + 3 = 7.
    EXPECT_EQ(journal.size(), 7u);
}

TEST_F(Session, FailedLogIns)
{
    const std::string sig = "int curlAPI::login()";
    struct Case {
        const char* name;
        const char* fault; // rule on POST /api/session, or nullptr
        bool wrong_password;
        int result;
        const char* token;
        const char* message;
        bool refused; // the credential rejected
    };
    // Only the wrong-credential case counts as refused. The last case shows a JSON string body is
    // taken as the token even with status 500.
    const Case cases[] = {
        {"wrong credentials", nullptr, true, 1, "", ": json value is not an string", true},
        {"no sessions for now",
         R"({"method":"POST","path":"/api/session","status":503,"body":"{\"error_type\": \"SERVICE_UNAVAILABLE\"}"})",
         false, 1, "", ": vCenter Server refused the log-in: HTTP status 503", false},
        {"malformed answer", R"({"method":"POST","path":"/api/session","status":201,"body":"{not json"})", false, 1, "",
         ": boost::json: ", false},
        {"connection reset", R"({"method":"POST","path":"/api/session","reset":true})", false, 1, "",
         ": std exception: ", false},
        // The status is not judged: a JSON string is the token.
        {"token with an error status", R"({"method":"POST","path":"/api/session","status":500,"body":"\"tok-500\""})",
         false, 0, "tok-500", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null fault yields {"faults":[]}, so that case runs against the unaltered simulator.
        sim_.set_hooks(std::string(R"({"faults":[)") + (c.fault ? c.fault : "") + "]}");
        conf s = settings();
        if (c.wrong_password) {
            s.login = kx_utils_common::base64_encode("administrator@vsphere.local:wrong");
        }
        // Counting before each case makes the check require exactly one new line. Messages such as
        // ": boost::json: " may already be in the log from earlier cases.
        const int before = c.message ? log_count(sig + c.message) : 0;
        curlAPI client(s);
        EXPECT_EQ(client.login(), c.result);
        EXPECT_EQ(client.get_session_id(), c.token);
        EXPECT_EQ(client.login_refused(), c.refused);
        if (c.message != nullptr) {
            EXPECT_EQ(log_count(sig + c.message), before + 1) << log();
        }
        // Hooks are cleared after each case so one case's fault cannot reach the next.
        sim_.set_hooks(R"({"faults":[]})");
    }
    // The error answer follows as a message of its own, then the refusal
    // with its status.
    EXPECT_NE(kx_test::log_messages(log()).find(
                  "Error: " + sig +
                  ": json value is not an string\n"
                  "Error: {\"error_type\": \"UNAUTHENTICATED\", \"messages\": [{\"id\": "
                  "\"com.vmware.vapi.std.errors.unauthenticated\", \"default_message\": \"Authentication required.\", "
                  "\"args\": []}]}\n"
                  "Error: " +
                  sig + ": vCenter Server refused the log-in: HTTP status 401\n"),
              std::string::npos)
        << log();
    // Exactly two: the 401 of the wrong credentials and the 503. The malformed, reset and
    // error-status cases log other messages or none.
    EXPECT_EQ(log_count("refused the log-in"), 2) << log(); // the 401 and the 503
}

// With a wrong password, every request that needs a session first tries a fresh log-in, which is
// refused, and then goes out without a token. The download sends no log-in.
TEST_F(Session, RequestAfterAFailedLogInGoesOutWithoutTokenAndLogInStartsFresh)
{
    conf s = settings();
    s.login = kx_utils_common::base64_encode("administrator@vsphere.local:wrong");
    kx_test::TempDir dir;
    {
        curlAPI client(s);
        std::string body;
        // A 0 result means the transfer completed; the 401 is seen only through GetHttpCode and
        // the body.
        ASSERT_EQ(
            client.process_curl_api_request(sim_.base_url() + "/api/vcenter/vm/vm-4", RequestType::DELETE, body, ""),
            0);
        EXPECT_EQ(client.GetHttpCode(), 401);
        EXPECT_NE(body.find("UNAUTHENTICATED"), std::string::npos);
        // The next log-in is a POST, whatever the previous request was.
        EXPECT_EQ(client.login(), 1);
        ASSERT_EQ(
            client.process_curl_api_request(sim_.base_url() + "/api/vcenter/vm", RequestType::POST, body, "plain body"),
            0);
        ASSERT_EQ(
            client.process_curl_api_request(sim_.base_url() + "/api/vcenter/vm/vm-4", RequestType::DELETE, body, ""),
            0);
        EXPECT_EQ(client.download_file(sim_.base_url() + "/certs/download.zip", dir / "bundle.zip"), 0);
        std::vector<HostSummary> hosts;
        // get_hosts, unlike the raw request, judges the 401 answer and returns 1.
        EXPECT_EQ(client.get_hosts(hosts), 1);
    }
    const auto journal = sim_.journal();
    EXPECT_EQ(
        requests_of(journal),
        (std::vector<std::string>{"POST /api/session 401", "DELETE /api/vcenter/vm/vm-4 401", "POST /api/session 401",
                                  "POST /api/session 401", "POST /api/vcenter/vm 401", "POST /api/session 401",
                                  "DELETE /api/vcenter/vm/vm-4 401", "GET /certs/download.zip 200",
                                  "POST /api/session 401", "GET /api/vcenter/host 401"}));
    // Index 1 is the first DELETE, index 4 is POST /api/vcenter/vm and index 0 is the first log-in
    // in the expected sequence.
    EXPECT_EQ(journal[1].body, "");           // DELETE: empty body
    EXPECT_EQ(journal[4].body, "plain body"); // POST: exactly the body given
    EXPECT_EQ(journal[0].body, "");           // the credential is in the header only
    EXPECT_NE(log().find("int curlAPI::get_hosts(std::vector<HostSummary>&): response from vSphere: "),
              std::string::npos);
}

TEST_F(Session, VerboseOutputAndLogLinesCarryNoSecrets)
{
    conf s = settings();
    s.curl_verbose = true;
    std::string token;
    // libcurl's verbose trace goes to stderr, so it is captured and checked alongside the log for
    // the encoded credential, the password and the token.
    testing::internal::CaptureStderr();
    {
        curlAPI client(s);
        std::vector<vmware_vm_info> vms;
        EXPECT_EQ(client.get_vm_list(vms), 0);
        std::string product, version;
        EXPECT_EQ(client.version(product, version), 0);
        token = client.get_session_id();
    }
    const std::string verbose = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(token.empty());
    const std::string logged = log();
    for (const std::string& text : {verbose, logged}) {
        EXPECT_EQ(text.find(SimServer::login()), std::string::npos) << text;
        EXPECT_EQ(text.find("Secret-Pass1"), std::string::npos);
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
    // The verbose output is there, with the secrets masked.
    EXPECT_NE(verbose.find("> POST /api/session"), std::string::npos) << verbose;
    // The Authorization and session headers show as "XXX" in the trace, so the request lines are
    // still visible while the secrets are not.
    EXPECT_NE(verbose.find("Authorization: XXX"), std::string::npos);
    EXPECT_NE(verbose.find("vmware-api-session-id: XXX"), std::string::npos);
    EXPECT_NE(verbose.find("> GET /api/vcenter/vm?datacenters=datacenter-1"), std::string::npos);
    EXPECT_NE(verbose.find("> DELETE /api/session"), std::string::npos);
    EXPECT_NE(logged.find("int curlAPI::login(): POST BODY: 'Authorization: Basic XXX'"), std::string::npos);
    EXPECT_NE(logged.find("int curlAPI::login(): URL: " + sim_.base_url() + "/api/session"), std::string::npos);
    EXPECT_NE(logged.find("int curlAPI::process_curl_api_request(const string&, const RequestType&, std::string&, "
                          "const string&): HTTP Code: 200, Server response: '{\"product\": \"VMware vCenter Server\""),
              std::string::npos)
        << logged;
}

// Both failures happen in the TLS handshake, so the simulator records no request. Without a CA
// file, libcurl's default bundle lacks the test CA. With the untrusted_certificate hook, the
// configured CA no longer matches.
TEST_F(Session, UntrustedCertificateIsRefusedBeforeAnyRequest)
{
    kx_test::TempDir dir;
    // No CA file: libcurl's default bundle, which does not know the test CA.
    conf no_ca = settings();
    // An empty ca_info is the "no CA file" case that download_file later treats as trust on first
    // use.
    no_ca.ca_info.clear();
    {
        curlAPI client(no_ca);
        std::vector<DatacenterSummary> datacenters;
        EXPECT_EQ(client.get_datacenters(datacenters), 1);
    }
    sim_.set_hooks(R"({"untrusted_certificate":true})");
    {
        curlAPI client(settings());
        std::vector<DatacenterSummary> datacenters;
        EXPECT_EQ(client.get_datacenters(datacenters), 1);
        EXPECT_EQ(client.download_file(sim_.base_url() + "/certs/download.zip", dir / "refused.zip"), 1);
    }
    EXPECT_TRUE(sim_.journal().empty());
    const std::string sig = "int curlAPI::get_datacenters(std::vector<DatacenterSummary>&)";
    // Two, one from each refused get_datacenters. The absence of "Problem with the SSL CA cert"
    // shows the CA file itself was read and only the peer check failed.
    EXPECT_EQ(log_count(sig + ": std exception: SSL peer certificate or SSH remote key was not OK"), 2) << log();
    EXPECT_EQ(log().find("Problem with the SSL CA cert"), std::string::npos);
    EXPECT_NE(log().find("int curlAPI::download_file(const string&, const string&): Unable to download file: '" +
                         sim_.base_url() + "/certs/download.zip' , error: SSL peer certificate"),
              std::string::npos)
        << log();

    // The bootstrap download of the certificate bundle, without a CA file,
    // trusts the server on first use and says so.
    {
        curlAPI client(no_ca);
        // The untrusted_certificate hook is still set, yet this succeeds because no CA file means
        // no verification. "PK" is the zip signature.
        EXPECT_EQ(client.download_file(sim_.base_url() + "/certs/download.zip", dir / "bundle.zip"), 0);
    }
    EXPECT_EQ(kx_test::read_file(dir / "bundle.zip").compare(0, 2, "PK"), 0);
    EXPECT_NE(log().find("Warning: int curlAPI::download_file(const string&, const string&): no CA file is "
                         "configured, the certificate of the server is not verified and the server is trusted on "
                         "first use: '" +
                         sim_.base_url() + "/certs/download.zip'"),
              std::string::npos)
        << log();
    // Only the trust-on-first-use download reached the simulator.
    EXPECT_EQ(sim_.journal().size(), 1u);
}

TEST_F(Session, RefusedLogOutKeepsTheToken)
{
    {
        curlAPI client(settings());
        ASSERT_EQ(client.login(), 0);
        const std::string token = client.get_session_id();
        // "times":1 makes only the first DELETE fail. The kept token lets the destructor's DELETE
        // succeed with 204, which gives two DELETEs in the journal.
        sim_.set_hooks(R"({"faults":[{"method":"DELETE","path":"/api/session","status":401,"times":1}]})");
        EXPECT_EQ(client.logout(), 1);
        EXPECT_EQ(client.get_session_id(), token);
        EXPECT_NE(log().find("int curlAPI::logout(): can't logout, response from vSphere: {\"error_type\": "
                             "\"UNAUTHENTICATED\""),
                  std::string::npos)
            << log();
    }
    const auto journal = sim_.journal();
    EXPECT_EQ(count_requests(journal, "DELETE", "/api/session"), 2);
    EXPECT_EQ(journal.back().status, "204");
}

TEST_F(Session, VersionAnswers)
{
    const std::string sig = "int curlAPI::version(std::string&, std::string&)";
    struct Case {
        const char* body;
        int status;
        int result;
        const char* product;
        const char* version;
        const char* message;
    };
    // The bodies are pre-escaped because they are pasted into a JSON string of the hook. The first
    // case shows a 500 status is not judged when the body parses.
    const Case cases[] = {
        {R"({\"product\":\"VC\",\"version\":\"7.0.3\"})", 500, 0, "VC", "7.0.3", nullptr},
        {R"({\"product\":\"VC\"})", 200, 1, "VC", "", ": got empty product version"},
        {R"({\"version\":\"7.0.3\"})", 200, 1, "", "7.0.3", ": got empty product_name"},
        {"[]", 200, 1, "", "", ": json value is not an object"},
        {"{}", 200, 1, "", "", "\": json object value is empty"},
        {"<html>", 200, 1, "", "", ": boost::json: "},
    };
    // One client serves every case, so it logs in once and each case changes only the version
    // answer.
    curlAPI client(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        sim_.set_hooks(std::string(R"({"faults":[{"path":"/api/appliance/system/version","status":)") +
                       std::to_string(c.status) + R"(,"body":")" + c.body + "\"}]}");
        // Both outputs start as "old" to show that every case overwrites them, with "" for each
        // missing field.
        std::string product = "old", version = "old";
        EXPECT_EQ(client.version(product, version), c.result);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(version, c.version);
        if (c.message != nullptr) {
            EXPECT_NE(log().find(sig + c.message), std::string::npos) << log();
        }
    }
}

TEST_F(Session, DownloadStoresWhateverArrives)
{
    kx_test::TempDir dir;
    curlAPI client(settings());
    ASSERT_EQ(client.download_file(sim_.base_url() + "/certs/download.zip", dir / "bundle.zip"), 0);
    EXPECT_EQ(kx_test::read_file(dir / "bundle.zip").compare(0, 2, "PK"), 0);
    // An error page is the file's content; the status is not judged.
    kx_test::write_file(dir / "page.txt", "previous content that is longer than the page");
    // The existing file is longer than the error page, and the page fully replaces it, so the file
    // is truncated rather than overwritten in place.
    ASSERT_EQ(client.download_file(sim_.base_url() + "/certs/missing.zip", dir / "page.txt"), 0);
    const std::string page = kx_test::read_file(dir / "page.txt");
    EXPECT_NE(page.find("NOT_FOUND"), std::string::npos) << page;
    EXPECT_EQ(page.find("previous content"), std::string::npos);
    sim_.set_hooks(R"({"faults":[{"path":"/certs/download\\.zip","reset":true}]})");
    EXPECT_EQ(client.download_file(sim_.base_url() + "/certs/download.zip", dir / "bundle.zip"), 1);
    EXPECT_NE(log().find("int curlAPI::download_file(const string&, const string&): Unable to download file: '" +
                         sim_.base_url() + "/certs/download.zip' , error: "),
              std::string::npos);
    // Downloads need no session.
    EXPECT_EQ(count_requests(sim_.journal(), "POST", "/api/session"), 0);
}

TEST_F(Session, DownloadLongerThanItsLimitFails)
{
    kx_test::TempDir dir;
    curlAPI client(settings());
    const std::uint64_t limit = curlAPI::max_download_bytes;
    const std::string url = sim_.base_url() + "/certs/download.zip";
    // The limit is inclusive: exactly max_download_bytes succeeds, one byte more fails.
    for (const std::uint64_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        kx_test::write_file(dir / "served", std::string(size, 'z'));
        sim_.set_hooks(R"({"certificate_bundle": ")" + dir / "served" + R"("})");
        const int result = client.download_file(url, dir / "bundle.zip");
        if (size <= limit) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(boost::filesystem::file_size(dir / "bundle.zip"), size);
        } else {
            EXPECT_EQ(result, 1);
            // On failure the target may hold a partial file, but never more than the limit.
            EXPECT_LE(boost::filesystem::file_size(dir / "bundle.zip"), limit);
            EXPECT_NE(log().find("int curlAPI::download_file(const string&, const string&): Unable to download "
                                 "file: '" +
                                 url + "' , error: the answer is larger than " + std::to_string(limit) + " bytes"),
                      std::string::npos)
                << log();
        }
    }
    // A smaller limit of the caller's.
    sim_.set_hooks(R"({"certificate_bundle": null})");
    // A null certificate_bundle restores the simulator's own bundle. The caller's limit of 100
    // bytes is below its size, so the download fails.
    EXPECT_EQ(client.download_file(url, dir / "bundle.zip", 100), 1);
    EXPECT_NE(log().find("error: the answer is larger than 100 bytes"), std::string::npos);
}

TEST_F(Session, ADownloadThatTricklesIsGivenUpAtItsTimeLimit)
{
    // Every byte arrives well within the low-speed limit; the whole answer
    // would take 20 seconds. A limit of 1000 bytes allows one request's
    // time-out and a second.
    kx_test::TempDir dir;
    conf s = settings();
    s.timeout = 2;
    curlAPI client(s);
    kx_test::write_file(dir / "served", std::string(1000, 'z'));
    sim_.set_hooks(R"({"certificate_bundle": ")" + dir / "served" +
                   R"(", "faults":[{"path":"/certs/download\\.zip","trickle_ms":20}]})");
    const std::string url = sim_.base_url() + "/certs/download.zip";
    const auto start = std::chrono::steady_clock::now();
    // Timeout 2 plus one second gives the 3-second limit in the expected message. At 20 ms per
    // byte, 1000 bytes would need 20 seconds, and 12 seconds leaves margin for the give-up.
    EXPECT_EQ(client.download_file(url, dir / "bundle.zip", 1000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(log_count("int curlAPI::download_file(const string&, const string&): Unable to download file: '" + url +
                        "' , error: the download did not end within 3 seconds"),
              1)
        << log();
}

TEST_F(Session, IdentifiersAreEscapedInUrls)
{
    curlAPI client(settings());
    EXPECT_TRUE(client.does_vm_exist("vm-1"));
    // The escaped id reaches the simulator as a single filter value that names no machine, so it
    // cannot add a second filter.
    EXPECT_FALSE(client.does_vm_exist("vm-1&filter.names=web-01"));
    EXPECT_FALSE(client.does_vm_exist("vm-99"));
    const auto journal = sim_.journal();
    // One log-in plus three lookups; the two failing lookups add no log-in.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[1].query, "filter.vms=vm-1");
    // "&" and "=" arrive as %26 and %3D inside the one filter.vms value.
    EXPECT_EQ(journal[2].query, "filter.vms=vm-1%26filter.names%3Dweb-01");
    EXPECT_NE(log().find("bool curlAPI::does_vm_exist(const string&): json object for vm-99 with attribute value "
                         "has an empty array"),
              std::string::npos);
}

} // namespace
