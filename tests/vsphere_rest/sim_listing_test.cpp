// Inventory listings against the simulated vCenter Server: two
// datacenters, nested folders, pools and a folder of cluster service
// machines (see listing_world()).
#include "curlapi.h"

#include "rest_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kx_rest_test::count_requests;
using kx_rest_test::RestTest;
using kx_rest_test::SimServer;
using kx_rest_test::SimTest;

using Listing = SimTest;

// Prefix of the log lines that the outer machine listing writes.
const std::string sig_vm_list = "int curlAPI::get_vm_list(std::vector<vmware_vm_info>&)";

// Machine ids of a listing in order; a default-constructed entry gives "".
std::vector<std::string> ids(const std::vector<vmware_vm_info>& vms)
{
    std::vector<std::string> out;
    for (const auto& vm : vms) {
        out.push_back(vm.vm);
    }
    return out;
}

TEST_F(Listing, MachinesOfEveryPoolAndFolderInParallel)
{
    conf s = settings();
    // Two workers and 40 ms of latency per machine request make the requests overlap, so
    // max_in_flight() can show that the worker count bounds concurrency.
    s.curl_workers = 2;
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","latency_ms":40}]})");
    curlAPI client(s);
    // The leading default entry must survive as ids()[0] == "", which shows that get_vm_list
    // appends to the vector instead of replacing it.
    std::vector<vmware_vm_info> vms(1); // appended to
    ASSERT_EQ(client.get_vm_list(vms), 0) << log();

    // Datacenter 1: pools resgroup-1 and resgroup-2 times four machine
    // folders; datacenter 2: one pool, one folder.
    const auto journal = sim_.journal();
    // 2 pools × 4 folders in datacenter 1, plus 1 × 1 in datacenter 2, gives 9.
    EXPECT_EQ(count_requests(journal, "GET", "/api/vcenter/vm"), 9);
    std::vector<std::string> queries;
    for (const auto& e : journal) {
        if (e.path == "/api/vcenter/vm") {
            queries.push_back(e.query);
        }
    }
    ASSERT_EQ(queries.size(), 9u);
    // Each query names its datacenter, folder and pool in this fixed order, so the comparison is
    // of whole query strings.
    EXPECT_NE(std::find(queries.begin(), queries.end(),
                        "datacenters=datacenter-1&folders=group-v4&resource_pools=resgroup-2"),
              queries.end());
    EXPECT_NE(std::find(queries.begin(), queries.end(),
                        "datacenters=datacenter-2&folders=group-v10&resource_pools=resgroup-10"),
              queries.end());
    EXPECT_LE(sim_.max_in_flight(), 2);

    // In the order of the requests: pool by pool, folder by folder.
    ASSERT_EQ(ids(vms), (std::vector<std::string>{"", "vm-2", "vm-3", "vm-1", "vm-4"}));
    // The name keeps its JSON escapes as raw text: the expected value is db \"main\", backslashes
    // included.
    EXPECT_EQ(vms[1].name, "db \\\"main\\\"");
    EXPECT_EQ(vms[1].cpu_count, "4");
    EXPECT_EQ(vms[1].memory_size_MiB, "8192");
    EXPECT_EQ(vms[1].power_state, "POWERED_OFF");
    EXPECT_EQ(vms[2].name, ""); // cluster service machine: listed without its name
    EXPECT_EQ(vms[2].power_state, "POWERED_ON");
    EXPECT_EQ(vms[3].name, "web-01");
    EXPECT_EQ(vms[4].name, "app");
}

TEST_F(Listing, SkippedAnswersOfTheMachineListingLeaveATrace)
{
    // One request at a time, so that the simulator counts them in list
    // order: the second (pool resgroup-1, folder group-v2) holds vm-2, the
    // third (resgroup-1, group-v3) nothing.
    conf s = settings();
    // With one worker the requests go out strictly in list order, so the nth rules below hit known
    // URLs.
    s.curl_workers = 1;
    curlAPI client(s);
    const std::string url2 =
        sim_.base_url() + "/api/vcenter/vm?datacenters=datacenter-1&folders=group-v2&resource_pools=resgroup-1";
    const std::string url3 =
        sim_.base_url() + "/api/vcenter/vm?datacenters=datacenter-1&folders=group-v3&resource_pools=resgroup-1";
    // As the assertions below show, the 400 answer lands on url2 (losing vm-2) and the malformed
    // body on url3.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","nth":2,"status":400},
                                 {"method":"GET","path":"/api/vcenter/vm","nth":2,"status":200,"body":"[{oops"}]})");
    std::vector<vmware_vm_info> vms;
    // Skipped answers only warn: the listing still succeeds with the machines of the other
    // answers.
    ASSERT_EQ(client.get_vm_list(vms), 0);
    EXPECT_EQ(ids(vms), (std::vector<std::string>{"vm-3", "vm-1", "vm-4"}));
    EXPECT_NE(log().find("Warning: " + sig_vm_list + ": skipped the answer of " + url2 +
                         ", HTTP status 400: {\"error_type\": \"INVALID_ARGUMENT\""),
              std::string::npos)
        << log();
    // A malformed answer is reported twice, by the per-answer parser (shape and parse error) and
    // then as a skip by the outer listing.
    EXPECT_NE(log().find("int curlAPI::get_vm_list(const string&, std::vector<vmware_vm_info>&): json value is not an "
                         "array of VM objects"),
              std::string::npos);
    EXPECT_NE(log().find("int curlAPI::get_vm_list(const string&, std::vector<vmware_vm_info>&): boost::json: "),
              std::string::npos);
    EXPECT_NE(log().find("Warning: " + sig_vm_list + ": skipped the answer of " + url3 +
                         ", HTTP status 200: the answer is not a list of machines"),
              std::string::npos)
        << log();

    // A transfer that fails fails the listing.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","reset":true}]})");
    vms.clear();
    // A reset connection is a transfer failure, not a skipped answer, so the whole listing returns
    // 1.
    EXPECT_EQ(client.get_vm_list(vms), 1);
    EXPECT_NE(log().find(sig_vm_list + ": unable to transfer list of urls"), std::string::npos);

    // A listing that fails names its datacenter.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/resource-pool","status":503}]})");
    // The failure happens before any machine request, in the pool listing of the first datacenter,
    // which is named in the log.
    EXPECT_EQ(client.get_vm_list(vms), 1);
    EXPECT_NE(log().find(sig_vm_list + ": unable to get list of resource pool for datacenter: DC One"),
              std::string::npos);
}

TEST_F(Listing, MachineListingWithoutOneUsableAnswerFails)
{
    // Nine requests (see MachinesOfEveryPoolAndFolderInParallel); none
    // gives a list of machines. One that does is enough for a listing.
    const struct {
        // Label for SCOPED_TRACE.
        const char* name;
        const char* hooks;
        // Expected return of get_vm_list; it is also the number of new "no request succeeded"
        // lines.
        int result;
    } cases[] = {
        {"every request refused", R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","status":503}]})", 1},
        {"error answers and answers that are no list",
         R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","times":4,"status":401},
                       {"method":"GET","path":"/api/vcenter/vm","status":200,"body":"{}"}]})",
         1},
        {"one folder answers", R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","times":8,"status":500}]})", 0},
    };
    conf s = settings();
    s.curl_workers = 1;
    curlAPI client(s);
    // The count 9 in the message is the number of requests sent.
    const std::string failed = "Error: " + sig_vm_list + ": no request of the machine listing succeeded (9 sent)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.set_hooks(c.hooks);
        // The log grows across cases, so each case compares against the count taken before its own
        // call.
        const int before = log_count(failed);
        std::vector<vmware_vm_info> vms;
        EXPECT_EQ(client.get_vm_list(vms), c.result);
        EXPECT_EQ(log_count(failed), before + c.result) << log();
    }
}

TEST_F(Listing, ObjectsOfOneType)
{
    curlAPI client(settings());
    // Starts with one placeholder, so 5 means the placeholder plus the four machine folders of
    // datacenter-1 (group-v1 to group-v4).
    vmware_moref_vec folders(1);
    // The fifth argument is the key whose value goes into `extra`; here the folder type.
    ASSERT_EQ(client.get_objects_list("folder", "?filter.type=VIRTUAL_MACHINE&filter.datacenters=datacenter-1", folders,
                                      "", "\"type\""),
              0);
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[1].id, "group-v1");
    EXPECT_EQ(folders[3].id, "group-v3");
    EXPECT_EQ(folders[3].name, "web tier");
    EXPECT_EQ(folders[4].name, "vCLS");
    EXPECT_EQ(folders[4].extra, "VIRTUAL_MACHINE");
    // The extra key matches only as JSON text, in quotes.
    vmware_moref_vec unquoted;
    ASSERT_EQ(client.get_objects_list("folder", "?filter.folders=group-v2", unquoted, "", "type"), 0);
    ASSERT_EQ(unquoted.size(), 1u);
    EXPECT_EQ(unquoted[0].extra, "");

    vmware_moref_vec pools;
    // With "resource_pool" as fourth argument, the ids are read as resgroup-N.
    ASSERT_EQ(client.get_objects_list("resource-pool", "", pools, "resource_pool", ""), 0);
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[1].id, "resgroup-2");
    EXPECT_EQ(pools[1].name, "gold");

    vmware_moref_vec none;
    // A filter with no match still succeeds, with an empty list.
    EXPECT_EQ(client.get_objects_list("vm", "?filter.names=nothing", none, "", ""), 0);
    EXPECT_TRUE(none.empty());
    // An unknown filter is refused by the server, and the call returns 1.
    EXPECT_EQ(client.get_objects_list("vm", "?filter.colour=red", none, "", ""), 1);
    // A refused listing names the operation like its other failures do.
    EXPECT_NE(log().find("Error: int curlAPI::get_objects_list(const string&, const string&, vmware_moref_vec&, "
                         "const string&, const string&): response from vSphere: {\"type\": "),
              std::string::npos)
        << log();

    std::vector<std::string> names, vms;
    // Names of both datacenters, in the order of the answer.
    ASSERT_EQ(client.get_one_level_instances("datacenter", names, "", "", false), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"DC One", "DC Two"}));
    ASSERT_EQ(client.get_vms_in_datacenter("datacenter-1", vms), 0);
    EXPECT_EQ(vms, (std::vector<std::string>{"vm-1", "vm-2", "vm-3"}));
    std::vector<std::string> folder_ids, pool_ids;
    // Folders of both datacenters; group-v10 belongs to datacenter 2.
    ASSERT_EQ(client.get_vm_folder_list(folder_ids), 0);
    EXPECT_EQ(folder_ids, (std::vector<std::string>{"group-v1", "group-v2", "group-v3", "group-v4", "group-v10"}));
    ASSERT_EQ(client.get_resource_pools(pool_ids), 0);
    EXPECT_EQ(pool_ids, (std::vector<std::string>{"resgroup-1", "resgroup-2", "resgroup-10"}));
}

TEST_F(Listing, ObjectListAnswersOfTheWrongShape)
{
    const std::string sig =
        "int curlAPI::get_objects_list(const string&, const string&, vmware_moref_vec&, const string&, const string&)";
    // Each wrong shape of the folder listing has its own message; the truncated "{" fails in the
    // JSON parser itself.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", ": json value is not a folder main object"},
        {"{}", ": json value main object folder is empty"},
        {R"({\"value\":{}})", ": json value is not an array of folder"},
        {R"({\"value\":[1]})", ": json value is not a folder object"},
        {R"({\"value\":[{\"folder\":\"group-v1\"},{}]})", ": json value object folder is empty"},
        {"{", ": boost::json: "},
    };
    curlAPI client(settings());
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        // The body is placed inside a JSON string of the hook, which is why its quotes are written
        // as \"; the rule has no method, so it matches the path for any method.
        sim_.set_hooks(std::string(R"({"faults":[{"path":"/rest/vcenter/folder","status":200,"body":")") + body +
                       "\"}]}");
        vmware_moref_vec out;
        EXPECT_EQ(client.get_objects_list("folder", "", out, "", ""), 1);
        EXPECT_NE(log().find(sig + message), std::string::npos) << log();
    }
}

TEST_F(Listing, Summaries)
{
    curlAPI client(settings());
    std::vector<DatacenterSummary> datacenters;
    ASSERT_EQ(client.get_datacenters(datacenters), 0);
    ASSERT_EQ(datacenters.size(), 2u);
    EXPECT_EQ(datacenters[1].datacenter, "datacenter-2");
    EXPECT_EQ(datacenters[1].name, "DC Two");

    std::vector<HostSummary> hosts;
    ASSERT_EQ(client.get_hosts(hosts), 0);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].host, "host-1");
    EXPECT_EQ(hosts[0].name, "esx1.lab");
    EXPECT_EQ(hosts[0].connection_state, "CONNECTED");
    EXPECT_EQ(hosts[0].power_state, "POWERED_ON");

    std::vector<ClusterSummary> clusters;
    ASSERT_EQ(client.get_clusters(clusters), 0);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].cluster, "domain-c1");
    EXPECT_EQ(clusters[0].name, "Cluster A");
    EXPECT_EQ(clusters[0].ha_enabled, "true");
    EXPECT_EQ(clusters[0].drs_enabled, "false");

    std::vector<NetworkSummary> networks;
    ASSERT_EQ(client.get_networks(networks), 0);
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[1].network, "dvportgroup-2");
    EXPECT_EQ(networks[1].name, "dv pg");
    EXPECT_EQ(networks[1].type, "DISTRIBUTED_PORTGROUP");

    std::vector<DatastoreInfo> datastores;
    ASSERT_EQ(client.get_datastore_list(datastores), 0);
    ASSERT_EQ(datastores.size(), 2u);
    EXPECT_EQ(datastores[0].datastore, "datastore-1");
    EXPECT_EQ(datastores[0].capacity, "107374182400");
    // The summary listing fills only id and capacity; the details request adds the rest without
    // changing capacity.
    EXPECT_EQ(datastores[0].name, ""); // filled by the details request
    ASSERT_EQ(client.get_datastore_info(datastores[0]), 0);
    EXPECT_EQ(datastores[0].name, "ds1");
    EXPECT_EQ(datastores[0].accessible, "true");
    EXPECT_EQ(datastores[0].multiple_host_access, "false");
    EXPECT_EQ(datastores[0].thin_provisioning_supported, "true");
    EXPECT_EQ(datastores[0].free_space, "53687091200");
    EXPECT_EQ(datastores[0].type, "VMFS");
    EXPECT_EQ(datastores[0].capacity, "107374182400");
    ASSERT_EQ(client.get_datastore_info(datastores[1]), 0);
    EXPECT_EQ(datastores[1].name, "nfs 2");
    EXPECT_EQ(datastores[1].accessible, "false");
    DatastoreInfo missing;
    missing.datastore = "datastore-99";
    // An unknown datastore returns 1 and logs the server's answer.
    EXPECT_EQ(client.get_datastore_info(missing), 1);
    EXPECT_NE(log().find("int curlAPI::get_datastore_info(DatastoreInfo&): response from vSphere: "),
              std::string::npos);

    std::vector<std::string> disks;
    ASSERT_EQ(client.get_vm_disks("vm-1", disks), 0);
    EXPECT_EQ(disks, (std::vector<std::string>{"2000", "2001"}));
    // An empty disk array only warns and returns 0; disks still holds the two ids of vm-1, so the
    // vector is left as it was.
    ASSERT_EQ(client.get_vm_disks("vm-4", disks), 0);
    EXPECT_EQ(disks.size(), 2u);
    EXPECT_NE(
        log().find("Warning: int curlAPI::get_vm_disks(const string&, std::vector<std::__cxx11::basic_string<char> "
                   ">&): array of disks is empty for VM: vm-4"),
        std::string::npos)
        << log();
}

TEST_F(Listing, SummaryAnswersOfTheWrongShape)
{
    curlAPI client(settings());
    struct Listed {
        const char* path;
        const char* signature;
        std::function<int()> call;
        const char* empty; // message for an empty array; nullptr: success
        const char* not_array;
        const char* not_object;
        const char* empty_object;
    };
    std::vector<HostSummary> hosts;
    std::vector<ClusterSummary> clusters;
    std::vector<NetworkSummary> networks;
    std::vector<DatacenterSummary> datacenters;
    std::vector<DatastoreInfo> datastores;
    std::vector<std::string> disks;
    // Hosts, networks, datacenters and datastores treat an empty array as an error; clusters and
    // disks (empty == nullptr) accept it.
    const Listed listings[] = {
        {"/api/vcenter/host", "int curlAPI::get_hosts(std::vector<HostSummary>&)",
         [&] { return client.get_hosts(hosts); }, ": array of hosts is empty",
         ": json value is not an array of 'HostSummary' objects", ": json value is not 'HostSummary' object",
         ": json object value is empty. Expected Host Summary"},
        {"/api/vcenter/cluster", "int curlAPI::get_clusters(std::vector<ClusterSummary>&)",
         [&] { return client.get_clusters(clusters); }, nullptr,
         ": json value is not an array of 'ClusterSummary' objects", ": json value is not 'ClusterSummary' object",
         ": json object value is empty. Expected Cluster Summary"},
        {"/api/vcenter/network", "int curlAPI::get_networks(std::vector<NetworkSummary>&)",
         [&] { return client.get_networks(networks); }, ": array of networks is empty",
         ": json value is not an array of NetworkSummary objects", ": json value is not NetworkSummary object",
         ": json object value is empty. Expected Network Summary"},
        {"/api/vcenter/datacenter", "int curlAPI::get_datacenters(std::vector<DatacenterSummary>&)",
         [&] { return client.get_datacenters(datacenters); }, ": array of vSphere datacenters is empty",
         ": json value is not an array of 'DatacenterSummary' objects",
         ": json value is not 'DatacenterSummary' object",
         ": json object value is empty. Expected vSphere datacenter summary"},
        {"/api/vcenter/datastore", "int curlAPI::get_datastore_list(std::vector<DatastoreInfo>&)",
         [&] { return client.get_datastore_list(datastores); }, ": array of datastores is empty",
         ": json value is not an array of DatastoreSummary objects", ": json value is not DatastoreSummary object",
         ": json object value is empty. Expected Datastore Summary"},
        {"/api/vcenter/vm/vm-1/hardware/disk",
         "int curlAPI::get_vm_disks(const string&, std::vector<std::__cxx11::basic_string<char> >&)",
         [&] { return client.get_vm_disks("vm-1", disks); }, nullptr,
         ": json value is not an array of 'VmHardwareDiskSummary' objects",
         ": json value is not 'VmHardwareDiskSummary' object",
         ": json object value is empty. Expected VM disk summary"},
    };
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.path);
        const std::string sig = listing.signature;
        // Five bodies per listing: empty array, object instead of array, array with a non-object,
        // array with an empty object, truncated JSON.
        const std::pair<const char*, std::string> bodies[] = {
            {"[]", listing.empty ? listing.empty : ""},
            {"{}", listing.not_array},
            {"[{\\\"name\\\":\\\"x\\\"},1]", listing.not_object},
            {"[{}]", listing.empty_object},
            {"[", ": boost::json: "},
        };
        for (const auto& [body, message] : bodies) {
            SCOPED_TRACE(body);
            sim_.set_hooks(std::string(R"({"faults":[{"path":")") + listing.path + R"(","status":200,"body":")" + body +
                           "\"}]}");
            // An empty expected message means the call must succeed and log nothing to check.
            EXPECT_EQ(listing.call(), message.empty() ? 0 : 1);
            if (!message.empty()) {
                EXPECT_NE(log().find(sig + message), std::string::npos) << log();
            }
        }
        // Another status than 200 is refused with the answer.
        sim_.set_hooks(std::string(R"({"faults":[{"path":")") + listing.path + R"(","status":503}]})");
        EXPECT_EQ(listing.call(), 1);
        EXPECT_NE(log().find(sig + ": response from vSphere: {\"error_type\": \"SERVICE_UNAVAILABLE\""),
                  std::string::npos);
    }
    // The records before a wrong element stay in the list.
    EXPECT_EQ(hosts.size(), 1u);
    // The "x" record comes from the body [{"name":"x"},1]: it is kept although the next element
    // fails the call.
    EXPECT_EQ(hosts[0].name, "x");
}

using EmptyInventory = RestTest;

// A world without hosts, clusters or pools, so the machine listing has nothing to ask for.
TEST_F(EmptyInventory, MachineListingOfADatacenterWithoutHostsIsEmpty)
{
    // No host, hence no resource pool: no machine can exist.
    SimServer sim(R"({
      "users": {"administrator@vsphere.local": "Secret-Pass1"},
      "datacenters": [{"datacenter": "datacenter-1", "name": "DC One"}],
      "folders": [{"folder": "group-v1", "name": "vm", "type": "VIRTUAL_MACHINE", "datacenter": "datacenter-1"}]
    })");
    // Built by hand, because this test uses its own simulator instead of sim_.
    conf s;
    s.vcenter = sim.base_url();
    s.login = SimServer::login();
    s.ca_info = sim.ca_file();
    curlAPI client(s);
    std::vector<vmware_vm_info> vms;
    EXPECT_EQ(client.get_vm_list(vms), 0);
    EXPECT_TRUE(vms.empty());
    // No pool means no machine request is sent at all.
    EXPECT_EQ(count_requests(sim.journal(), "GET", "/api/vcenter/vm"), 0);
    // An empty machine listing is a success and logs no error.
    EXPECT_EQ(log().find("Error"), std::string::npos) << log();
    // Clusters may be absent; hosts and networks may not.
    std::vector<ClusterSummary> clusters;
    EXPECT_EQ(client.get_clusters(clusters), 0);
    std::vector<HostSummary> hosts;
    // An empty host list is an error even when the inventory really has no hosts.
    EXPECT_EQ(client.get_hosts(hosts), 1);
    EXPECT_NE(log().find("int curlAPI::get_hosts(std::vector<HostSummary>&): array of hosts is empty"),
              std::string::npos);
}

} // namespace
