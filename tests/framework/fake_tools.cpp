/*
 * Fakes system tools by pointing entries of the korvax::paths tables at symlinks to one fake
 * program in a private temporary directory. It feeds that program its answers through rules.json,
 * which is rewritten after every change to the rule list. fake and set_system_path remember what
 * they changed, so the destructor resets each of those entries to an empty path. calls reads the
 * journal back in the order its lines were written.
 */
#include "fake_tools.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <sstream>

namespace kx_fw_test {

FakeTools::~FakeTools()
{
    // Only entries this object changed are reset; tools_ is a set, so a tool faked twice is reset
    // once.
    for (korvax::paths::Tool tool : tools_) {
        korvax::paths::set_tool_path(tool, "");
    }
    for (korvax::paths::SystemPath path : system_paths_) {
        korvax::paths::set_system_path(path, "");
    }
}

void FakeTools::fake(korvax::paths::Tool tool, const std::string& name)
{
    // Two tools may share one name. The existing link is then reused, because create_symlink fails
    // on a path that already exists.
    const std::string link = dir_ / name;
    if (!boost::filesystem::exists(link)) {
        boost::filesystem::create_symlink(KX_FAKE_TOOL, link);
    }
    korvax::paths::set_tool_path(tool, link);
    tools_.insert(tool);
}

void FakeTools::set_system_path(korvax::paths::SystemPath path, const std::string& value)
{
    korvax::paths::set_system_path(path, value);
    system_paths_.insert(path);
}

void FakeTools::rule(const std::string& tool, const std::string& match, int status, const std::string& output,
                     const std::string& touch, double sleep)
{
    // Status and output are always written. Match, touch and sleep are written only when given, so
    // an empty match leaves the key out.
    boost::json::object r{{"tool", tool}, {"status", status}, {"output", output}};
    if (!match.empty()) {
        r["match"] = match;
    }
    if (!touch.empty()) {
        r["touch"] = touch;
    }
    if (sleep > 0) {
        r["sleep"] = sleep;
    }
    rules_.push_back(boost::json::serialize(r));
    write_rules();
}

void FakeTools::bare_rule(const std::string& tool, int status, const std::string& output)
{
    rules_.push_back(boost::json::serialize(
        boost::json::object{{"tool", tool}, {"bare", true}, {"status", status}, {"output", output}}));
    write_rules();
}

void FakeTools::clear_rules()
{
    rules_.clear();
    write_rules();
}

void FakeTools::write_rules() const
{
    // Rules are stored already serialized, so the file is their comma-joined list: rules A and B
    // give "[A,B]", and no rules give "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        text += (i == 0 ? "" : ",") + rules_[i];
    }
    kx_test::write_file(dir_ / "rules.json", text + "]");
}

std::vector<ToolCall> FakeTools::calls(const std::string& tool) const
{
    std::vector<ToolCall> result;
    std::ifstream in(journal());
    for (std::string line; std::getline(in, line);) {
        // Each line must be one JSON object with "tool" and "argv". A malformed line makes parse
        // or at throw; it is not skipped.
        const boost::json::object entry = boost::json::parse(line).as_object();
        ToolCall call;
        call.tool = boost::json::value_to<std::string>(entry.at("tool"));
        for (const auto& arg : entry.at("argv").as_array()) {
            call.argv.push_back(boost::json::value_to<std::string>(arg));
        }
        if (tool.empty() || call.tool == tool) {
            result.push_back(std::move(call));
        }
    }
    return result;
}

} // namespace kx_fw_test
