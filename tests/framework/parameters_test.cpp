// Module parameters ("-e"), special parameters and the resource list of
// "-B", in process.
#include "kx_test_module.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One "-e" parameter string, whether parse must accept it, and an optional check that runs only
// when it is accepted.
struct ParamCase {
    std::string text;
    bool accepted;
    std::function<void(const KxTestModule&)> check;
};

// Parses the argv "prog -b vm -e <params>" on a module built from default options. The result goes
// out through accepted, and the module is returned even on rejection, so the caller decides
// whether to inspect it.
std::unique_ptr<KxTestModule> parsed(const std::string& params, bool& accepted)
{
    auto module = std::make_unique<KxTestModule>(KxModuleOptions{});
    accepted = module->parse({"prog", "-b", "vm", "-e", params});
    return module;
}

TEST(ModuleParametersTest, Table)
{
    // The temporary directory holds an existing script, so the script_before_snapshot cases can
    // compare an existing path with a missing one.
    kx_test::TempDir dir;
    const std::string script = dir / "before.sh";
    kx_test::write_file(script, "#!/bin/sh\n");
    using M = const KxTestModule&;
    // clang-format off
    const std::vector<ParamCase> cases = {
        {"kxd_block_size:32768,worker_parallelism:4", true, [](M m) {
             // A numeric kxd_block_size is taken into block_size and not kept in flags, while
             // worker_parallelism stays in flags and nothing reaches special.
             EXPECT_EQ(m.block_size(), 32768);
             EXPECT_EQ(m.flags(), (std::map<std::string, std::string>{{"worker_parallelism", "4"}}));
             EXPECT_TRUE(m.special().empty());
         }},
        {"kxd_block_size:abc", false, nullptr},
        {"kxd_hash_length:99999999999", false, nullptr},
        {"kxd_hash_length: 512x,kxd_hash_algorithm:sha3", true, [](M m) {
             // The expected value shows that " 512x" is accepted and read as 512, in contrast with
             // "abc" and an over-large number, which are rejected outright.
             EXPECT_EQ(m.hash_length(), 512);
             EXPECT_EQ(m.hash_algorithm(), "sha3");
         }},
        {"worker_parallelism:1,enable_multithreading:true,worker_parallelism:2", true, [](M m) {
             // For repeated flag keys the later value wins (worker_parallelism ends as "2");
             // special parameters keep the first value instead, as the vm_name case shows.
             EXPECT_EQ(m.flags(), (std::map<std::string, std::string>{{"enable_multithreading", "true"},
                                                                       {"worker_parallelism", "2"}}));
         }},
        {"last:TRUE", true, [](M m) { EXPECT_FALSE(m.last_part()); }},
        {"last:true", true, [](M m) { EXPECT_TRUE(m.last_part()); }},
        {"without_deployment_restore:yes,without_deployment_restore:no", true,
         [](M m) { EXPECT_TRUE(m.without_deployment()); }},
        {"without_deployment_restore:true", true, [](M m) { EXPECT_FALSE(m.without_deployment()); }},
        {"file_list:t,numeric_owner:yes", true, [](M m) {
             // "t" switches file_list on, while "yes" leaves numeric_owner off, so only some
             // spellings count as true.
             EXPECT_TRUE(m.files_listed());
             EXPECT_FALSE(m.numeric());
         }},
        {"snapshot_size:0", true, [](M m) { EXPECT_EQ(m.os_snapshot_size(), 10); }},
        {"snapshot_size:x,vm_name:a", true, [](M m) {
             // A non-numeric snapshot_size keeps the default of 10, just like "0" does, and the
             // rest of the string is still parsed.
             EXPECT_EQ(m.os_snapshot_size(), 10);
             EXPECT_EQ(m.special().at("vm_name"), "a");
         }},
        {"lvm_snapshot_size:", true, [](M m) {
             // An empty lvm_snapshot_size value turns no snapshot on and is not recorded in
             // special either.
             EXPECT_FALSE(m.os_snapshot());
             EXPECT_TRUE(m.special().empty());
         }},
        {"lvm_snapshot_size:20", true, [](M m) {
             // A non-empty lvm_snapshot_size enables the snapshot, sets the type to "lvm" and sets
             // the size, 20 here.
             EXPECT_TRUE(m.os_snapshot());
             EXPECT_EQ(m.os_snapshot_type(), "lvm");
             EXPECT_EQ(m.os_snapshot_size(), 20);
         }},
        {"snapshot_type:zfs,ignore_errors_snapshot:no", true, [](M m) {
             // "zfs" is not taken as a snapshot type. With "no", ignore_snapshot_errors stays
             // true, whereas "f" in the next case turns it off.
             EXPECT_EQ(m.os_snapshot_type(), "");
             EXPECT_TRUE(m.ignore_snapshot_errors());
         }},
        {"snapshot_type:dattobd,ignore_errors_snapshot:f,use_snapshot:t", true, [](M m) {
             EXPECT_EQ(m.os_snapshot_type(), "dattobd");
             EXPECT_FALSE(m.ignore_snapshot_errors());
             EXPECT_TRUE(m.os_snapshot());
         }},
        {"script_before_snapshot:" + script, true, [script](M m) {
             // An existing script path is stored both as the before-snapshot script and as the raw
             // special value.
             EXPECT_EQ(m.script_before(), script);
             EXPECT_EQ(m.special().at("script_before_snapshot"), script);
         }},
        {"script_before_snapshot:/no/such/script", true, [](M m) {
             // A missing script is not taken into script_before, but the raw value is still kept
             // in special.
             EXPECT_EQ(m.script_before(), "");
             EXPECT_EQ(m.special().at("script_before_snapshot"), "/no/such/script");
         }},
        {"vm_name:a,vm_name:b,,note:,note2::x,", true, [](M m) {
             // The first vm_name wins and empty entries and empty values are dropped. Only the
             // first colon splits key from value, so note2 gets ":x".
             EXPECT_EQ(m.special(), (std::map<std::string, std::string>{{"note2", ":x"}, {"vm_name", "a"}}));
         }},
        {"Last:true", true, [](M m) {
             // Keys are case-sensitive: "Last" does not set last_part and is kept as an unknown
             // special parameter.
             EXPECT_FALSE(m.last_part());
             EXPECT_EQ(m.special().at("Last"), "true");
         }},
    };
    // clang-format on
    for (const ParamCase& c : cases) {
        bool accepted = false;
        auto module = parsed(c.text, accepted);
        // The stream suffix and SCOPED_TRACE label each failure with the parameter string, since
        // every case shares one test.
        EXPECT_EQ(accepted, c.accepted) << c.text;
        if (accepted && c.check) {
            SCOPED_TRACE(c.text);
            c.check(*module);
        }
    }
}

TEST(ModuleParametersTest, SpecialParameterLookups)
{
    bool accepted = false;
    // The duplicate vm_name is deliberate, so the test can check which value a lookup returns.
    auto module = parsed("vm_name:first,vm_name:second,host:h1", accepted);
    ASSERT_TRUE(accepted);
    std::string value = "unchanged";
    // A lookup returns the first value given for the key.
    EXPECT_TRUE(module->find_special_param("vm_name", value));
    EXPECT_EQ(value, "first");
    value = "unchanged";
    EXPECT_FALSE(module->find_special_param("datastore", value));
    // A failed lookup leaves the output argument untouched.
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(module->has_special_param_passed_from_client("host"));
    // Checking for a parameter from the client is case-sensitive.
    EXPECT_FALSE(module->has_special_param_passed_from_client("HOST"));
}

struct ListCase {
    std::string name;
    // An empty json means no file is written, which drives the missing-file case.
    std::string json; // empty: no file
    bool accepted;
    std::vector<std::string> paths;
};

TEST(ResourceListTest, ParseJsonFile)
{
    kx_test::TempDir dir;
    // clang-format off
    const std::vector<ListCase> cases = {
        {"array", R"([{"path": "/a"}, {"path": "/b", "x": 1}, {"path": "/a"}])", true, {"/a", "/b", "/a"}},
        {"object of objects", R"({"one": {"path": "/1"}, "two": {"other": "/x"}, "three": {"path": "/3"}})",
         true, {"/1", "/3"}},
        {"top-level path only", R"({"path": "/top"})", true, {}},
        {"malformed", R"([{"path": "/a"})", false, {}},
        {"missing file", "", false, {}},
    };
    // clang-format on
    for (const ListCase& c : cases) {
        const std::string path = dir / (c.name + ".json");
        if (!c.json.empty()) {
            kx_test::write_file(path, c.json);
        }
        ResourceList list;
        // The seeded "stale" entry shows that parsing replaces the old paths even when it fails.
        list.paths = {"stale"};
        EXPECT_EQ(list.parse_json_file(path), c.accepted) << c.name;
        // Arrays keep their order and duplicates. For an object of objects, only members with a
        // "path" are collected, and a lone top-level "path" yields nothing.
        EXPECT_EQ(std::vector<std::string>(list.paths.begin(), list.paths.end()), c.paths) << c.name;
        EXPECT_EQ(list.is_empty(), c.paths.empty()) << c.name;
    }
}

TEST(ResourceListTest, LocalRestrictions)
{
    ResourceList list;
    list.paths = {"/a", "/b"};
    // An empty restriction set passes. A set holding an empty entry passes even though it names
    // "/c", while {"/c", "/b"} fails.
    EXPECT_TRUE(list.check_local_restrictions({}));
    EXPECT_TRUE(list.check_local_restrictions({"/b ", "", "/c"}));
    EXPECT_FALSE(list.check_local_restrictions({"/c", "/b"}));
    ResourceList empty;
    EXPECT_TRUE(empty.check_local_restrictions({""}));

    // A copy of the options keeps the list in order.
    KxModuleOptions options;
    options.resource_list = list;
    // Copying the options must carry the resource list across in its original order.
    const KxModuleOptions copy = options;
    EXPECT_EQ(std::vector<std::string>(copy.resource_list.paths.begin(), copy.resource_list.paths.end()),
              (std::vector<std::string>{"/a", "/b"}));
}

TEST(ModuleOptionsTest, Defaults)
{
    const KxModuleOptions o;
    EXPECT_EQ(to_number(o.operation), 0u);
    EXPECT_EQ(o.backup_type, 1u);
    EXPECT_EQ(o.compress, 1);
    EXPECT_EQ(o.parallelism, 1u);
    EXPECT_EQ(o.crypto, "nocrypt");
    EXPECT_EQ(o.remote_user, "root");
    EXPECT_FALSE(o.incremental_supported || o.differential_supported || o.dedup_supported || o.archiving_supported ||
                 o.autonomous_supported || o.single_backup_per_resource || o.set_to_numeric);
    // These fixed numeric values for the operation enum are part of what the test pins down.
    EXPECT_EQ(to_number(KxModuleOperations::VerifyInClientDefinedStorage), 20u);
    EXPECT_EQ(to_number(KxModuleOperations::ApplyReplica), 13u);
}

} // namespace
