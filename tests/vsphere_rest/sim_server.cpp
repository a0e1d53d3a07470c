/*
 * Starts the simulator as a child python3 process, reads its "ready <port>" line over a pipe, and
 * then reaches it through a SimClient built from the info file the simulator writes into its state
 * directory. Every other member relies on the port_, ca_file_ and client_ that the constructor
 * sets, so it has to finish before any of them is used. The journal is read straight from the
 * journal log in the state directory, one JSON object per line. Hooks and the in-flight count go
 * through the simulator's own endpoints. The destructor stops the child with SIGTERM and reaps it.
 */
#include "sim_server.h"

#include "child_process.h"
#include "kx_utils_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kx_rest_test {

namespace {

// The credential of the world's user that login() encodes; listing_world names the same pair, so a
// client using login() is accepted by a simulator started with that world.
const char* const kUser = "administrator@vsphere.local";
const char* const kPassword = "Secret-Pass1";

} // namespace

// The listen address ends in ":0", so the operating system picks a free port and the simulator
// reports which one. Throws when pipe or fork fails or when the first line read is not the ready
// line.
SimServer::SimServer(const std::string& world_json, const std::string& address) : address_(address)
{
    const std::string world = dir_ / "world.json";
    const std::string state = dir_ / "state";
    kx_test::write_file(world, world_json);
    const std::string script = std::string(KX_SOURCE_DIR) + "/sim/vcenter/server.py";
    const std::string listen = address_ + ":0";

    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 gives the child a stdout copy
    // without that flag, so only stdout reaches the simulator.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The parent closes its write end after the fork, so read_line can see end of input if the
    // child exits without printing.
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, PR_SET_PDEATHSIG sends the simulator SIGTERM when the test process dies, so no
    // server outlives a crashed test. If execlp returns, _exit(127) ends the child without running
    // any of the parent's copied cleanup.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execlp("python3", "python3", script.c_str(), "--world", world.c_str(), "--state-dir", state.c_str(),
                 "--listen", listen.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The simulator prints "ready <port>" first.
    const std::string line = kx_test::read_line(fds[0], 60);
    ::close(fds[0]);
    // Anything but "ready ", including an empty line from a child that failed to start, kills and
    // reaps the child before throwing, and the line read goes into the message.
    if (line.compare(0, 6, "ready ") != 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the simulator did not report ready: '" + line + "'");
    }
    // For a line "ready 8443", substr(6) is "8443" and port_ becomes 8443.
    port_ = std::stoi(line.substr(6));
    // The simulator writes sim-info.json into the state directory; the CA file path is cached from
    // it so ca_file() can return a reference.
    client_ = std::make_unique<kx_test::SimClient>(state + "/sim-info.json");
    ca_file_ = client_->ca_file();
}

SimServer::~SimServer()
{
    // pid_ is positive only when the fork succeeded and the failed-ready path did not reset it.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string SimServer::base_url() const
{
    return "https://" + address_ + ":" + std::to_string(port_);
}

// Static, because the credential is fixed rather than tied to one server instance.
std::string SimServer::login()
{
    return kx_utils_common::base64_encode(std::string(kUser) + ":" + kPassword);
}

// Re-reads the whole file on each call, so it sees every request logged up to that moment.
// boost::json's parse and at() throw on a malformed line or a missing key.
std::vector<JournalEntry> SimServer::journal() const
{
    std::vector<JournalEntry> out;
    std::ifstream in(dir_ / "state/journal.log");
    std::string line;
    while (std::getline(in, line)) {
        const auto entry = boost::json::parse(line).as_object();
        JournalEntry e;
        e.method = entry.at("method").as_string().c_str();
        e.path = entry.at("path").as_string().c_str();
        e.query = entry.at("query").as_string().c_str();
        e.body = entry.at("body").as_string().c_str();
        const auto& status = entry.at("status");
        // The status is an integer for an HTTP answer and a string such as "reset" otherwise; any
        // other JSON type leaves it empty.
        if (status.is_int64()) {
            e.status = std::to_string(status.as_int64());
        } else if (status.is_string()) {
            e.status = status.as_string().c_str();
        }
        // Requests to "/_sim/", which set_hooks and max_in_flight send, are dropped so that tests
        // count only the client's requests.
        if (e.path.compare(0, 6, "/_sim/") != 0) {
            out.push_back(e);
        }
    }
    return out;
}

void SimServer::set_hooks(const std::string& json) const
{
    client_->set_hooks(json);
}

int SimServer::max_in_flight() const
{
    const auto state = boost::json::parse(client_->request("GET", "/_sim/state"));
    // to_number throws unless the JSON number converts exactly to int64.
    return static_cast<int>(state.at("requests").at("max_in_flight").to_number<std::int64_t>());
}

// Matches method and path exactly and ignores the query, so "GET /a?x=1" and "GET /a" both count
// for ("GET", "/a").
int count_requests(const std::vector<JournalEntry>& journal, const std::string& method, const std::string& path)
{
    int n = 0;
    for (const auto& e : journal) {
        if (e.method == method && e.path == path) {
            ++n;
        }
    }
    return n;
}

// Its user and password match kUser and kPassword. The quoted name of vm-2 and the names with
// spaces exercise escaping.
std::string listing_world()
{
    return R"({
  "users": {"administrator@vsphere.local": "Secret-Pass1"},
  "datacenters": [
    {"datacenter": "datacenter-1", "name": "DC One"},
    {"datacenter": "datacenter-2", "name": "DC Two"}
  ],
  "folders": [
    {"folder": "group-v1", "name": "vm", "type": "VIRTUAL_MACHINE", "datacenter": "datacenter-1"},
    {"folder": "group-v2", "name": "prod", "type": "VIRTUAL_MACHINE", "parent": "group-v1"},
    {"folder": "group-v3", "name": "web tier", "type": "VIRTUAL_MACHINE", "parent": "group-v2"},
    {"folder": "group-v4", "name": "vCLS", "type": "VIRTUAL_MACHINE", "parent": "group-v1"},
    {"folder": "group-h1", "name": "host", "type": "HOST", "datacenter": "datacenter-1"},
    {"folder": "group-v10", "name": "vm", "type": "VIRTUAL_MACHINE", "datacenter": "datacenter-2"}
  ],
  "clusters": [
    {"cluster": "domain-c1", "name": "Cluster A", "datacenter": "datacenter-1", "ha_enabled": true, "drs_enabled": false}
  ],
  "hosts": [
    {"host": "host-1", "name": "esx1.lab", "datacenter": "datacenter-1", "cluster": "domain-c1",
     "connection_state": "CONNECTED", "power_state": "POWERED_ON"},
    {"host": "host-2", "name": "esx2.lab", "datacenter": "datacenter-2",
     "connection_state": "CONNECTED", "power_state": "POWERED_ON"}
  ],
  "resource_pools": [
    {"resource_pool": "resgroup-1", "name": "Resources", "cluster": "domain-c1"},
    {"resource_pool": "resgroup-2", "name": "gold", "parent": "resgroup-1"},
    {"resource_pool": "resgroup-10", "name": "Resources", "host": "host-2"}
  ],
  "networks": [
    {"network": "network-1", "name": "VM Network", "type": "STANDARD_PORTGROUP", "datacenter": "datacenter-1"},
    {"network": "dvportgroup-2", "name": "dv pg", "type": "DISTRIBUTED_PORTGROUP", "datacenter": "datacenter-2"}
  ],
  "datastores": [
    {"datastore": "datastore-1", "name": "ds1", "type": "VMFS", "datacenter": "datacenter-1",
     "accessible": true, "multiple_host_access": false, "thin_provisioning_supported": true,
     "capacity": 107374182400, "free_space": 53687091200},
    {"datastore": "datastore-2", "name": "nfs 2", "type": "NFS", "datacenter": "datacenter-2",
     "accessible": false, "multiple_host_access": true, "thin_provisioning_supported": false,
     "capacity": 1073741824, "free_space": 0}
  ],
  "vms": [
    {"vm": "vm-1", "folder": "group-v3", "resource_pool": "resgroup-2", "host": "host-1",
     "power_state": "POWERED_ON",
     "info": {"name": "web-01", "cpu": {"count": 2}, "memory": {"size_MiB": 4096},
              "disks": {
                "2000": {"type": "SCSI", "capacity": 1048576, "scsi": {"bus": 0, "unit": 0},
                         "backing": {"type": "VMDK_FILE", "vmdk_file": "[ds1] web-01/web-01.vmdk"}},
                "2001": {"type": "SCSI", "capacity": 1048576, "scsi": {"bus": 0, "unit": 1},
                         "backing": {"type": "VMDK_FILE", "vmdk_file": "[ds1] web-01/web-01_1.vmdk"}}}}},
    {"vm": "vm-2", "folder": "group-v2", "resource_pool": "resgroup-1", "host": "host-1",
     "info": {"name": "db \"main\"", "cpu": {"count": 4}, "memory": {"size_MiB": 8192}}},
    {"vm": "vm-3", "folder": "group-v4", "resource_pool": "resgroup-1", "host": "host-1",
     "power_state": "POWERED_ON",
     "info": {"name": "vCLS-6a0bd4d7-3c1c-4e0c-9f4b-3e2a1c5b7d90", "cpu": {"count": 1}, "memory": {"size_MiB": 128}}},
    {"vm": "vm-4", "folder": "group-v10", "resource_pool": "resgroup-10", "host": "host-2",
     "info": {"name": "app", "cpu": {"count": 1}, "memory": {"size_MiB": 1024}}}
  ]
})";
}

} // namespace kx_rest_test
