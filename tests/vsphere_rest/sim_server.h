// The simulated vCenter Server as a real program for the tests: started on
// a free loopback port with a private state directory, stopped with SIGTERM.
#pragma once

#include "kx_test_support.h"
#include "sim_client.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kx_rest_test {

// One request as the simulator's journal records it.
struct JournalEntry {
    std::string method;
    std::string path;   // percent-decoded
    std::string query;  // as sent
    std::string status; // "200", "reset", ... ("" when none was sent)
    std::string body;   // as the simulator logs it (secrets masked)
};

class SimServer {
public:
    // The world file is written into the state directory first. The server
    // listens on a free port of `address` (a loopback address its
    // certificate names).
    explicit SimServer(const std::string& world_json, const std::string& address = "127.0.0.1");
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    int port() const { return port_; }
    // "https://<address>:<port>"
    std::string base_url() const;
    // The CA file that signs the server's certificate.
    const std::string& ca_file() const { return ca_file_; }

    // Requests of the REST client, in arrival order (the simulator's own
    // endpoints left out).
    std::vector<JournalEntry> journal() const;
    // Replaces settings of the test hooks (faults, untrusted_certificate)
    // with the JSON object given; throws when the simulator refuses.
    void set_hooks(const std::string& json) const;
    // Most requests the simulator ever served at the same time.
    int max_in_flight() const;

    // Base64 of "user:password" of the world's user.
    static std::string login();

private:
    kx_test::TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string ca_file_;
    // The simulator's own endpoints.
    std::unique_ptr<kx_test::SimClient> client_;
};

// Counts the journal entries of one method and path.
int count_requests(const std::vector<JournalEntry>& journal, const std::string& method, const std::string& path);

// A world with two datacenters, nested folders, pools, a folder of cluster
// service machines, hosts, networks and datastores.
std::string listing_world();

} // namespace kx_rest_test
