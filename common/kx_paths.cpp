/*
 * Maps each installation file and directory to a path under a root, and maps each system tool and
 * operating-system path to a default that tests may replace. The root comes from KORVAX_ROOT or a
 * fixed default, and is worked out again on every call. The tables of defaults are constant.
 * Overrides live in two string arrays indexed in step with those tables, where an empty string
 * means the default is used. Every read and write of those arrays holds one shared mutex.
 */
#include "kx_paths.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace korvax::paths {

namespace {

constexpr const char* kDefaultRoot = "/opt/korvax";

struct ToolEntry {
    Tool key;
    const char* default_path;
};

// The order need not follow the enum: lookup searches by key, and the override at the same index
// belongs to that entry.
constexpr std::array<ToolEntry, 14> kTools{{
    {Tool::Openssl, "/usr/bin/openssl"},
    {Tool::Tar, "/bin/tar"},
    {Tool::File, "/usr/bin/file"},
    {Tool::Ssh, "/usr/bin/ssh"},
    {Tool::Scp, "/usr/bin/scp"},
    {Tool::Lvcreate, "/sbin/lvcreate"},
    {Tool::Lvremove, "/sbin/lvremove"},
    {Tool::Dmidecode, "/usr/sbin/dmidecode"},
    {Tool::Lsblk, "/bin/lsblk"},
    {Tool::Mount, "/bin/mount"},
    {Tool::Umount, "/bin/umount"},
    {Tool::Dbdctl, "dbdctl"},
    {Tool::Stat, "/usr/bin/stat"},
    {Tool::Realpath, "/usr/bin/realpath"},
}};

struct SystemPathEntry {
    SystemPath key;
    const char* default_path;
};

constexpr std::array<SystemPathEntry, 6> kSystemPaths{{
    {SystemPath::MachineId, "/etc/machine-id"},
    {SystemPath::DeviceDir, "/dev"},
    {SystemPath::ProcMounts, "/proc/mounts"},
    {SystemPath::ProcModules, "/proc/modules"},
    {SystemPath::DattoInfo, "/proc/datto-info"},
    {SystemPath::DeviceMapper, "/dev/mapper"},
}};

// A function-local static is built on first use, so callers from other files' static initializers
// still find it constructed.
std::mutex& overrides_mutex()
{
    static std::mutex m;
    return m;
}

// Sized from kTools, so slot i always belongs to kTools[i]; an empty slot keeps the default.
std::array<std::string, kTools.size()>& overrides()
{
    static std::array<std::string, kTools.size()> o;
    return o;
}

std::array<std::string, kSystemPaths.size()>& system_overrides()
{
    static std::array<std::string, kSystemPaths.size()> o;
    return o;
}

// Joins with exactly one "/", which relies on root() having dropped trailing slashes, so
// KORVAX_ROOT="/srv/kx/" gives "/srv/kx/etc".
std::string under_root(const char* relative)
{
    return root() + "/" + relative;
}

} // namespace

std::string root()
{
    const char* env = std::getenv("KORVAX_ROOT");
    if (env != nullptr && *env != '\0') {
        std::string r(env);
        // Stops at one character, so a root of "/" stays "/" instead of becoming empty.
        while (r.size() > 1 && r.back() == '/') {
            r.pop_back();
        }
        return r;
    }
    return kDefaultRoot;
}

std::string etc_dir()
{
    return under_root("etc");
}
std::string log_dir()
{
    return under_root("log");
}
std::string scripts_dir()
{
    return under_root("scripts");
}
std::string vmware_lib_dir()
{
    return under_root("lib/vmware-lib");
}
std::string tasks_dir()
{
    return under_root("var/tasks");
}
std::string module_locks_dir()
{
    return under_root("var/korvax-modules");
}

std::string logger_config_file()
{
    return under_root("etc/kx_logger.config");
}
std::string common_config_file()
{
    return under_root("etc/config.file");
}
std::string default_log_file()
{
    return under_root("log/Korvax.log");
}
std::string kxfd_program()
{
    return under_root("bin/kxfd");
}
std::string vmware_connector_program()
{
    return under_root("modules/kx_vmware_connector");
}
std::string vmware_module_config_file()
{
    return under_root("etc/kx_module_vmware_vm.conf");
}
std::string vmware_restriction_list()
{
    return under_root("etc/korvax_restriction.list.vmware_vm");
}
std::string vmware_hotadd_lock_file()
{
    return under_root("var/kx_module_vmware_hotadd_lock");
}
std::string master_key_file()
{
    return under_root("keys/master-key");
}
std::string secret_key_file()
{
    return under_root("keys/secret-key.pem");
}
std::string lock_name_key_file()
{
    return under_root("etc/korvax_lock_name.key");
}

namespace {

// The default path of `key` in `table`, or its override.
template <typename Key, typename Table, typename Overrides>
std::string lookup(const Table& table, const Overrides& overrides, Key key)
{
    // A linear search; a key missing from the table yields an empty string rather than throwing.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key == key) {
            std::lock_guard<std::mutex> lock(overrides_mutex());
            const std::string& o = overrides[i];
            // The result is copied while the lock is held, so a concurrent override cannot change
            // the string while it is read.
            return o.empty() ? std::string(table[i].default_path) : o;
        }
    }
    return {};
}

// A key missing from the table is ignored without notice; storing an empty path clears the
// override.
template <typename Key, typename Table, typename Overrides>
void override_path(const Table& table, Overrides& overrides, Key key, const std::string& path)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key == key) {
            std::lock_guard<std::mutex> lock(overrides_mutex());
            overrides[i] = path;
            return;
        }
    }
}

} // namespace

std::string tool(Tool t)
{
    return lookup(kTools, overrides(), t);
}

void set_tool_path(Tool t, const std::string& path)
{
    override_path(kTools, overrides(), t, path);
}

std::string system_path(SystemPath p)
{
    return lookup(kSystemPaths, system_overrides(), p);
}

void set_system_path(SystemPath p, const std::string& path)
{
    override_path(kSystemPaths, system_overrides(), p, path);
}

} // namespace korvax::paths
