// Every fixed path of the program, in one place.
//
// The installation root is "/opt/korvax" unless the environment variable
// KORVAX_ROOT names another directory; every path under the root follows it.
// The root is read each time a path is asked for, so a test that sets
// KORVAX_ROOT before its first call gets its own tree.
//
// System tools are named here too. Tests may point a tool at a fake through
// set_tool_path(); nothing in a production run calls it.
#pragma once

#include <string>

namespace korvax::paths {

// "/opt/korvax", or the value of KORVAX_ROOT when it is set and not empty.
std::string root();

// Directories under the root.
std::string etc_dir();          // <root>/etc
std::string log_dir();          // <root>/log
std::string scripts_dir();      // <root>/scripts
std::string vmware_lib_dir();   // <root>/lib/vmware-lib
std::string tasks_dir();        // <root>/var/tasks
std::string module_locks_dir(); // <root>/var/korvax-modules

// Files under the root.
std::string logger_config_file();        // <root>/etc/kx_logger.config
std::string common_config_file();        // <root>/etc/config.file
std::string default_log_file();          // <root>/log/Korvax.log
std::string kxfd_program();              // <root>/bin/kxfd
std::string vmware_connector_program();  // <root>/modules/kx_vmware_connector
std::string vmware_module_config_file(); // <root>/etc/kx_module_vmware_vm.conf
std::string vmware_restriction_list();   // <root>/etc/korvax_restriction.list.vmware_vm
std::string vmware_hotadd_lock_file();   // <root>/var/kx_module_vmware_hotadd_lock
std::string master_key_file();           // <root>/keys/master-key
std::string secret_key_file();           // <root>/keys/secret-key.pem
std::string lock_name_key_file();        // <root>/etc/korvax_lock_name.key (root-only)

// System tools.
enum class Tool {
    Openssl,   // /usr/bin/openssl
    Tar,       // /bin/tar
    File,      // /usr/bin/file
    Ssh,       // /usr/bin/ssh
    Scp,       // /usr/bin/scp
    Lvcreate,  // /sbin/lvcreate
    Lvremove,  // /sbin/lvremove
    Dmidecode, // /usr/sbin/dmidecode
    Lsblk,     // /bin/lsblk
    Mount,     // /bin/mount
    Umount,    // /bin/umount
    Dbdctl,    // dbdctl (found through PATH: the kit that brings it installs it where it will)
    Stat,      // /usr/bin/stat
    Realpath,  // /usr/bin/realpath
};

// The path (or, for tools found through PATH, the name) of a system tool.
std::string tool(Tool t);

// Points a tool at another program; an empty path restores the default.
// For tests only.
void set_tool_path(Tool t, const std::string& path);

// Files and directories of the operating system.
enum class SystemPath {
    MachineId,    // /etc/machine-id
    DeviceDir,    // /dev (directory)
    ProcMounts,   // /proc/mounts
    ProcModules,  // /proc/modules
    DattoInfo,    // /proc/datto-info
    DeviceMapper, // /dev/mapper (directory)
};

std::string system_path(SystemPath p);

// Points a system path at another file; an empty path restores the default.
// For tests only.
void set_system_path(SystemPath p, const std::string& path);

} // namespace korvax::paths
