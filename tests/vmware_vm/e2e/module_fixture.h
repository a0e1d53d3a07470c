// The module program as the backup client runs it: a separate process in a
// private installation root laid out with the stand-ins, next to the
// simulated vCenter Server on 127.0.0.1:443 (the tests run under
// sim/vcenter/with_sim.py, in a private network namespace).
#pragma once

#include "child_process.h"
#include "kx_test_support.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kx_vm_test {

using kx_test::Outcome;

class ModuleProgramTest : public ::testing::Test {
protected:
    ModuleProgramTest();
    ~ModuleProgramTest() override;

    // The simulator of this test executable.
    static const kx_test::SimClient& sim();

    // The configuration file of the module: vCenter Server at
    // https://127.0.0.1 and the world's user, then `extra` lines.
    std::string config_text(const std::string& extra = "") const;
    void write_config(const std::string& text, unsigned mode = 0600) const;

    // Runs the installed program with `args`; `program` replaces its path.
    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::string& program = "") const;
    std::string program() const { return root_ / "modules/kx_module_vmware_vm"; }
    // The log file's messages ("Level: text" lines).
    std::string log(const std::string& name = "kx_module_vmware_vm") const;
    // Empties the program's log file.
    void clear_log() const;
    // A golden file of tests/vmware_vm/golden with "@ROOT@" replaced by the root.
    std::string golden(const std::string& name) const;
    // Entries left in the temporary directory of the program.
    std::vector<std::string> temporary_entries() const;

    kx_test::TempRoot root_;
    kx_test::TempDir work_; // TMPDIR of the program, and output files
};

} // namespace kx_vm_test
