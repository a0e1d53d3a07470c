// The JSON list of resources of "-B" and the local restriction list.
#include "kx_module_options.h"
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_quoting.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kParseJsonSignature = "bool ResourceList::parse_json_file(const string&)";
// The first word of this text is split onto its own line in the source, but the logged text is the
// single string as joined.
const char* const kCheckListSignature =
    "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) const";
const char* const kReadRestrictionsSignature =
    "std::vector<std::__cxx11::basic_string<char> > KxModuleUniversal::read_local_restrictions() const";

} // namespace

// Returns true when the file parsed, even if it named no resource; false when it is missing or is
// not readable as JSON.
bool ResourceList::parse_json_file(const std::string& path)
{
    clear();
    try {
        if (!boost::filesystem::exists(path)) {
            KxLogStream(KxLogLvl::Error) << kParseJsonSignature
                                         << ": resource list file does not exist: " << korvax::escaped_for_log(path)
                                         << std::endl;
            return false;
        }
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path, tree);
        // Each child of the top-level node, whether an array element or an object member, adds the
        // data of every member named "path". Children without one add nothing. For
        // [{"path":"/a"},{"name":"x"},{"path":"/b"}] the list becomes /a, /b.
        for (const auto& child : tree) {
            for (const auto& member : child.second) {
                if (member.first == "path") {
                    paths.push_back(member.second.data());
                }
            }
        }
        // An empty list is only a warning: the function still returns true.
        if (paths.empty()) {
            KxLogStream(KxLogLvl::Warning)
                << kParseJsonSignature << ": there is no any resource in json file: " << korvax::escaped_for_log(path)
                << std::endl;
        }
        return true;
    } catch (const boost::property_tree::json_parser_error& e) {
        KxLogStream(KxLogLvl::Error) << kParseJsonSignature
                                     << ": json parser error: " << korvax::escaped_for_log(e.what()) << std::endl;
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kParseJsonSignature
                                     << ": filesystem error: " << korvax::escaped_for_log(e.what()) << std::endl;
    }
    return false;
}

// The comparison is exact, so "/data" and "/data/" differ. The first listed path equal to any
// restriction is logged and ends the check with false. An empty restriction list or an empty
// resource list passes.
bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const
{
    for (const std::string& restriction : restrictions) {
        for (const std::string& entry : paths) {
            if (restriction == entry) {
                KxLogStream(KxLogLvl::Error)
                    << kCheckListSignature
                    << ": Unable to backup this resource from ResourceList: " << korvax::escaped_for_log(entry)
                    << ". Local restriction" << std::endl;
                return false;
            }
        }
    }
    return true;
}

// Each line becomes one entry as read. std::getline strips only the newline, so a trailing
// carriage return or space stays in the entry and then fails the exact match. Blank lines become
// empty entries.
std::vector<std::string> KxModuleUniversal::read_local_restrictions() const
{
    std::vector<std::string> lines;
    const std::string& path = options_.restriction_list;
    boost::system::error_code ec;
    // A missing list restricts nothing; a list that cannot be examined is
    // reported by the failed open below.
    if (path.empty() || (!boost::filesystem::exists(path, ec) && !ec)) {
        return lines;
    }
    std::ifstream in(path);
    // A list that cannot be opened is logged but returned empty, which the callers treat as no
    // restriction at all.
    if (!in) {
        KxLogStream(KxLogLvl::Error) << kReadRestrictionsSignature << ": unable to open "
                                     << korvax::escaped_for_log(path) << std::endl;
        return lines;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Rereads the list on every call; returns true when no line equals the resource exactly.
bool KxModuleUniversal::check_local_restrictions() const
{
    for (const std::string& line : read_local_restrictions()) {
        if (line == options_.resource) {
            return false;
        }
    }
    return true;
}
