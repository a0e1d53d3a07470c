// Inventory paths, the folder and the resource pool of a machine and free
// machine names, against the simulator; identifiers taken out of paths.
#include "curlapi.h"

#include "ops_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kx_rest_test::count_requests;
using kx_rest_test::OpsSimTest;

using InventoryPaths = OpsSimTest;

// get_moref takes the text between the last "(" and the last ")". When the ")" is missing or comes
// before that "(", it returns false and leaves the output untouched. Empty parentheses also return
// false, but the output is set to "".
TEST(InventoryPathText, IdentifierIsBetweenTheLastParentheses)
{
    struct Case {
        const char* path;
        bool result;
        const char* id; // "unchanged": the output keeps its text
    };
    const Case cases[] = {
        {"/DC One/Cluster A(domain-c1)", true, "domain-c1"},
        {"/DC One/ds (2)(datastore-2)", true, "datastore-2"},
        {"/DC One/Cluster A/esx1.lab(host-1)", true, "host-1"},
        {"/DC/empty()", false, ""},
        {"/DC/reversed)(", false, "unchanged"},
        {"/DC/a(b)c(d", false, "unchanged"},
        {"/DC/none", false, "unchanged"},
        {"", false, "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string id = "unchanged";
        EXPECT_EQ(get_moref(c.path, id), c.result);
        EXPECT_EQ(id, c.id);
    }
    // The name just before "(" must end in "vCLS", case-sensitively: "myvCLS" passes, while
    // "vCLS-apps" and "vcls" do not.
    EXPECT_TRUE(is_folder_name_vcls("/DC One/vCLS(group-v4)"));
    EXPECT_TRUE(is_folder_name_vcls("/DC One/prod/myvCLS(group-v9)"));
    EXPECT_FALSE(is_folder_name_vcls("/DC One/vCLS-apps(group-v5)"));
    EXPECT_FALSE(is_folder_name_vcls("/DC One/vcls(group-v6)"));
}

class Hierarchies : public OpsSimTest {
protected:
    // The datacenters and clusters are listed once here and serve as the parents of every query; a
    // failed listing stops the test before its body runs.
    void SetUp() override
    {
        curlAPI client(settings());
        ASSERT_EQ(client.get_objects_list("datacenter", "", datacenters_, "", ""), 0);
        ASSERT_EQ(client.get_objects_list("cluster", "", clusters_, "", ""), 0);
    }

    vmware_moref_vec datacenters_;
    vmware_moref_vec clusters_;
};

TEST_F(Hierarchies, PathsOfEveryKindWithTheirIdentifiers)
{
    curlAPI client(settings());
    std::vector<std::string> clusters;
    // Each entry is built as "/datacenter name/object name(identifier)".
    ASSERT_EQ(client.get_one_level_instances_with_hierarchy("cluster", datacenters_, clusters, ""), 0);
    EXPECT_EQ(clusters, (std::vector<std::string>{"/DC One/Cluster A(domain-c1)"}));

    // Results are appended, so an entry already in the list stays first.
    std::vector<std::string> networks = {"/kept/before(network-0)"};
    ASSERT_EQ(client.get_one_level_instances_with_hierarchy("network", datacenters_, networks, ""), 0);
    EXPECT_EQ(networks, (std::vector<std::string>{"/kept/before(network-0)", "/DC One/VM Network(network-1)",
                                                  "/DC One/dv pg(dvportgroup-1)"}));

    // The folder of cluster service machines is dropped, also from what
    // the list held before.
    std::vector<std::string> folders = {"/Old/vCLS(group-v90)", "/Old/keep(group-v91)"};
    ASSERT_EQ(client.get_vm_folder_hierarchy(datacenters_, folders), 0);
    EXPECT_EQ(folders, (std::vector<std::string>{"/Old/keep(group-v91)", "/DC One/vm(group-v1)",
                                                 "/DC One/prod(group-v2)", "/DC One/web tier(group-v3)",
                                                 "/DC One/vCLS-apps(group-v5)", "/DC Two/vm(group-v10)"}));

    // Only connected hosts, in clusters and stand-alone.
    std::vector<std::string> hosts;
    // Cluster hosts come before stand-alone hosts of the same datacenter; esx2.lab and esx4.lab
    // are left out.
    ASSERT_EQ(client.get_hosts_hierarchy(datacenters_, clusters_, hosts), 0);
    EXPECT_EQ(hosts, (std::vector<std::string>{"/DC One/Cluster A/esx1.lab(host-1)", "/DC One/esx3.lab(host-3)",
                                               "/DC Two/esx5.lab(host-5)"}));

    // Pools of the cluster, then of every host (a cluster's pools again).
    std::vector<std::string> pools;
    // Unlike the host list, esx2.lab and esx4.lab appear here, each with the pools of its own
    // parent: cluster hosts repeat resgroup-1 and resgroup-2.
    ASSERT_EQ(client.get_resource_pool_hierarchy(datacenters_, clusters_, pools), 0);
    EXPECT_EQ(pools, (std::vector<std::string>{
                         "/DC One/Cluster A/Resources(resgroup-1)", "/DC One/Cluster A/gold(resgroup-2)",
                         "/DC One/esx1.lab/Resources(resgroup-1)", "/DC One/esx1.lab/gold(resgroup-2)",
                         "/DC One/esx2.lab/Resources(resgroup-1)", "/DC One/esx2.lab/gold(resgroup-2)",
                         "/DC One/esx3.lab/Resources(resgroup-3)", "/DC One/esx4.lab/Resources(resgroup-4)",
                         "/DC Two/esx5.lab/Resources(resgroup-5)"}));

    // Only accessible datastores; a name with parentheses keeps its path.
    std::vector<std::string> datastores;
    ASSERT_EQ(client.get_datastore_hierarchy(datacenters_, datastores), 0) << log();
    EXPECT_EQ(datastores, (std::vector<std::string>{"/DC One/ds1(datastore-1)", "/DC One/ds (2)(datastore-2)",
                                                    "/DC Two/local5(datastore-5)"}));
    EXPECT_EQ(log_count("Error:"), 0) << log();
}

TEST_F(Hierarchies, AFailedListingEndsThePathsAndKeepsThoseFound)
{
    // The vector parameter is written in its expanded library spelling, as it appears in the
    // logged signature.
    const std::string sig = "int curlAPI::get_datastore_hierarchy(const vmware_moref_vec&, "
                            "std::vector<std::__cxx11::basic_string<char> >&)";
    curlAPI client(settings());
    // The stand-alone hosts of the first datacenter cannot be listed.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/host","nth":2,"status":500}]})");
    std::vector<std::string> hosts;
    EXPECT_EQ(client.get_hosts_hierarchy(datacenters_, clusters_, hosts), 1);
    EXPECT_EQ(hosts, (std::vector<std::string>{"/DC One/Cluster A/esx1.lab(host-1)"}));

    // The details of the second datastore are an error answer.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/datastore/datastore-2","status":500}]})");
    std::vector<std::string> datastores;
    // The 500 answer for datastore-2 is reported as unparsable JSON; datastore-1 is kept and DC
    // Two's datastore is not added.
    EXPECT_EQ(client.get_datastore_hierarchy(datacenters_, datastores), 1);
    EXPECT_EQ(datastores, (std::vector<std::string>{"/DC One/ds1(datastore-1)"}));
    EXPECT_EQ(log_count("Error: " + sig + ": unable to parse json from url: " + sim_.base_url() +
                        "/rest/vcenter/datastore/datastore-2"),
              1)
        << log();

    // Each point of failure has its own message: the listing (503 here), the details answer above,
    // and a connection reset during the parallel detail transfers below.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/datastore","status":503}]})");
    EXPECT_EQ(client.get_datastore_hierarchy(datacenters_, datastores), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": unable to get datastore hierarchy"), 1);

    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/datastore/datastore-1","reset":true}]})");
    EXPECT_EQ(client.get_datastore_hierarchy(datacenters_, datastores), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": unable to transfer list of urls"), 1);
    // The hooks stay on the simulator until cleared, so they are removed before the fixture ends.
    clear_faults();
}

TEST_F(InventoryPaths, FolderAndPoolOfAMachineInANestedFolder)
{
    const std::string sig =
        "int curlAPI::get_attribute_of_vm(const string&, std::string&, const attribute_function&, const string&)";
    conf s = settings();
    s.curl_workers = 1; // the candidates are asked in list order
    curlAPI client(s);
    std::string folder;
    std::string pool;
    // Only the identifier of the folder is returned, not its path.
    ASSERT_EQ(client.get_folder_of_vm("vm-full", folder), 0) << log();
    EXPECT_EQ(folder, "group-v3");
    ASSERT_EQ(client.get_resource_pool_of_vm("vm-full", pool), 0) << log();
    EXPECT_EQ(pool, "resgroup-2");
    ASSERT_EQ(client.get_folder_of_vm("vm-app", folder), 0);
    EXPECT_EQ(folder, "group-v10");

    // An error answer is never taken for a match, however long it is.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","nth":1,"status":401,)"
                   R"("body":"{\"error_type\":\"UNAUTHENTICATED\",\"messages\":[]}"}]})");
    folder = "unchanged";
    ASSERT_EQ(client.get_folder_of_vm("vm-full", folder), 0) << log();
    EXPECT_EQ(folder, "group-v3");
    // Neither is a success answer that is not a list of machines.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/api/vcenter/vm","status":200,"body":"{\"value\":[1]}"}]})");
    folder = "unchanged";
    EXPECT_EQ(client.get_folder_of_vm("vm-full", folder), 1);
    EXPECT_EQ(folder, "unchanged");
    EXPECT_EQ(log_count("Error: " + sig + ": unable to find folders that contains VM: vm-full"), 1) << log();

    clear_faults();
    // A machine in no resource pool gives 1 and the message names the kind of container looked
    // for.
    EXPECT_EQ(client.get_resource_pool_of_vm("vm-gone", pool), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": unable to find resource_pools that contains VM: vm-gone"), 1);
    // The folder list is fetched first, so its failure ends the search before any candidate is
    // asked.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/folder","status":500}]})");
    EXPECT_EQ(client.get_folder_of_vm("vm-full", folder), 1);
    EXPECT_EQ(log_count("Error: " + sig + ": unable to get list of VM folders"), 1) << log();
    clear_faults();
}

TEST_F(InventoryPaths, FreeNamesAreBuiltOnTheGivenName)
{
    curlAPI client(settings());
    bool exists = false;
    ASSERT_EQ(client.vm_name_exists("app server", "group-v2", exists), 0); // the name is escaped in the query
    EXPECT_TRUE(exists);
    // The name is escaped, so "&filter.names=web" stays part of the name rather than becoming a
    // second filter, and no machine matches.
    ASSERT_EQ(client.vm_name_exists("a&filter.names=web", "group-v2", exists), 0);
    EXPECT_FALSE(exists);
    // A name in its stored form (db "main" read from a description) is
    // looked for as the name that a creation would give.
    ASSERT_EQ(client.vm_name_exists(R"(db \"main\")", "group-v2", exists), 0);
    EXPECT_TRUE(exists);
    std::string stored = R"(db \"main\")";
    // The suffix is appended to the stored form, backslashes included.
    ASSERT_EQ(client.get_free_vm_name("group-v2", stored), 0);
    EXPECT_EQ(stored, R"(db \"main\"_2)");

    std::string name = "web";
    // Candidates start at _2: "web" and "web_2" are taken in group-v2, so "web_3" is the first
    // free one.
    ASSERT_EQ(client.get_free_vm_name("group-v2", name), 0) << log();
    EXPECT_EQ(name, "web_3");
    EXPECT_EQ(log_count("Info: Virtual machine with the name 'web' exists in vSphere in folder 'group-v2'"), 1);
    EXPECT_EQ(log_count("Info: Virtual machine with the name 'web_2' exists in vSphere in folder 'group-v2'"), 1);
    EXPECT_EQ(log_count("Info: Checking new VM name: 'web_2'"), 1);
    EXPECT_EQ(log_count("Info: Checking new VM name: 'web_3'"), 1);
    EXPECT_EQ(log_count("Info: Virtual machine will be created with the name: 'web_3'"), 1) << log();

    // The same name is free in another folder.
    name = "web";
    ASSERT_EQ(client.get_free_vm_name("group-v3", name), 0);
    EXPECT_EQ(name, "web");

    // A listing that fails leaves the name as it was.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/vm","status":500}]})");
    // On failure the call returns 1, the name keeps its value and both the caller's and
    // vm_name_exists' messages are logged.
    EXPECT_EQ(client.get_free_vm_name("group-v2", name), 1);
    EXPECT_EQ(name, "web");
    // Two blanks before "folder" in the message; the log keeps one.
    EXPECT_EQ(log_count("Error: Unable to check existence of virtual machine, name: 'web', folder: 'group-v2'"), 1)
        << log();
    EXPECT_EQ(log_count("Error: int curlAPI::vm_name_exists(const string&, const string&, bool&): can't get list of "
                        "virtual machines in folder: group-v2"),
              1);
    clear_faults();
}

TEST_F(InventoryPaths, TheSearchForAFreeNameStopsAfterItsBound)
{
    // The bound is global, so the test checks its default before changing it.
    ASSERT_EQ(free_vm_name_limit(), 10000u);
    // Every candidate is taken.
    sim_.set_hooks(R"({"faults":[{"method":"GET","path":"/rest/vcenter/vm","status":200,)"
                   R"("body":"{\"value\":[{\"vm\":\"vm-1\",\"name\":\"taken\"}]}"}]})");
    set_free_vm_name_limit(4);
    curlAPI client(settings());
    std::string name = "web";
    const int result = client.get_free_vm_name("group-v2", name);
    // The default is restored right after the call and before any check, so the tests that follow
    // see 10000 whatever the results below.
    set_free_vm_name_limit(10000);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(name, "web");
    // With a limit of 4, the names checked are "web", "web_2", "web_3" and "web_4", which makes
    // four listings, and "web_5" is never tried.
    EXPECT_EQ(count_requests(sim_.journal(), "GET", "/rest/vcenter/vm"), 4);
    EXPECT_EQ(log_count("Info: Checking new VM name: 'web_4'"), 1);
    EXPECT_EQ(log_count("Checking new VM name: 'web_5'"), 0);
    EXPECT_EQ(log_count("Error: Unable to find a free name for virtual machine 'web' in folder 'group-v2' after 4 "
                        "names"),
              1)
        << log();
    clear_faults();
}

} // namespace
