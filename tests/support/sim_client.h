// A client of the simulated vCenter Server's own endpoints (/_sim/...), for
// tests that run next to it: with sim/vcenter/with_sim.py, which names its
// sim-info.json in KX_SIM_INFO, or with a simulator a test started itself.
#pragma once

#include <string>

namespace kx_test {

class SimClient {
public:
    // Reads the address, the CA file and the first user of the world from
    // the simulator's sim-info.json; throws std::runtime_error when it
    // cannot.
    explicit SimClient(const std::string& sim_info);
    // The simulator that with_sim.py runs next to this process; throws when
    // KX_SIM_INFO is not set.
    static SimClient from_environment();

    // "https://host:port"
    std::string base_url() const;
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // The CA file that signs the server's certificate.
    const std::string& ca_file() const { return ca_file_; }
    // The thumbprint of the server's certificate ("AB:CD:...").
    const std::string& thumbprint() const { return thumbprint_; }
    const std::string& state_dir() const { return state_dir_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // "user:password" of that user.
    std::string credential() const { return user_ + ":" + password_; }

    // A request with the user's Basic credentials; returns the body. Throws
    // std::runtime_error when the transfer fails or the status is 300 or more.
    std::string request(const std::string& method, const std::string& path, const std::string& body = "") const;
    // Replaces settings of the test hooks with the JSON object given.
    void set_hooks(const std::string& json) const;
    // No faults, the trusted certificate, the certificate bundle it made.
    void reset_hooks() const;

private:
    std::string host_;
    int port_ = 0;
    std::string ca_file_;
    std::string thumbprint_;
    std::string state_dir_;
    std::string user_;
    std::string password_;
};

} // namespace kx_test
