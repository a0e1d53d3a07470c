// Client of the vSphere Automation REST interface of vCenter Server.
//
// Conventions of every REST operation of curlAPI:
//  - the result is 0 for success and 1 for failure; lists given by
//    reference are appended to, never cleared;
//  - the URL is conf::vcenter followed by the path; identifiers and names
//    taken from callers are percent-escaped with escape();
//  - every request goes through process_curl_api_request, which throws
//    std::runtime_error with libcurl's text when the transfer fails;
//  - the status of the answer is compared with the one the operation
//    expects (200 reads, 201 creations, 204 deletions and the log-out);
//    another status logs "<signature>: response from vSphere: <body>".
//    Three reads compare no status and judge the body alone: the version
//    of vCenter Server, and the guest's operations and VMware Tools
//    states, which take an answer holding "error_type" for a failure;
//  - bodies are parsed with boost::json::parse and default options, and
//    values are stored in their text form (json_text.h);
//  - every message starts with the operation's signature text, a literal;
//  - exceptions are caught by the operation: std::bad_alloc logs
//    ": json parsing failed: ", boost::system::system_error
//    ": boost::json: ", any other std::exception ": std exception: ".
//
// One client serves one thread. The session is opened by the first
// request (or by login()) and closed by the destructor. Credentials and
// session tokens never reach a log line or the verbose output.
#pragma once

#include "curl_handles.h"
#include "curlapi_ops.h"
#include "vm_spec.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// Settings of a client. The module fills it from its configuration file;
// every curlAPI keeps its own copy.
struct conf {
    conf() = default;
    conf(const conf&) = default;
    conf& operator=(const conf&) = default;
    ~conf() = default;

    std::string vcenter; // "https://" and host, without port (tests may add one)
    std::string login;   // Base64 of "user:password", sent after "Basic "
    std::string ca_info; // CA file for peer verification; empty: system bundle
    std::string vcenter_host;
    std::string thumbprint;
    std::string disk_transport;
    int timeout = 5; // seconds, whole transfer
    int port = 0;
    int nfc_host_port = 0;
    int workers = 2;
    bool curl_verbose = false; // verbose transfers and request log lines
    int curl_workers = 10;     // simultaneous transfers of a parallel request
    bool ignore_access_errors = false;
    bool disable_access_calls = false;
};

enum class RequestType : int {
    GET = 0,
    POST = 1, // with a body
    DELETE = 2,
};

class curlAPI {
public:
    explicit curlAPI(conf settings);
    // Logs out when a session is open.
    ~curlAPI();

    curlAPI(const curlAPI&) = delete;
    curlAPI& operator=(const curlAPI&) = delete;
    curlAPI(curlAPI&&) = delete;
    curlAPI& operator=(curlAPI&&) = delete;

    // Session.
    int login();
    int logout();
    // The last log-in was answered with status 401 or 403 and no session:
    // the server rejected the credential (not a failed transfer, nor a
    // server that cannot open sessions now).
    bool login_refused() const { return refused_login; }

    // Sends one request; `response` receives the body and http_code the
    // status. Logs in first when no session is open. Returns 0 or throws
    // std::runtime_error when the transfer fails.
    int process_curl_api_request(const std::string& url, const RequestType& type, std::string& response,
                                 const std::string& body);

    int version(std::string& product, std::string& version);
    std::string get_session_id() const;
    long GetHttpCode();
    // RFC 3986 percent-encoding; empty when there is no handle.
    std::string escape(const std::string& text) const;
    // The largest file that download_file stores unless told otherwise:
    // what it fetches is vCenter Server's certificate bundle, a few
    // kilobytes.
    static constexpr std::uint64_t max_download_bytes = 4u << 20;
    // Stores what the URL returns in a local file. Verifies the server with
    // conf::ca_info; without a CA file (the bootstrap download of the
    // server's certificate bundle) the server is trusted on first use. An
    // answer longer than `max_bytes` fails the download.
    int download_file(const std::string& url, const std::string& file, std::uint64_t max_bytes = max_download_bytes);

    static size_t write_data(void* data, size_t size, size_t count, void* user);
    size_t Write(void* data, size_t size, size_t count);

    // Inventory listings.
    int get_objects_list(const std::string& type, const std::string& query, vmware_moref_vec& out,
                         const std::string& id_key, const std::string& extra_key);
    int get_one_level_instances(const std::string& type, std::vector<std::string>& out, const std::string& query,
                                const std::string& id_key, bool ids) noexcept;
    int get_vm_list(std::vector<vmware_vm_info>& list) noexcept;
    int get_vm_list(const std::string& body, std::vector<vmware_vm_info>& list);
    int get_vms_in_datacenter(const std::string& datacenter, std::vector<std::string>& list) noexcept;
    bool does_vm_exist(const std::string& vm);
    int get_datastore_list(std::vector<DatastoreInfo>& list);
    int get_datastore_info(DatastoreInfo& info) noexcept;
    int parse_datastore_info(const std::string& body, DatastoreInfo& info);
    int get_hosts(std::vector<HostSummary>& list);
    int get_clusters(std::vector<ClusterSummary>& list);
    int get_networks(std::vector<NetworkSummary>& list);
    int get_datacenters(std::vector<DatacenterSummary>& list);
    int get_vm_folder_list(std::vector<std::string>& list) noexcept;
    int get_resource_pools(std::vector<std::string>& list) noexcept;
    int get_vm_disks(const std::string& vm, std::vector<std::string>& list);

    // Inventory paths, the folder and the resource pool of a machine, free
    // machine names (curlapi_paths.cpp).
    int get_one_level_instances_with_hierarchy(const std::string& type, const vmware_moref_vec& datacenters,
                                               std::vector<std::string>& out, const std::string& suffix) noexcept;
    int get_hosts_hierarchy(const vmware_moref_vec& datacenters, const vmware_moref_vec& clusters,
                            std::vector<std::string>& out) noexcept;
    int get_resource_pool_hierarchy(const vmware_moref_vec& datacenters, const vmware_moref_vec& clusters,
                                    std::vector<std::string>& out) noexcept;
    int get_vm_folder_hierarchy(const vmware_moref_vec& datacenters, std::vector<std::string>& out) noexcept;
    int get_datastore_hierarchy(const vmware_moref_vec& datacenters, std::vector<std::string>& out) noexcept;
    int get_folder_of_vm(const std::string& vm, std::string& folder);
    int get_resource_pool_of_vm(const std::string& vm, std::string& pool);
    int get_attribute_of_vm(const std::string& vm, std::string& out, const attribute_function& function,
                            const std::string& attribute);
    int vm_name_exists(const std::string& name, const std::string& folder, bool& exists);
    int get_free_vm_name(const std::string& folder, std::string& name);

    // A machine's configuration (curlapi_vm_config.cpp).
    int get_vm_config(const std::string& vm, VMSpec& spec, const std::vector<std::string>& black_list);
    int get_sata_info(const boost::json::value& value, SATA& address);
    int get_ide_info(const boost::json::value& value, IDE& address);
    int get_scsi_info(const boost::json::value& value, SCSI& address);
    int get_nvme_info(const boost::json::value& value, NVME& address);

    // Creating and deleting machines and disks (curlapi_create.cpp).
    int create_vm(const VMSpec& spec, std::string& vm, bool allow_distributed_portgroup);
    // The same, for a caller that takes another name when the one asked for
    // is taken: a refusal because a machine of that name exists (status 400,
    // error type ALREADY_EXISTS) sets `name_taken` and logs its two lines at
    // Info level; every other outcome is create_vm's.
    int create_vm(const VMSpec& spec, std::string& vm, bool allow_distributed_portgroup, bool& name_taken);
    int create_vm_disk(const std::string& vm, const DiskSpec& disk);
    int delete_vm(const std::string& vm);
    int delete_vm_disk(const std::string& vm, const std::string& disk);

    // Power and guest operations (curlapi_power.cpp).
    int get_vm_power_state(const std::string& vm, std::string& state);
    int VM_guest_operation_ready(const std::string& vm, bool& ready);
    int VM_guest_tools_state(const std::string& vm, bool& running);
    int shutdown_guest_power(const std::string& vm);
    int vm_power_action(const std::string& vm, const VmPowerAction& action);
    int get_vm_script_status(const std::string& vm, const std::string& pid, const std::string& user,
                             const std::string& password, bool& finished, std::string& exit_code);
    int run_script_inside_vm(const std::string& vm, const std::string& user, const std::string& password,
                             const std::string& path, std::string& arguments, unsigned int& timeout);
    int check_and_stop_vm(const std::string& vm);

private:
    // Both forms of create_vm; `name_taken` null for the first.
    int send_vm_creation(const VMSpec& spec, std::string& vm, bool allow_distributed_portgroup, bool* name_taken);
    // POSTs a creation body to conf::vcenter + path, expecting 201 and a
    // JSON string, which `id` receives; `expected` names it in the message
    // for another answer. With `name_taken`, a refusal because a machine of
    // that name exists (400 ALREADY_EXISTS) sets it and is logged at Info
    // level: the caller takes another name.
    int post_creation(const char* signature, const std::string& path, const std::string& body, const char* expected,
                      std::string& id, bool* name_taken);
    // POSTs a body that carries the guest password, which is masked in
    // every log line of the request; a status other than `expected` logs
    // `shown_body` (the body with the password masked) and the answer.
    // Returns 0 or 1; throws like process_curl_api_request.
    int post_guest_request(const char* signature, const std::string& path, const std::string& body,
                           const std::string& shown_body, const std::string& password, long expected,
                           std::string& answer);
    // Starts a guest program; `pid` receives its process identifier.
    int start_guest_program(const std::string& vm, const std::string& user, const std::string& password,
                            const std::string& path, const std::string& arguments, std::string& pid);
    // Polls a guest program until it ends or `timeout` seconds have passed.
    int wait_for_guest_program(const std::string& vm, const std::string& pid, const std::string& user,
                               const std::string& password, unsigned int timeout);
    // The ParallelTransfer of this client's session and settings, run over
    // `urls`; false when the transfer failed.
    bool transfer_in_parallel(const std::vector<std::string>& urls, std::vector<std::string>& bodies,
                              std::vector<long>& codes);
    // The URLs of the machine listing: one per datacenter, resource pool
    // and machine folder.
    int machine_listing_urls(std::vector<std::string>& urls) noexcept;
    // One summary listing (curlapi_inventory.cpp): GET the path that
    // SummaryListing<Record> names, status 200, an array of objects, one
    // record appended per object.
    template <class Record>
    int list_summaries(std::vector<Record>& list);

private:
    // How request_expecting reports an answer with another status than the
    // one expected.
    struct Refusal {
        // After the signature, before the answer.
        const char* text;
        // For a POST whose body the report quotes: the body as shown, secrets
        // masked. The report is then two lines: "<signature>: the following
        // POST request failed: <body>" and "<text><answer>", which has no
        // signature. Null: the one line "<signature><text><answer>".
        const std::string* posted;
        // A refusal that the caller handles, reported at Info level instead
        // of Error. Null: none.
        bool (*handled)(long status, const std::string& answer);
    };
    static constexpr Refusal kRefused = {": response from vSphere: ", nullptr, nullptr};

    // Sends one request to conf::vcenter + path and compares the status of
    // the answer with `expected`; another status is reported as `refusal`
    // says, the answer masked, and returns 1. Throws like
    // process_curl_api_request.
    int request_expecting(const char* signature, RequestType type, const std::string& path, long expected,
                          std::string& answer, const std::string& body = std::string(),
                          const Refusal& refusal = kRefused);
    // A fresh easy handle in place of the current one.
    void renew_handle();
    // A fresh easy handle set for a request to `url` with `headers` (which
    // must outlive the transfer): the shared transport options, the answer
    // into the response buffer.
    void start_request(const std::string& url, const kx_curl::HeaderList& headers);
    // Shared transport options of the client's requests.
    kx_curl::TransferOptions transfer_options() const;
    // Performs the transfer on the current handle; throws on failure, a
    // redirect answer included.
    void perform();
    // The steps of login(): sending the credential, the verbose line of the
    // answer (the token masked), keeping the token.
    void send_login();
    void log_login_answer(const std::string& body) const;
    int take_session_token(const std::string& body);
    // Runs a listing for the ids of every datacenter.
    int list_per_datacenter(const std::string& type, const std::string& query, const std::string& id_key,
                            std::vector<std::string>& out) noexcept;

    kx_curl::EasyHandle handle;
    std::stringstream response;
    long http_code = 0;
    conf settings;
    std::string session_id;
    // Masks settings.login and session_id in verbose output and log lines.
    kx_curl::SecretMask mask;
    bool refused_login = false;
};

// libcurl write callback of download_file: fwrite into the file.
size_t write_data_to_file(void* data, size_t size, size_t count, FILE* file);

// True for the name of a cluster service machine: "vCLS-" and a UUID.
bool is_vm_name_vcls(const std::string& name);
