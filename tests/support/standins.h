// The stand-ins for the platform programs and the disk library, laid out in
// a test's installation root.
#pragma once

#include <string>
#include <vector>

namespace kx_test {

// Copies the stand-ins that the build staged into `root` and writes their
// settings files, naming `sim_info` (the simulated server's sim-info.json)
// when it is not empty; runs scripts/make-test-root.sh. Throws
// std::runtime_error when the script fails (for example when the target
// kx_standins was not built).
void install_standins(const std::string& root, const std::string& sim_info = "");

// Settings files and journals of the stand-ins under a root.
std::string vddk_config_file(const std::string& root);       // lib/vmware-lib/standin.conf
std::string vddk_journal_file(const std::string& root);      // lib/vmware-lib/vddk.journal
std::string kxfd_config_file(const std::string& root);       // var/standin/kxfd.conf
std::string kxfd_journal_file(const std::string& root);      // var/standin/kxfd.journal
std::string connector_config_file(const std::string& root);  // var/standin/connector.conf
std::string connector_journal_file(const std::string& root); // var/standin/connector.journal

// Appends one "name=value" line to a settings file (a fault switch).
void add_standin_setting(const std::string& file, const std::string& line);

// The lines of a journal; empty when it does not exist.
std::vector<std::string> journal_lines(const std::string& file);

} // namespace kx_test
