// curlAPI: inventory paths ("/" datacenter, intermediate objects, the
// object's name and its identifier in parentheses), the folder and the
// resource pool that hold a machine, free machine names.
#include "curlapi.h"

#include "json_body.h"
#include "kx_quoting.h"
#include "rest_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>

using kx_rest::log_error;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kDatastoreHierarchySignature =
    "int curlAPI::get_datastore_hierarchy(const vmware_moref_vec&, std::vector<std::__cxx11::basic_string<char> >&)";
const char* const kAttributeSignature =
    "int curlAPI::get_attribute_of_vm(const string&, std::string&, const attribute_function&, const string&)";
const char* const kNameExistsSignature = "int curlAPI::vm_name_exists(const string&, const string&, bool&)";

// Candidates tried by get_free_vm_name before it gives up.
std::atomic<unsigned int> free_name_candidates{10000};

// Joins a parent path and one object into the inventory path form: parent "/dc1" and an object
// named "web" with id "vm-12" give "/dc1/web(vm-12)". The id comes last in parentheses, so
// get_moref reads it back from the last "(" and ")".
std::string path_of(const std::string& parent, const vmware_moref& object)
{
    return parent + "/" + object.name + "(" + object.id + ")";
}

// An answer of the machine listing that names at least one machine: a
// success status and a JSON array that is not empty. Error bodies never
// count, whatever their length.
bool lists_a_machine(long code, const std::string& body)
{
    // A non-success answer is refused before any parsing, so an error body can never count as a
    // listing, whatever it holds.
    if (code != 200) {
        return false;
    }
    // Parsing with an error code turns a body that is not JSON into a plain false instead of an
    // exception.
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    return !ec && value.is_array() && !value.get_array().empty();
}

} // namespace

bool get_moref(const std::string& path, std::string& id)
{
    const auto close = path.rfind(')');
    const auto open = path.rfind('(');
    if (close == std::string::npos || open == std::string::npos || open > close) {
        return false;
    }
    // Worked example: for "/dc/web(vm-12)" the last "(" is at 7 and the last ")" at 13, so the
    // substring starts at 8 with length 5 and gives "vm-12". The id is written before the empty
    // check, so "()" leaves `id` empty.
    id = path.substr(open + 1, close - open - 1);
    return !id.empty();
}

unsigned int free_vm_name_limit()
{
    // The limit is atomic, so a test may change it while another thread runs a search.
    // get_free_vm_name reads it once at the start of each call.
    return free_name_candidates.load();
}

void set_free_vm_name_limit(unsigned int limit)
{
    free_name_candidates.store(limit);
}

bool is_folder_name_vcls(const std::string& path)
{
    return path.find("vCLS(") != std::string::npos;
}

// Lists the objects of one type in each datacenter in turn and appends one "/datacenter/name(id)"
// path per object. `suffix` is appended to a query that already starts with
// "?filter.datacenters=", so it must begin with "&". The first failed listing returns 1, and any
// paths from earlier datacenters stay in `out`.
int curlAPI::get_one_level_instances_with_hierarchy(const std::string& type, const vmware_moref_vec& datacenters,
                                                    std::vector<std::string>& out, const std::string& suffix) noexcept
{
    for (const auto& datacenter : datacenters) {
        vmware_moref_vec objects;
        if (get_objects_list(type, "?filter.datacenters=" + escape(datacenter.id) + suffix, objects, "", "") != 0) {
            return 1;
        }
        for (const auto& object : objects) {
            out.push_back(path_of("/" + datacenter.name, object));
        }
    }
    return 0;
}

int curlAPI::get_vm_folder_hierarchy(const vmware_moref_vec& datacenters, std::vector<std::string>& out) noexcept
{
    // The listing asks only for folders that hold virtual machines.
    const int result =
        get_one_level_instances_with_hierarchy("folder", datacenters, out, "&filter.type=VIRTUAL_MACHINE");
    // Folders of cluster service machines are never offered, also those
    // that the list held before.
    out.erase(std::remove_if(out.begin(), out.end(), is_folder_name_vcls), out.end());
    // The filter above runs even when the listing failed, so `out` is always filtered before the
    // result is returned.
    return result;
}

// For each datacenter this lists the clustered hosts of every given cluster, then that
// datacenter's standalone hosts. It keeps only hosts whose extra value is "CONNECTED". Clustered
// hosts get "/dc/cluster/host(id)" and standalone hosts get "/dc/host(id)". Every datacenter is
// paired with every cluster, and the first failed listing returns 1.
int curlAPI::get_hosts_hierarchy(const vmware_moref_vec& datacenters, const vmware_moref_vec& clusters,
                                 std::vector<std::string>& out) noexcept
{
    // This is passed as the last argument of each host listing. The loops below then compare the
    // value read back in host.extra with "CONNECTED".
    const std::string extra_key = "\"connection_state\"";
    for (const auto& datacenter : datacenters) {
        const std::string dc = "?filter.datacenters=" + escape(datacenter.id);
        vmware_moref_vec hosts;
        for (const auto& cluster : clusters) {
            // `hosts` is reused for each cluster. Without clearing it, the previous cluster's
            // hosts would be appended again under the next cluster's path.
            hosts.clear();
            if (get_objects_list("host", dc + "&filter.clusters=" + escape(cluster.id) + "&filter.standalone=false",
                                 hosts, "", extra_key) != 0) {
                return 1;
            }
            for (const auto& host : hosts) {
                if (host.extra == "CONNECTED") {
                    out.push_back(path_of("/" + datacenter.name + "/" + cluster.name, host));
                }
            }
        }
        // Cleared again so the last cluster's hosts do not reappear as standalone hosts.
        hosts.clear();
        if (get_objects_list("host", dc + "&filter.standalone=true", hosts, "", extra_key) != 0) {
            return 1;
        }
        for (const auto& host : hosts) {
            if (host.extra == "CONNECTED") {
                out.push_back(path_of("/" + datacenter.name, host));
            }
        }
    }
    return 0;
}

// For each datacenter this collects the pools of every given cluster as "/dc/cluster/pool(id)",
// then the pools of every host in the datacenter as "/dc/host/pool(id)". The host listing has no
// standalone filter, so clustered hosts are asked too. Paths are not de-duplicated.
int curlAPI::get_resource_pool_hierarchy(const vmware_moref_vec& datacenters, const vmware_moref_vec& clusters,
                                         std::vector<std::string>& out) noexcept
{
    for (const auto& datacenter : datacenters) {
        const std::string dc = "?filter.datacenters=" + escape(datacenter.id);
        for (const auto& cluster : clusters) {
            vmware_moref_vec pools;
            if (get_objects_list("resource-pool", dc + "&filter.clusters=" + escape(cluster.id), pools, "resource_pool",
                                 "") != 0) {
                return 1;
            }
            for (const auto& pool : pools) {
                out.push_back(path_of("/" + datacenter.name + "/" + cluster.name, pool));
            }
        }
        vmware_moref_vec hosts;
        if (get_objects_list("host", dc, hosts, "", "") != 0) {
            return 1;
        }
        for (const auto& host : hosts) {
            vmware_moref_vec pools;
            if (get_objects_list("resource-pool", dc + "&filter.hosts=" + escape(host.id), pools, "resource_pool",
                                 "") != 0) {
                return 1;
            }
            for (const auto& pool : pools) {
                out.push_back(path_of("/" + datacenter.name + "/" + host.name, pool));
            }
        }
    }
    return 0;
}

// Lists the datastores of all datacenters, reads each one's id back from its path and fetches
// every datastore's details in one parallel transfer. It keeps the paths whose details say
// accessible. A failure before the last loop leaves `out` untouched. A failure inside that loop
// leaves the accessible paths found so far in `out`.
int curlAPI::get_datastore_hierarchy(const vmware_moref_vec& datacenters, std::vector<std::string>& out) noexcept
{
    return kx_rest::guarded(kDatastoreHierarchySignature, [&]() {
        // The paths are collected locally, so a failed listing adds nothing to `out`.
        std::vector<std::string> paths;
        if (get_one_level_instances_with_hierarchy("datastore", datacenters, paths, "") != 0) {
            log_error(kDatastoreHierarchySignature, ": unable to get datastore hierarchy");
            return 1;
        }
        std::vector<std::string> urls;
        for (const auto& path : paths) {
            std::string id;
            if (!get_moref(path, id)) {
                log_error(kDatastoreHierarchySignature, ": unable to getmoref from: " + path);
                return 1;
            }
            urls.push_back(settings.vcenter + "/rest/vcenter/datastore/" + escape(id));
        }
        if (urls.empty()) {
            // With no datastores nothing is transferred, and success is returned with `out`
            // unchanged.
            return 0;
        }
        std::vector<std::string> bodies;
        std::vector<long> codes;
        if (!transfer_in_parallel(urls, bodies, codes)) {
            log_error(kDatastoreHierarchySignature, ": unable to transfer list of urls");
            return 1;
        }
        // The answer at index i is read as the answer to urls[i], which was built from paths[i].
        // All three vectors must stay in the same order.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // An error answer is no datastore: it fails like one that
            // cannot be read, instead of hiding the datastore.
            DatastoreInfo info;
            if (codes[i] != 200 || parse_datastore_info(bodies[i], info) != 0) {
                log_error(kDatastoreHierarchySignature, ": unable to parse json from url: " + urls[i]);
                return 1;
            }
            // Only the exact text "true" counts as accessible.
            if (info.accessible == "true") {
                out.push_back(paths[i]);
            }
        }
        return 0;
    });
}

// Asks `function` for the candidate identifiers, then for each candidate lists the machines
// filtered by `vm` and that candidate. Example: candidates "group-v3" and "group-v7" for vm
// "vm-12" give "...vm?vms=vm-12&folders=group-v3" and the same with group-v7. If only the second
// answer names a machine, `out` becomes "group-v7".
int curlAPI::get_attribute_of_vm(const std::string& vm, std::string& out, const attribute_function& function,
                                 const std::string& attribute)
{
    return kx_rest::guarded(kAttributeSignature, [&]() {
        std::vector<std::string> candidates;
        if (function(this, candidates) != 0) {
            log_error(kAttributeSignature, ": unable to get list of VM " + attribute);
            return 1;
        }
        std::vector<std::string> urls;
        for (const auto& candidate : candidates) {
            // `attribute` is the query key that callers pass as fixed text, so only the values are
            // escaped.
            urls.push_back(settings.vcenter + "/api/vcenter/vm?vms=" + escape(vm) + "&" + attribute + "=" +
                           escape(candidate));
        }
        std::vector<std::string> bodies;
        std::vector<long> codes;
        // With no candidates the transfer is skipped. `bodies` stays empty and the call ends in
        // the "unable to find" failure.
        if (!urls.empty() && !transfer_in_parallel(urls, bodies, codes)) {
            log_error(kAttributeSignature, ": unable to transfer list of urls for " + attribute);
            return 1;
        }
        // Candidates are checked in listing order, so the first one that names the machine wins.
        // `out` is left unchanged when none does.
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            if (lists_a_machine(codes[i], bodies[i])) {
                out = candidates[i];
                return 0;
            }
        }
        log_error(kAttributeSignature, ": unable to find " + attribute + " that contains VM: " + vm);
        return 1;
    });
}

int curlAPI::get_folder_of_vm(const std::string& vm, std::string& folder)
{
    // The member pointer binds to attribute_function with the object as its first argument; it is
    // called as function(this, candidates).
    return get_attribute_of_vm(vm, folder, &curlAPI::get_vm_folder_list, "folders");
}

int curlAPI::get_resource_pool_of_vm(const std::string& vm, std::string& pool)
{
    return get_attribute_of_vm(vm, pool, &curlAPI::get_resource_pools, "resource_pools");
}

int curlAPI::vm_name_exists(const std::string& name, const std::string& folder, bool& exists)
{
    // The name as a creation body would give it (a stored name keeps its
    // JSON escapes).
    const std::string actual = kx_rest::json_string_value(name);
    std::vector<std::string> names;
    if (get_one_level_instances("vm", names, "?filter.folders=" + escape(folder) + "&filter.names=" + escape(actual),
                                "", false) != 0) {
        log_error(kNameExistsSignature, ": can't get list of virtual machines in folder: " + folder);
        // On failure `exists` is left as the caller set it.
        return 1;
    }
    exists = !names.empty();
    return 0;
}

// Tries `name`, then name_2, name_3 and so on, up to the limit read at the start. Example: "web"
// with a limit of 3 tries "web", "web_2" and "web_3". Every candidate is built from the original
// name, and `name` changes only when a free one is found. A limit of 0 checks nothing and fails
// straight away.
int curlAPI::get_free_vm_name(const std::string& folder, std::string& name)
{
    const unsigned int limit = free_name_candidates.load();
    std::string candidate = name;
    for (unsigned int tried = 0; tried < limit; ++tried) {
        bool exists = false;
        if (vm_name_exists(candidate, folder, exists) != 0) {
            KxLogStream(KxLogLvl::Error) << "Unable to check existence of virtual machine, name: '"
                                         << korvax::escaped_for_log(candidate) << "',  folder: '"
                                         << korvax::escaped_for_log(folder) << "'" << std::endl;
            // A failed existence check ends the whole search instead of skipping that candidate.
            return 1;
        }
        if (!exists) {
            name = candidate;
            KxLogStream(KxLogLvl::Info) << "Virtual machine will be created with the name: '"
                                        << korvax::escaped_for_log(name) << "'" << std::endl;
            return 0;
        }
        KxLogStream(KxLogLvl::Info) << "Virtual machine with the name '" << korvax::escaped_for_log(candidate)
                                    << "' exists in vSphere in folder "
                                    << korvax::escaped_for_log(korvax_common::single_quoted(folder)) << std::endl;
        // The first retry is the second name, so pass 0 gives "_2".
        candidate = name + "_" + std::to_string(tried + 2);
        // After the last pass the new candidate will not be checked, so it is not announced.
        if (tried + 1 < limit) {
            KxLogStream(KxLogLvl::Info) << "Checking new VM name: '" << korvax::escaped_for_log(candidate) << "'"
                                        << std::endl;
        }
    }
    KxLogStream(KxLogLvl::Error) << "Unable to find a free name for virtual machine '" << korvax::escaped_for_log(name)
                                 << "' in folder '" << korvax::escaped_for_log(folder) << "' after " << limit
                                 << " names" << std::endl;
    return 1;
}
