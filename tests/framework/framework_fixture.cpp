/*
 * Runs the program under test as a child process inside a private installation root. A work
 * directory serves as TMPDIR, and the test module appends to a journal file that this fixture
 * reads back. start builds the environment from env and lets the caller's extra variables override
 * it; run is start followed by wait. journal splits the file into lines, and calls and journal_has
 * filter those lines.
 */
#include "framework_fixture.h"

#include <boost/filesystem.hpp>

#include <sstream>

namespace kx_fw_test {

std::string program_name()
{
    // Only the base name is kept, e.g. /build/bin/kx_tool gives kx_tool. log_file builds
    // root/log/<name>.log from it.
    return boost::filesystem::path(KX_TEST_PROGRAM).filename().string();
}

FrameworkTest::FrameworkTest() : journal_path_(work_ / "journal")
{
    // A complete logger configuration keeps standard error free of the
    // logger's own notice about a missing file.
    kx_test::write_file(root_ / "etc/kx_logger.config",
                        "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
}

std::vector<std::string> FrameworkTest::argv(const std::vector<std::string>& args) const
{
    std::vector<std::string> all{program_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::map<std::string, std::string> FrameworkTest::env(const std::string& script) const
{
    return {{"KORVAX_ROOT", root_.path()},
            {"KX_TEST_JOURNAL", journal_path_},
            {"KX_TEST_SCRIPT", script},
            {"TMPDIR", work_.path()}};
}

Outcome FrameworkTest::run(const std::vector<std::string>& args, const std::string& script,
                           std::map<std::string, std::string> extra)
{
    return start(args, script, std::move(extra))->wait();
}

std::unique_ptr<ChildProcess> FrameworkTest::start(const std::vector<std::string>& args, const std::string& script,
                                                   std::map<std::string, std::string> extra)
{
    std::map<std::string, std::string> all = env(script);
    // Extra variables replace the fixed ones of the same name, so a test may redirect
    // KX_TEST_JOURNAL or TMPDIR.
    for (auto& [name, value] : extra) {
        all[name] = value;
    }
    return std::make_unique<ChildProcess>(program_, argv(args), all, work_.path(), false, working_directory_);
}

std::vector<std::string> FrameworkTest::journal() const
{
    std::vector<std::string> lines;
    std::istringstream in(kx_test::read_quietly(journal_path_));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> FrameworkTest::calls() const
{
    std::vector<std::string> lines;
    for (const std::string& line : journal()) {
        // rfind at position 0 tests for a prefix, so only lines starting with "options " are
        // dropped.
        if (line.rfind("options ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool FrameworkTest::journal_has(const std::string& line) const
{
    for (const std::string& l : journal()) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

std::string FrameworkTest::log_file() const
{
    return root_ / ("log/" + program_name() + ".log");
}

void FrameworkTest::make_task(const std::string& task) const
{
    boost::filesystem::create_directories(root_ / "var/tasks");
    // Mode 0600 limits the secret file to its owner.
    kx_test::write_file(root_ / ("var/tasks/task_secret_" + task), "secret\n", 0600);
}

} // namespace kx_fw_test
