// Redirects: no request of the client, with its session token or its
// credential, ever reaches a server that an answer points to; the download
// of the certificate bundle follows a redirect on its own server only.
#include "curlapi.h"

#include "rest_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kx_rest_test::SimServer;
using kx_rest_test::SimTest;

// Fixture with two simulators: sim_ from SimTest and other_ on 127.0.0.2. Because cas_ holds the
// CA files of both, a client configured by both_trusted() could complete a TLS connection to
// either one. A redirect to other_ that is refused therefore shows the redirect policy at work,
// not an untrusted certificate.
class Redirects : public SimTest {
protected:
    // A second server on another loopback address, trusted like the first.
    Redirects() : other_(kx_rest_test::listing_world(), "127.0.0.2")
    {
        // Members are built in declaration order (dir_, then cas_, then other_), so cas_ already
        // names a file in dir_ and other_ is running when its CA file is read and appended to
        // sim_'s.
        kx_test::write_file(cas_, kx_test::read_file(sim_.ca_file()) + kx_test::read_file(other_.ca_file()));
    }

    // Client settings for sim_ that trust both servers; only ca_info differs from settings().
    conf both_trusted() const
    {
        conf s = settings();
        s.ca_info = cas_;
        return s;
    }

    // A fault rule that answers `status` and points to `location`.
    static std::string redirect(const std::string& method, const std::string& path, int status,
                                const std::string& location, const std::string& extra = "")
    {
        return R"({"method":")" + method + R"(","path":")" + path + R"(","status":)" + std::to_string(status) +
               R"(,"location":")" + location + "\"" + extra + "}";
    }

    // Joins the rules with commas into {"faults":[...]} and installs them on sim_ only, so other_
    // always answers normally.
    void set_faults(const std::vector<std::string>& rules) const
    {
        std::string json = R"({"faults":[)";
        for (std::size_t i = 0; i < rules.size(); ++i) {
            json += (i == 0 ? "" : ",") + rules[i];
        }
        sim_.set_hooks(json + "]}");
    }

    // The exact error text the client logs for a redirect it does not follow; the tests count it
    // in the log.
    static std::string refused(int status, const std::string& location)
    {
        return "the server answered with a redirect (HTTP status " + std::to_string(status) + ") to '" + location +
               "', which is not followed";
    }

    kx_test::TempDir dir_;
    const std::string cas_ = dir_ / "cas.pem";
    SimServer other_;
};

// Every redirect target is the same path on other_, so a followed redirect would add entries to
// other_'s journal.
TEST_F(Redirects, NoRequestReachesTheServerThatARedirectPointsTo)
{
    {
        // The other server is reachable and trusted: a request sent there
        // arrives.
        conf direct = both_trusted();
        // Proves first that other_ is reachable and trusted with cas_. Without this, an unchanged
        // journal later on could also mean a failed connection.
        direct.vcenter = other_.base_url();
        curlAPI client(direct);
        std::string product, version;
        ASSERT_EQ(client.version(product, version), 0) << log();
    }
    // Baseline for the check at the end: requests from now on must not add to it.
    const std::size_t reached = other_.journal().size();
    ASSERT_GT(reached, 0u);

    const std::string to = other_.base_url();
    // The log-in rule carries "times":1, so the later client, whose requests need a session token,
    // can still log in on sim_. The other four rules cover single requests, the parallel machine
    // listing and the bundle download.
    set_faults({redirect("POST", "/api/session", 307, to + "/api/session", R"(,"times":1)"),
                redirect("GET", "/api/vcenter/host", 302, to + "/api/vcenter/host"),
                redirect("POST", "/api/vcenter/vm", 307, to + "/api/vcenter/vm"),
                redirect("GET", "/api/vcenter/vm", 302, to + "/api/vcenter/vm"),
                redirect("GET", "/certs/download.zip", 302, to + "/certs/download.zip")});
    {
        // The log-in: its credential does not follow.
        curlAPI client(both_trusted());
        // A refused log-in returns 1 and leaves no session id behind.
        EXPECT_EQ(client.login(), 1);
        EXPECT_EQ(client.get_session_id(), "");
    }
    EXPECT_EQ(log_count("int curlAPI::login(): std exception: " + refused(307, to + "/api/session")), 1) << log();
    {
        // Requests with the session token, one at a time and in parallel.
        curlAPI client(both_trusted());
        std::vector<HostSummary> hosts;
        // get_hosts sends its request with the session token and meets a 302.
        EXPECT_EQ(client.get_hosts(hosts), 1);
        std::string answer;
        // The raw request reports the redirect by throwing; GetHttpCode() then still gives the
        // redirect status, 307.
        EXPECT_THROW(
            client.process_curl_api_request(sim_.base_url() + "/api/vcenter/vm", RequestType::POST, answer, "{}"),
            std::runtime_error);
        EXPECT_EQ(client.GetHttpCode(), 307);
        std::vector<vmware_vm_info> vms;
        // The machine listing goes through the parallel transfer, whose failure is logged by
        // ParallelTransfer (see below).
        EXPECT_EQ(client.get_vm_list(vms), 1);
        // The download of the bundle, to another server.
        EXPECT_EQ(client.download_file(sim_.base_url() + "/certs/download.zip", dir_ / "bundle.zip"), 1);
    }
    EXPECT_EQ(log_count("int curlAPI::get_hosts(std::vector<HostSummary>&): std exception: " +
                        refused(302, to + "/api/vcenter/host")),
              1)
        << log();
    // The text stops at "datacenters=", so exactly one failed transfer must be logged, whatever
    // the rest of its query.
    EXPECT_EQ(log_count("Error: bool ParallelTransfer::process_urls():unable to transfer url: " + sim_.base_url() +
                        "/api/vcenter/vm?datacenters="),
              1)
        << log();
    EXPECT_EQ(log_count(", error:" + refused(302, to + "/api/vcenter/vm")), 1) << log();
    EXPECT_EQ(log_count("int curlAPI::download_file(const string&, const string&): Unable to download file: '" +
                        sim_.base_url() + "/certs/download.zip' , error: " + refused(302, to + "/certs/download.zip")),
              1)
        << log();

    // other_ received nothing beyond the requests of the direct client.
    EXPECT_EQ(other_.journal().size(), reached);
    // The log-ins that were sent carry no credential in their body.
    for (const auto& entry : sim_.journal()) {
        // Only log-ins that reached sim_ are in this journal; none of them may carry a body.
        if (entry.method == "POST" && entry.path == "/api/session") {
            EXPECT_EQ(entry.body, "");
        }
    }
}

TEST_F(Redirects, TheBundleDownloadFollowsRedirectsOnItsOwnServerOnly)
{
    const std::string here = sim_.base_url();
    const std::string other_port = "https://127.0.0.1:" + std::to_string(other_.port());
    const std::string plain = "http://127.0.0.1:" + std::to_string(sim_.port());
    // old.zip leads to older.zip and then to download.zip, two hops; loop.zip points to itself.
    // The dot in each path is escaped with a backslash, doubled once for the C++ literal and once
    // for JSON.
    set_faults({redirect("GET", "/certs/old\\\\.zip", 301, here + "/certs/older.zip"),
                redirect("GET", "/certs/older\\\\.zip", 302, here + "/certs/download.zip"),
                redirect("GET", "/certs/loop\\\\.zip", 302, here + "/certs/loop.zip"),
                redirect("GET", "/certs/other-host\\\\.zip", 302, other_.base_url() + "/certs/download.zip"),
                redirect("GET", "/certs/other-port\\\\.zip", 307, other_port + "/certs/download.zip"),
                redirect("GET", "/certs/other-scheme\\\\.zip", 302, plain + "/certs/download.zip")});
    curlAPI client(both_trusted());
    // The direct download is the reference content for the redirected one.
    ASSERT_EQ(client.download_file(here + "/certs/download.zip", dir_ / "direct.zip"), 0);
    // Two redirects on the same server: the file is the bundle, nothing of
    // the redirect answers.
    ASSERT_EQ(client.download_file(here + "/certs/old.zip", dir_ / "moved.zip"), 0) << log();
    // Equal bytes show that the bodies of the 301 and 302 answers were not written into the file.
    EXPECT_TRUE(kx_test::read_file(dir_ / "moved.zip") == kx_test::read_file(dir_ / "direct.zip"));

    const std::string sig = "int curlAPI::download_file(const string&, const string&): Unable to download file: '";
    struct Case {
        const char* file;
        std::string error;
    };
    // loop.zip fails with libcurl's error for too many redirects; each of the other three is
    // refused at its first hop, with the message that names the status and the target.
    const Case cases[] = {
        {"loop.zip", "Number of redirects hit maximum amount"},
        {"other-host.zip", refused(302, other_.base_url() + "/certs/download.zip")},
        {"other-port.zip", refused(307, other_port + "/certs/download.zip")},
        {"other-scheme.zip", refused(302, plain + "/certs/download.zip")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string url = here + "/certs/" + c.file;
        // The same client is reused, so an earlier refusal does not stop later downloads.
        EXPECT_EQ(client.download_file(url, dir_ / c.file), 1);
        EXPECT_EQ(log_count(sig + url + "' , error: " + c.error), 1) << log();
    }
    // Not even the other-host case reached other_.
    EXPECT_TRUE(other_.journal().empty());
}

} // namespace
