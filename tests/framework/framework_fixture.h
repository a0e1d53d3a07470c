// Shared set-up of the framework tests: a private installation root, a work
// directory, the journal of the test module and a runner of its program.
#pragma once

#include "child_process.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kx_fw_test {

using kx_test::ChildProcess;
using kx_test::eventually;
using kx_test::Outcome;
using kx_test::process_exists;

class FrameworkTest : public ::testing::Test {
protected:
    FrameworkTest();

    // argv[0] is the program; `args` follow it.
    std::vector<std::string> argv(const std::vector<std::string>& args) const;
    std::map<std::string, std::string> env(const std::string& script = "") const;
    Outcome run(const std::vector<std::string>& args, const std::string& script = "",
                std::map<std::string, std::string> extra = {});
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& script = "",
                                        std::map<std::string, std::string> extra = {});

    // Lines of the journal that the test module wrote.
    std::vector<std::string> journal() const;
    // Journal lines without the "options ..." line of the program.
    std::vector<std::string> calls() const;
    bool journal_has(const std::string& line) const;
    std::string log_file() const;
    // Creates the task secret file that a task with "-T" needs.
    void make_task(const std::string& task) const;

    const std::string program_ = KX_TEST_PROGRAM;
    kx_test::TempRoot root_;
    kx_test::TempDir work_;
    std::string journal_path_;
    // The directory the program starts in; empty: the test's own.
    std::string working_directory_;
};

std::string program_name();

} // namespace kx_fw_test
