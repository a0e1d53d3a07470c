// Fake system tools for in-process tests: each tool of the paths table that
// a test names is pointed at a link to fakes/fake_tool.py in a private
// directory, which records every call and answers by the test's rules.
// Destruction points the tools and system paths back at their defaults.
#pragma once

#include "kx_paths.h"
#include "kx_test_support.h"

#include <set>
#include <string>
#include <vector>

namespace kx_fw_test {

// One run of a fake tool.
struct ToolCall {
    std::string tool;
    std::vector<std::string> argv;
};

class FakeTools {
public:
    FakeTools() = default;
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Points `tool` at a fake named `name`.
    void fake(korvax::paths::Tool tool, const std::string& name);
    // Points a system path at a file or directory of the test's choosing.
    void set_system_path(korvax::paths::SystemPath path, const std::string& value);
    // Adds a rule (see fake_tool.py): the first rule that fits a call wins.
    void rule(const std::string& tool, const std::string& match, int status, const std::string& output = "",
              const std::string& touch = "", double sleep = 0);
    // Adds a rule for the calls of `tool` without arguments.
    void bare_rule(const std::string& tool, int status, const std::string& output);
    void clear_rules();
    // Every call so far, in order; `tool` empty: of every tool.
    std::vector<ToolCall> calls(const std::string& tool = "") const;
    // The journal file, which the test's scripts may append to as well.
    std::string journal() const { return dir_ / "journal"; }
    const std::string& directory() const { return dir_.path(); }

private:
    void write_rules() const;

    kx_test::TempDir dir_;
    std::set<korvax::paths::Tool> tools_;
    std::set<korvax::paths::SystemPath> system_paths_;
    std::vector<std::string> rules_;
};

} // namespace kx_fw_test
