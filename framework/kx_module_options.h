// The options record of a module program: everything its command line says,
// plus the properties the concrete module declares about itself.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// The operation that the command line selects. The numbers appear in log
// texts and never change.
enum class KxModuleOperations : std::uint32_t {
    None = 0,
    CheckClient = 1,
    UpdateConfig = 2,
    ListAllResources = 3,
    ListAllResourcesWithHeaders = 4,
    ListHeaders = 5,
    BackupTypeSupported = 6,
    DedupSupported = 7,
    ArchivingSupported = 8,
    Backup = 9,
    BackupList = 10,
    Restore = 11,
    CreateReplica = 12,
    ApplyReplica = 13,
    Version = 14,
    ShowBackupOptions = 15,
    AutonomousSupported = 16,
    ShowModuleProperties = 17,
    RestoreParameters = 18,
    DeleteFromClientDefinedStorage = 19,
    VerifyInClientDefinedStorage = 20,
};

constexpr std::uint32_t to_number(KxModuleOperations op)
{
    return static_cast<std::uint32_t>(op);
}

// The resources named by the JSON file of "-B", in file order.
struct ResourceList {
    std::list<std::string> paths;

    void clear() { paths.clear(); }
    bool is_empty() const { return paths.empty(); }

    // Fills the list from the file; false when the file is missing or is
    // not valid JSON.
    bool parse_json_file(const std::string& path);

    // False when an entry of the list is named by the restriction lines.
    bool check_local_restrictions(const std::vector<std::string>& restrictions) const;
};

struct KxModuleOptions {
    std::string program_path;
    KxModuleOperations operation = KxModuleOperations::None;
    std::uint32_t backup_type = 1;
    std::string resource;
    ResourceList resource_list;
    std::string resource_list_file;
    std::string tmp_operation_directory;
    std::string archive_name;
    std::string reference_snapshot;
    std::string archive_to_patch;
    std::int32_t compress = 1;
    bool local_restrictions = false;
    std::string module_params;
    std::string crypto = "nocrypt";
    std::string key_file;
    std::string replica_destination;
    std::string media_server;
    std::string task_id;
    std::string record_id;
    std::string meta_file;
    std::string reference_meta_file;
    std::uint32_t parallelism = 1;
    bool archiving_mode = false;
    bool dgst = false;
    bool autonomous_mode = false;
    std::string restriction_list;
    std::string granular_list;
    std::string granular_entities;
    std::string delete_json;
    // Module properties: set by the concrete module, never by the framework.
    bool incremental_supported = false;
    bool differential_supported = false;
    bool dedup_supported = false;
    bool archiving_supported = false;
    bool autonomous_supported = false;
    bool single_backup_per_resource = false;
    bool set_to_numeric = false;
    std::string remote_host;
    std::string remote_user = "root";
    std::uint32_t memory_threshold = 0;
    std::string configs_list;
    bool need_esign = false;
    std::string sign_hash;
    std::string esign;
};
