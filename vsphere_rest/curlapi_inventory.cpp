// curlAPI: listings of the inventory of vCenter Server (objects of one
// type, machines, datastores, hosts, clusters, networks, datacenters,
// folders, resource pools, disks).
#include "curlapi.h"

#include "json_text.h"
#include "kx_utils_common.h"
#include "parallel_transfer.h"
#include "rest_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <new>
#include <utility>

using kx_rest::Field;
using kx_rest::guarded;
using kx_rest::log_error;
using kx_rest::log_warning;
using kx_rest::read_fields;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
constexpr const char* kObjectsSignature =
    "int curlAPI::get_objects_list(const string&, const string&, vmware_moref_vec&, const string&, const string&)";
constexpr const char* kVmListSignature = "int curlAPI::get_vm_list(std::vector<vmware_vm_info>&)";
constexpr const char* kVmListBodySignature = "int curlAPI::get_vm_list(const string&, std::vector<vmware_vm_info>&)";
constexpr const char* kVmExistsSignature = "bool curlAPI::does_vm_exist(const string&)";
constexpr const char* kDatastoresSignature = "int curlAPI::get_datastore_list(std::vector<DatastoreInfo>&)";
constexpr const char* kDatastoreInfoSignature = "int curlAPI::get_datastore_info(DatastoreInfo&)";
constexpr const char* kParseDatastoreSignature = "int curlAPI::parse_datastore_info(const string&, DatastoreInfo&)";
constexpr const char* kHostsSignature = "int curlAPI::get_hosts(std::vector<HostSummary>&)";
constexpr const char* kClustersSignature = "int curlAPI::get_clusters(std::vector<ClusterSummary>&)";
constexpr const char* kNetworksSignature = "int curlAPI::get_networks(std::vector<NetworkSummary>&)";
constexpr const char* kDatacentersSignature = "int curlAPI::get_datacenters(std::vector<DatacenterSummary>&)";
constexpr const char* kVmDisksSignature =
    "int curlAPI::get_vm_disks(const string&, std::vector<std::__cxx11::basic_string<char> >&)";

// Messages of one summary listing, each following the signature text.
struct SummaryMessages {
    const char* signature;
    const char* not_array;
    const char* not_object;
    const char* empty_object;
    const char* empty_array; // nullptr: an empty array is a success
};

// What differs between the summary listings: the path, the messages and
// the keys of the records.
template <class Record>
struct SummaryListing;

// The listing fills only datastore and capacity; the other members of DatastoreInfo are filled by
// parse_datastore_info from the single-datastore request.
template <>
struct SummaryListing<DatastoreInfo> {
    static constexpr const char* path = "/api/vcenter/datastore";
    static constexpr SummaryMessages messages = {
        kDatastoresSignature, ": json value is not an array of DatastoreSummary objects",
        ": json value is not DatastoreSummary object", ": json object value is empty. Expected Datastore Summary",
        ": array of datastores is empty"};
    // Pairs each JSON key with the member it fills; read_fields applies the whole table to one
    // summary object.
    static constexpr Field<DatastoreInfo> keys[] = {
        {"datastore", &DatastoreInfo::datastore},
        {"capacity", &DatastoreInfo::capacity},
    };
};

template <>
struct SummaryListing<HostSummary> {
    static constexpr const char* path = "/api/vcenter/host";
    static constexpr SummaryMessages messages = {
        kHostsSignature, ": json value is not an array of 'HostSummary' objects",
        ": json value is not 'HostSummary' object", ": json object value is empty. Expected Host Summary",
        ": array of hosts is empty"};
    static constexpr Field<HostSummary> keys[] = {
        {"host", &HostSummary::host},
        {"name", &HostSummary::name},
        {"connection_state", &HostSummary::connection_state},
        {"power_state", &HostSummary::power_state},
    };
};

template <>
struct SummaryListing<ClusterSummary> {
    static constexpr const char* path = "/api/vcenter/cluster";
    // The empty-array message is null, so an empty cluster listing succeeds and leaves the list
    // unchanged, whereas the other four listings fail on an empty array.
    static constexpr SummaryMessages messages = {kClustersSignature,
                                                 ": json value is not an array of 'ClusterSummary' objects",
                                                 ": json value is not 'ClusterSummary' object",
                                                 ": json object value is empty. Expected Cluster Summary", nullptr};
    static constexpr Field<ClusterSummary> keys[] = {
        {"cluster", &ClusterSummary::cluster},
        {"name", &ClusterSummary::name},
        {"drs_enabled", &ClusterSummary::drs_enabled},
        {"ha_enabled", &ClusterSummary::ha_enabled},
    };
};

template <>
struct SummaryListing<NetworkSummary> {
    static constexpr const char* path = "/api/vcenter/network";
    static constexpr SummaryMessages messages = {
        kNetworksSignature, ": json value is not an array of NetworkSummary objects",
        ": json value is not NetworkSummary object", ": json object value is empty. Expected Network Summary",
        ": array of networks is empty"};
    static constexpr Field<NetworkSummary> keys[] = {
        {"network", &NetworkSummary::network},
        {"name", &NetworkSummary::name},
        {"type", &NetworkSummary::type},
    };
};

template <>
struct SummaryListing<DatacenterSummary> {
    static constexpr const char* path = "/api/vcenter/datacenter";
    static constexpr SummaryMessages messages = {
        kDatacentersSignature, ": json value is not an array of 'DatacenterSummary' objects",
        ": json value is not 'DatacenterSummary' object",
        ": json object value is empty. Expected vSphere datacenter summary", ": array of vSphere datacenters is empty"};
    static constexpr Field<DatacenterSummary> keys[] = {
        {"datacenter", &DatacenterSummary::datacenter},
        {"name", &DatacenterSummary::name},
    };
};

// Parses an array of summary objects into records appended to `list`.
template <class Record, std::size_t N>
int parse_summaries(const std::string& body, const SummaryMessages& messages, const Field<Record> (&keys)[N],
                    std::vector<Record>& list)
{
    const boost::json::value value = boost::json::parse(body);
    if (!value.is_array()) {
        log_error(messages.signature, messages.not_array);
        return 1;
    }
    const boost::json::array& array = value.get_array();
    // An empty array fails only when its listing supplies a message; otherwise the loop runs zero
    // times and the call succeeds.
    if (array.empty() && messages.empty_array != nullptr) {
        log_error(messages.signature, messages.empty_array);
        return 1;
    }
    for (const auto& element : array) {
        if (!element.is_object()) {
            log_error(messages.signature, messages.not_object);
            return 1;
        }
        if (element.get_object().empty()) {
            log_error(messages.signature, messages.empty_object);
            return 1;
        }
        Record record;
        read_fields(element.get_object(), keys, record);
        list.push_back(std::move(record));
    }
    return 0;
}

// One object of the older listing generation: "name", the identifier key
// and, when given, the extra key, which the caller names as JSON text (in
// quotes).
vmware_moref read_moref(const boost::json::object& object, const std::string& identifier, const std::string& extra_key)
{
    vmware_moref moref;
    for (const auto& member : object) {
        if (member.key() == "name") {
            moref.name = json_text_form(member.value());
        } else if (member.key() == identifier) {
            moref.id = json_text_form(member.value());
        } else if (!extra_key.empty() && json_text(boost::json::string(member.key())) == extra_key) {
            moref.extra = json_text_form(member.value());
        }
    }
    return moref;
}

// The objects of a listing of the older generation: an object whose
// members (vCenter sends one, "value") are arrays of objects.
int read_objects(const std::string& body, const std::string& type, const std::string& identifier,
                 const std::string& extra_key, vmware_moref_vec& out)
{
    const boost::json::value value = boost::json::parse(body);
    if (!value.is_object()) {
        log_error(kObjectsSignature, ": json value is not a " + type + " main object");
        return 1;
    }
    if (value.get_object().empty()) {
        log_error(kObjectsSignature, ": json value main object " + type + " is empty");
        return 1;
    }
    for (const auto& top : value.get_object()) {
        if (!top.value().is_array()) {
            log_error(kObjectsSignature, ": json value is not an array of " + type);
            return 1;
        }
        for (const auto& element : top.value().get_array()) {
            if (!element.is_object()) {
                log_error(kObjectsSignature, ": json value is not a " + type + " object");
                return 1;
            }
            if (element.get_object().empty()) {
                log_error(kObjectsSignature, ": json value object " + type + " is empty");
                return 1;
            }
            out.push_back(read_moref(element.get_object(), identifier, extra_key));
        }
    }
    return 0;
}

// Parses the answers of the machine listing into `list`. Some requests may
// fail while others answer: the listing shows what it got. When no request
// gave a list of machines, the server listed nothing at all, which is a
// failed listing and not an empty one.
int read_machine_answers(curlAPI& api, const std::vector<std::string>& urls, const std::vector<std::string>& bodies,
                         const std::vector<long>& codes, std::vector<vmware_vm_info>& list)
{
    std::size_t listed = 0;
    // Only bodies.size() sets the count: urls[i] and codes[i] are read for each index, so both
    // vectors must be at least as long as bodies.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // A skipped answer always leaves a trace that names its request. An
        // error answer never adds machines; its parse only reports its shape.
        if (codes[i] != 200) {
            std::vector<vmware_vm_info> ignored;
            api.get_vm_list(bodies[i], ignored);
            log_warning(kVmListSignature, ": skipped the answer of " + urls[i] + ", HTTP status " +
                                              std::to_string(codes[i]) + ": " + bodies[i]);
            continue;
        }
        if (api.get_vm_list(bodies[i], list) != 0) {
            log_warning(kVmListSignature, ": skipped the answer of " + urls[i] + ", HTTP status " +
                                              std::to_string(codes[i]) + ": the answer is not a list of machines");
            continue;
        }
        ++listed;
    }
    // Example: four requests, three answering 500 and one answering 200 with "[]", gives listed ==
    // 1, so the call succeeds with no machines added; four 500 answers give 1.
    if (listed == 0) {
        log_error(kVmListSignature,
                  ": no request of the machine listing succeeded (" + std::to_string(urls.size()) + " sent)");
        return 1;
    }
    return 0;
}

} // namespace

// Shared by the five summary listings: a GET of the listing's path that expects 200, followed by
// parse_summaries, all inside guarded, so a parse exception turns into a logged failure.
template <class Record>
int curlAPI::list_summaries(std::vector<Record>& list)
{
    using Listing = SummaryListing<Record>;
    return guarded(Listing::messages.signature, [&]() {
        std::string body;
        if (request_expecting(Listing::messages.signature, RequestType::GET, Listing::path, 200, body) != 0) {
            return 1;
        }
        return parse_summaries(body, Listing::messages, Listing::keys, list);
    });
}

// Negative timeout and worker settings are clamped to 0 before the unsigned cast, so they cannot
// wrap to huge values; what 0 means is left to ParallelTransfer. bodies and codes are replaced
// only after process_urls succeeds.
bool curlAPI::transfer_in_parallel(const std::vector<std::string>& urls, std::vector<std::string>& bodies,
                                   std::vector<long>& codes)
{
    ParallelTransfer transfer(urls, get_session_id(), settings.ca_info,
                              static_cast<unsigned int>(std::max(settings.timeout, 0)), settings.curl_verbose);
    transfer.add_urls_list(static_cast<unsigned int>(std::max(settings.curl_workers, 0)));
    if (!transfer.process_urls()) {
        return false;
    }
    bodies = transfer.data();
    codes = transfer.http_codes();
    return true;
}

// Uses the older /rest listings. The identifier key defaults to the type itself, for example
// "datacenter", and is overridden where they differ, as with "resource_pool".
int curlAPI::get_objects_list(const std::string& type, const std::string& query, vmware_moref_vec& out,
                              const std::string& id_key, const std::string& extra_key)
{
    const std::string parsing_failed = ": json parsing " + type + " failed: ";
    // The first prefix points into parsing_failed, which outlives the guarded call because both
    // live in this scope.
    const kx_rest::GuardTexts texts = {parsing_failed.c_str(), ": boost::json: ", ": std exception: "};
    return kx_rest::guarded_with(kObjectsSignature, texts, [&]() {
        std::string body;
        if (request_expecting(kObjectsSignature, RequestType::GET, "/rest/vcenter/" + type + query, 200, body) != 0) {
            return 1;
        }
        return read_objects(body, type, id_key.empty() ? type : id_key, extra_key, out);
    });
}

// Appends either the identifiers or the names of one listing, chosen by `ids`; on failure `out` is
// not touched, because results are gathered into a local vector first.
int curlAPI::get_one_level_instances(const std::string& type, std::vector<std::string>& out, const std::string& query,
                                     const std::string& id_key, bool ids) noexcept
{
    vmware_moref_vec objects;
    if (get_objects_list(type, query, objects, id_key, "") != 0) {
        return 1;
    }
    for (const auto& object : objects) {
        out.push_back(ids ? object.id : object.name);
    }
    return 0;
}

int curlAPI::get_vm_list(std::vector<vmware_vm_info>& list) noexcept
{
    std::vector<std::string> urls;
    if (machine_listing_urls(urls) != 0) {
        return 1;
    }
    // Success with the list unchanged; no parallel transfer is started for an empty set of URLs.
    if (urls.empty()) {
        // No resource pool or no folder anywhere: no machine can exist.
        return 0;
    }
    std::vector<std::string> bodies;
    std::vector<long> codes;
    if (!transfer_in_parallel(urls, bodies, codes)) {
        log_error(kVmListSignature, ": unable to transfer list of urls");
        return 1;
    }
    return read_machine_answers(*this, urls, bodies, codes, list);
}

// One URL for each pool and folder pair in each datacenter: two datacenters, each with three pools
// and two folders, give 12 URLs. These are full URLs with settings.vcenter in front, unlike the
// paths passed to request_expecting. Any failed lookup returns 1, leaving any URLs built for
// earlier datacenters in place.
int curlAPI::machine_listing_urls(std::vector<std::string>& urls) noexcept
{
    vmware_moref_vec datacenters;
    if (get_objects_list("datacenter", "", datacenters, "", "") != 0) {
        log_error(kVmListSignature, ": unable to get list of datacenters");
        return 1;
    }
    for (const auto& datacenter : datacenters) {
        const std::string dc = escape(datacenter.id);
        vmware_moref_vec folders;
        if (get_objects_list("folder", "?filter.type=VIRTUAL_MACHINE&filter.datacenters=" + dc, folders, "", "") != 0) {
            log_error(kVmListSignature, ": unable to get list of folders for datacenter: " + datacenter.name);
            return 1;
        }
        vmware_moref_vec pools;
        if (get_objects_list("resource-pool", "?filter.datacenters=" + dc, pools, "resource_pool", "") != 0) {
            log_error(kVmListSignature, ": unable to get list of resource pool for datacenter: " + datacenter.name);
            return 1;
        }
        for (const auto& pool : pools) {
            for (const auto& folder : folders) {
                urls.push_back(settings.vcenter + "/api/vcenter/vm?datacenters=" + dc +
                               "&folders=" + escape(folder.id) + "&resource_pools=" + escape(pool.id));
            }
        }
    }
    return 0;
}

// Appends to `list`. A bad element stops the parse with 1 and keeps the machines appended before
// it, which read_machine_answers then reports as a skipped answer.
int curlAPI::get_vm_list(const std::string& body, std::vector<vmware_vm_info>& list)
{
    return guarded(kVmListBodySignature, [&]() {
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_array()) {
            log_error(kVmListBodySignature, ": json value is not an array of VM objects");
            return 1;
        }
        for (const auto& element : value.get_array()) {
            if (!element.is_object()) {
                log_error(kVmListBodySignature, ": json value is not an VM object");
                return 1;
            }
            if (element.get_object().empty()) {
                log_error(kVmListBodySignature, ": json object value is empty. Expected VM info");
                return 1;
            }
            // Built once and reused for every element and call.
            static const Field<vmware_vm_info> keys[] = {
                {"vm", &vmware_vm_info::vm},
                {"name", &vmware_vm_info::name},
                {"power_state", &vmware_vm_info::power_state},
                {"cpu_count", &vmware_vm_info::cpu_count},
                {"memory_size_MiB", &vmware_vm_info::memory_size_MiB},
            };
            vmware_vm_info info;
            read_fields(element.get_object(), keys, info);
            // Blanking the name keeps the machine counted and identified by its id while hiding
            // its name.
            if (is_vm_name_vcls(info.name)) {
                // Cluster service machines are listed without their name.
                info.name.clear();
            }
            list.push_back(std::move(info));
        }
        return 0;
    });
}

int curlAPI::get_vms_in_datacenter(const std::string& datacenter, std::vector<std::string>& list) noexcept
{
    return get_one_level_instances("vm", list, "?filter.datacenters=" + escape(datacenter), "", true);
}

// Only members named "value" are examined; an answer without one returns false with no log. True
// requires an element whose "vm" text equals `vm` exactly, and an empty or malformed array returns
// false with an error logged.
bool curlAPI::does_vm_exist(const std::string& vm)
{
    return guarded<bool>(kVmExistsSignature, false, [&]() {
        std::string body;
        if (request_expecting(kVmExistsSignature, RequestType::GET, "/rest/vcenter/vm?filter.vms=" + escape(vm), 200,
                              body) != 0) {
            return false;
        }
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_object()) {
            log_error(kVmExistsSignature, ": json value is not an object of VM objects");
            return false;
        }
        if (value.get_object().empty()) {
            log_error(kVmExistsSignature, ": json value for object " + vm + " is empty");
            return false;
        }
        for (const auto& member : value.get_object()) {
            if (member.key() != "value") {
                continue;
            }
            if (!member.value().is_array()) {
                log_error(kVmExistsSignature, ": json object for " + vm + " with attribute value is not an array");
                return false;
            }
            if (member.value().get_array().empty()) {
                log_error(kVmExistsSignature, ": json object for " + vm + " with attribute value has an empty array");
                return false;
            }
            for (const auto& element : member.value().get_array()) {
                if (!element.is_object()) {
                    log_error(kVmExistsSignature, ": internal json object for " + vm + " is not an object");
                    return false;
                }
                if (element.get_object().empty()) {
                    log_error(kVmExistsSignature, ": internal json object for " + vm + " is empty");
                    return false;
                }
                const boost::json::value* id = element.get_object().if_contains("vm");
                if (id != nullptr && json_text_form(*id) == vm) {
                    return true;
                }
            }
        }
        return false;
    });
}

int curlAPI::get_datastore_list(std::vector<DatastoreInfo>& list)
{
    return list_summaries(list);
}

// info.datastore is the input identifier; on success the detail members are overwritten in place,
// and on failure some may already be set.
int curlAPI::get_datastore_info(DatastoreInfo& info) noexcept
{
    return guarded(kDatastoreInfoSignature, [&]() {
        std::string body;
        if (request_expecting(kDatastoreInfoSignature, RequestType::GET,
                              "/rest/vcenter/datastore/" + escape(info.datastore), 200, body) != 0) {
            return 1;
        }
        return parse_datastore_info(body, info);
    });
}

int curlAPI::parse_datastore_info(const std::string& body, DatastoreInfo& info)
{
    return guarded(kParseDatastoreSignature, [&]() {
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_object()) {
            log_error(kParseDatastoreSignature, ": json value is not DatastoreInfo object");
            return 1;
        }
        if (value.get_object().empty()) {
            log_error(kParseDatastoreSignature, ": json object value is empty. Expected Datastore info");
            return 1;
        }
        // The details sit under "value" in the /rest answer; the top-level object is only a
        // wrapper.
        const boost::json::value* details = value.get_object().if_contains("value");
        if (details == nullptr) {
            log_error(kParseDatastoreSignature, ": json doesn't have 'value' attribute");
            return 1;
        }
        if (!details->is_object()) {
            log_error(kParseDatastoreSignature, ": json object 'value' attrubute is not an object");
            return 1;
        }
        if (details->get_object().empty()) {
            log_error(kParseDatastoreSignature, ": json object value is empty. Expected Datastore info");
            return 1;
        }
        static const Field<DatastoreInfo> keys[] = {
            {"accessible", &DatastoreInfo::accessible},
            {"free_space", &DatastoreInfo::free_space},
            {"multiple_host_access", &DatastoreInfo::multiple_host_access},
            {"name", &DatastoreInfo::name},
            {"thin_provisioning_supported", &DatastoreInfo::thin_provisioning_supported},
            {"type", &DatastoreInfo::type},
        };
        read_fields(details->get_object(), keys, info);
        return 0;
    });
}

int curlAPI::get_hosts(std::vector<HostSummary>& list)
{
    return list_summaries(list);
}

int curlAPI::get_clusters(std::vector<ClusterSummary>& list)
{
    return list_summaries(list);
}

int curlAPI::get_networks(std::vector<NetworkSummary>& list)
{
    return list_summaries(list);
}

int curlAPI::get_datacenters(std::vector<DatacenterSummary>& list)
{
    return list_summaries(list);
}

// The query must end so that the escaped datacenter id completes it, e.g. "?filter.datacenters=".
// This stops at the first failing datacenter, and entries from earlier datacenters stay in `out`.
int curlAPI::list_per_datacenter(const std::string& type, const std::string& query, const std::string& id_key,
                                 std::vector<std::string>& out) noexcept
{
    vmware_moref_vec datacenters;
    if (get_objects_list("datacenter", "", datacenters, "", "") != 0) {
        return 1;
    }
    for (const auto& datacenter : datacenters) {
        if (get_one_level_instances(type, out, query + escape(datacenter.id), id_key, true) != 0) {
            return 1;
        }
    }
    return 0;
}

int curlAPI::get_vm_folder_list(std::vector<std::string>& list) noexcept
{
    return list_per_datacenter("folder", "?filter.type=VIRTUAL_MACHINE&filter.datacenters=", "", list);
}

int curlAPI::get_resource_pools(std::vector<std::string>& list) noexcept
{
    return list_per_datacenter("resource-pool", "?filter.datacenters=", "resource_pool", list);
}

// An empty array is only a warning and counts as success with nothing appended; a machine without
// disks is not an error.
int curlAPI::get_vm_disks(const std::string& vm, std::vector<std::string>& list)
{
    return guarded(kVmDisksSignature, [&]() {
        std::string body;
        if (request_expecting(kVmDisksSignature, RequestType::GET, "/api/vcenter/vm/" + escape(vm) + "/hardware/disk",
                              200, body) != 0) {
            return 1;
        }
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_array()) {
            log_error(kVmDisksSignature, ": json value is not an array of 'VmHardwareDiskSummary' objects");
            return 1;
        }
        if (value.get_array().empty()) {
            log_warning(kVmDisksSignature, ": array of disks is empty for VM: " + vm);
            return 0;
        }
        for (const auto& element : value.get_array()) {
            if (!element.is_object()) {
                log_error(kVmDisksSignature, ": json value is not 'VmHardwareDiskSummary' object");
                return 1;
            }
            if (element.get_object().empty()) {
                log_error(kVmDisksSignature, ": json object value is empty. Expected VM disk summary");
                return 1;
            }
            const boost::json::value* disk = element.get_object().if_contains("disk");
            // An element without "disk" still adds an empty string, so the list keeps one entry
            // per disk summary.
            list.push_back(disk != nullptr ? json_text_form(*disk) : std::string());
        }
        return 0;
    });
}

bool is_vm_name_vcls(const std::string& name)
{
    static const std::string pattern = "vCLS-";
    static const std::size_t pattern_length = pattern.size();
    // The name must be longer than the prefix: "vCLS-" alone, or any name with a different prefix,
    // is not a cluster service machine.
    if (name.size() <= pattern_length || name.compare(0, pattern_length, pattern) != 0) {
        return false;
    }
    // Only the text after the prefix is checked, and it must be a whole valid UUID; "vCLS-"
    // followed by anything else returns false.
    return kx_utils_common::is_valid_uuid(name.substr(pattern_length));
}
