// Parallel GET requests against the simulated vCenter Server.
#include "parallel_transfer.h"

#include "curlapi.h"
#include "rest_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kx_rest_test::count_requests;
using kx_rest_test::SimTest;

class Parallel : public SimTest {
protected:
    // URLs of machines that do not exist: each answer (404) names its own.
    std::vector<std::string> machine_urls(int n) const
    {
        std::vector<std::string> urls;
        for (int i = 0; i < n; ++i) {
            urls.push_back(sim_.base_url() + "/api/vcenter/vm/vm-x" + std::to_string(i));
        }
        return urls;
    }
};

TEST_F(Parallel, LimitHoldsEveryUrlOnceAnswersInListOrder)
{
    const std::vector<std::string> urls = machine_urls(25);
    // A random latency for each URL, so that answers complete out of order.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> latency(0, 120);
    std::string faults = R"({"faults":[)";
    for (std::size_t i = 0; i < urls.size(); ++i) {
        faults += std::string(i ? "," : "") + R"({"method":"GET","path":"/api/vcenter/vm/vm-x)" + std::to_string(i) +
                  R"(","latency_ms":)" + std::to_string(latency(random)) + "}";
    }
    sim_.set_hooks(faults + "]}");

    curlAPI client(settings());
    ASSERT_EQ(client.login(), 0);
    ParallelTransfer transfer(urls, client.get_session_id(), sim_.ca_file(), 20, false);
    ASSERT_TRUE(transfer.add_urls_list(3));
    ASSERT_TRUE(transfer.process_urls()) << log();

    ASSERT_EQ(transfer.data().size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        // The session header went with every request: not 401 but 404.
        EXPECT_EQ(transfer.http_codes()[i], 404);
        EXPECT_NE(transfer.data()[i].find("'vm-x" + std::to_string(i) + "'"), std::string::npos) << transfer.data()[i];
    }
    const auto journal = sim_.journal();
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(count_requests(journal, "GET", "/api/vcenter/vm/vm-x" + std::to_string(i)), 1);
    }
    EXPECT_EQ(sim_.max_in_flight(), 3);
}

TEST_F(Parallel, LimitZeroIsOneAndErrorAnswersAreCompletedTransfers)
{
    const std::vector<std::string> urls = machine_urls(5);
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm/vm-x.*","latency_ms":30}]})");
    ParallelTransfer transfer(urls, "not-a-session", sim_.ca_file(), 20, false);
    ASSERT_TRUE(transfer.add_urls_list(0));
    ASSERT_TRUE(transfer.process_urls());
    ASSERT_EQ(transfer.data().size(), 5u);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(transfer.http_codes()[i], 401);
        EXPECT_NE(transfer.data()[i].find("UNAUTHENTICATED"), std::string::npos);
    }
    EXPECT_EQ(sim_.journal().size(), 5u);
    EXPECT_EQ(sim_.max_in_flight(), 1);
}

TEST_F(Parallel, OneResetConnectionFailsTheWholeBatch)
{
    const std::vector<std::string> urls = machine_urls(8);
    // The later machines answer slowly, so the batch has failed before they
    // would have been sent.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm/vm-x3","reset":true},)"
                   R"({"method":"GET","path":"/api/vcenter/vm/vm-x[4-7]","latency_ms":300}]})");
    ParallelTransfer transfer(urls, "not-a-session", sim_.ca_file(), 20, false);
    ASSERT_TRUE(transfer.add_urls_list(2));
    EXPECT_FALSE(transfer.process_urls());
    EXPECT_NE(log().find("bool ParallelTransfer::process_urls():unable to transfer url: " + urls[3] + ", error:"),
              std::string::npos)
        << log();
    // The transfers not yet started were never sent.
    EXPECT_LT(sim_.journal().size(), urls.size());
}

} // namespace
