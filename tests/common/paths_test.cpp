/*
 * Checks how korvax::paths builds file names from an installation root and names external tools
 * and system files. Every root-relative path is checked as root plus a fixed suffix, with
 * "/opt/korvax" as the root when KORVAX_ROOT is unset or empty. Tools and system paths have fixed
 * absolute defaults that a per-entry override replaces, and setting the override to the empty
 * string brings the default back.
 */
#include "kx_paths.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kp = korvax::paths;

TEST(Paths, DefaultRootWithoutEnvironment)
{
    ::unsetenv("KORVAX_ROOT");
    EXPECT_EQ(kp::root(), "/opt/korvax");
    EXPECT_EQ(kp::logger_config_file(), "/opt/korvax/etc/kx_logger.config");
    EXPECT_EQ(kp::module_locks_dir(), "/opt/korvax/var/korvax-modules");
    EXPECT_EQ(kp::vmware_lib_dir(), "/opt/korvax/lib/vmware-lib");
    ::setenv("KORVAX_ROOT", "", 1);
    // An empty KORVAX_ROOT counts as unset.
    EXPECT_EQ(kp::root(), "/opt/korvax");
    ::unsetenv("KORVAX_ROOT");
}

TEST(Paths, EveryPathFollowsTheRoot)
{
    // While this object lives, root() gives its directory, so each path below is checked as that
    // directory plus a suffix.
    kx_test::TempRoot root;
    const std::string r = root.path();
    EXPECT_EQ(kp::root(), r);
    EXPECT_EQ(kp::kxfd_program(), r + "/bin/kxfd");
    EXPECT_EQ(kp::vmware_connector_program(), r + "/modules/kx_vmware_connector");
    EXPECT_EQ(kp::vmware_module_config_file(), r + "/etc/kx_module_vmware_vm.conf");
    EXPECT_EQ(kp::vmware_hotadd_lock_file(), r + "/var/kx_module_vmware_hotadd_lock");
    EXPECT_EQ(kp::tasks_dir(), r + "/var/tasks");
    EXPECT_EQ(kp::master_key_file(), r + "/keys/master-key");
}

TEST(Paths, ToolsThatRunAsRootAreNamedByAbsolutePath)
{
    // Found through PATH, a directory earlier in it would decide what runs.
    EXPECT_EQ(kp::tool(kp::Tool::Dmidecode), "/usr/sbin/dmidecode");
    EXPECT_EQ(kp::tool(kp::Tool::Tar), "/bin/tar");
    EXPECT_EQ(kp::tool(kp::Tool::Openssl), "/usr/bin/openssl");
}

TEST(Paths, ToolOverrideIsForTestsAndCanBeReset)
{
    EXPECT_EQ(kp::tool(kp::Tool::Tar), "/bin/tar");
    kp::set_tool_path(kp::Tool::Tar, "/tmp/fake-tar");
    EXPECT_EQ(kp::tool(kp::Tool::Tar), "/tmp/fake-tar");
    // An empty override restores the built-in path.
    kp::set_tool_path(kp::Tool::Tar, "");
    EXPECT_EQ(kp::tool(kp::Tool::Tar), "/bin/tar");
}

// The module runs as root with the client's PATH: every tool whose place is
// fixed on the system is named by its absolute path, so no directory early
// in PATH can put another program in its place.
TEST(Paths, ToolsWithAFixedPlaceAreNamedByAbsolutePath)
{
    // Walks the tools by their integer values from Openssl to Realpath, so the loop covers only
    // the enumerators in that range.
    for (int t = static_cast<int>(kp::Tool::Openssl); t <= static_cast<int>(kp::Tool::Realpath); ++t) {
        const auto tool = static_cast<kp::Tool>(t);
        // Within the range, Dbdctl alone is expected by bare name.
        if (tool == kp::Tool::Dbdctl) {
            EXPECT_EQ(kp::tool(tool), "dbdctl");
            continue;
        }
        EXPECT_EQ(kp::tool(tool).front(), '/') << kp::tool(tool);
    }
}

TEST(Paths, SystemPathsAndTheirOverride)
{
    EXPECT_EQ(kp::system_path(kp::SystemPath::ProcMounts), "/proc/mounts");
    EXPECT_EQ(kp::system_path(kp::SystemPath::ProcModules), "/proc/modules");
    EXPECT_EQ(kp::system_path(kp::SystemPath::DattoInfo), "/proc/datto-info");
    EXPECT_EQ(kp::system_path(kp::SystemPath::DeviceMapper), "/dev/mapper");
    EXPECT_EQ(kp::tool(kp::Tool::Stat), "/usr/bin/stat");
    EXPECT_EQ(kp::tool(kp::Tool::Realpath), "/usr/bin/realpath");
    // Overriding one system path leaves the others, as ProcMounts below, unchanged.
    kp::set_system_path(kp::SystemPath::DattoInfo, "/tmp/datto-info");
    EXPECT_EQ(kp::system_path(kp::SystemPath::DattoInfo), "/tmp/datto-info");
    EXPECT_EQ(kp::system_path(kp::SystemPath::ProcMounts), "/proc/mounts");
    kp::set_system_path(kp::SystemPath::DattoInfo, "");
    EXPECT_EQ(kp::system_path(kp::SystemPath::DattoInfo), "/proc/datto-info");
}
