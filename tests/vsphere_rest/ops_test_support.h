// Fixture of the tests of machine operations against the simulator: a
// world with a machine that has every kind of device, running machines with
// guest programs, nested folders, pools, hosts in several states and
// datastores.
#pragma once

#include "curlapi.h"
#include "rest_test_support.h"
#include "sim_server.h"

#include <string>
#include <vector>

namespace kx_rest_test {

// The world of the operation tests.
std::string operations_world();

// The credentials of the guests of the world's running machines.
extern const char* const kGuestUser;
extern const char* const kGuestPassword; // holds a double quote and a backslash

class OpsSimTest : public RestTest {
protected:
    OpsSimTest() : sim_(operations_world()) {}

    conf settings(bool verbose = false) const
    {
        conf s;
        s.vcenter = sim_.base_url();
        s.login = SimServer::login();
        s.ca_info = sim_.ca_file();
        s.timeout = 20;
        s.curl_verbose = verbose;
        return s;
    }

    // Makes the next GET of /api/vcenter/vm/<vm> answer `status` and `body`.
    void answer_machine_with(const std::string& vm, int status, const std::string& body) const;
    // Removes every fault rule.
    void clear_faults() const { sim_.set_hooks(R"({"faults":[]})"); }

    // The bodies of the POST requests as the client logged them (verbose).
    std::vector<std::string> logged_post_bodies() const;

    SimServer sim_;
};

// Every field of a description as one "path=value" line each, for
// comparisons that show which field differs.
std::vector<std::string> spec_fields(const VMSpec& spec);

} // namespace kx_rest_test
