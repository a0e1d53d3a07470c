// Reads the stand-in disk library's settings file (each setting and fault
// switch is described in standin_config.h) and the simulated server's
// sim-info.json.
#include "standin_config.h"

#include <boost/json.hpp>

#include <algorithm>
#include <iterator>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kx_vddk_standin {

namespace {

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_u64(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    try {
        out = std::stoull(text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The calls of the library that fault switches may name: any call may
// panic; a call fails only when it can report a failure (an error code, or
// a null record).
bool known_function(const std::string& name, bool can_fail_only)
{
    // clang-format off
    static const char* const failing[] = {
        "VixDiskLib_InitEx", "VixDiskLib_Cleanup", "VixDiskLib_AllocateConnectParams",
        "VixDiskLib_PrepareForAccess", "VixDiskLib_EndAccess", "VixDiskLib_ConnectEx", "VixDiskLib_Disconnect",
        "VixDiskLib_Open", "VixDiskLib_Close", "VixDiskLib_GetInfo", "VixDiskLib_Read", "VixDiskLib_Write",
        "VixDiskLib_QueryAllocatedBlocks", "VixDiskLib_FreeBlockList",
    };
    static const char* const others[] = {
        "VixDiskLib_Exit", "VixDiskLib_ListTransportModes", "VixDiskLib_FreeConnectParams",
        "VixDiskLib_GetTransportMode", "VixDiskLib_FreeInfo", "VixDiskLib_GetErrorText", "VixDiskLib_FreeErrorText",
    };
    // clang-format on
    const auto in = [&name](const auto& names) {
        return std::find(std::begin(names), std::end(names), name) != std::end(names);
    };
    return in(failing) || (!can_fail_only && in(others));
}

// FUNCTION:N[:CODE] (for a delay, N is its milliseconds)
bool parse_fault(const std::string& value, bool with_code, CallFault& out)
{
    const auto c1 = value.find(':');
    if (c1 == std::string::npos || c1 == 0) {
        return false;
    }
    out.function = value.substr(0, c1);
    if (!known_function(out.function, with_code)) {
        return false;
    }
    const auto c2 = value.find(':', c1 + 1);
    const std::string n = value.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (!parse_u64(n, out.call) || out.call == 0) {
        return false;
    }
    if (c2 != std::string::npos) {
        return with_code && parse_u64(value.substr(c2 + 1), out.code) && out.code != 0;
    }
    return true;
}

// "1", "true" or "yes" turn a switch on, "0", "false" or "no" off.
bool parse_flag(const std::string& value, bool& out)
{
    if (value == "1" || value == "true" || value == "yes") {
        out = true;
        return true;
    }
    if (value == "0" || value == "false" || value == "no") {
        out = false;
        return true;
    }
    return false;
}

} // namespace

std::string default_libdir()
{
    const char* root = std::getenv("KORVAX_ROOT");
    const std::string r = (root != nullptr && *root != '\0') ? root : "/opt/korvax";
    return r + "/lib/vmware-lib";
}

namespace {

// Sets one field of the configuration from a setting's value; false when
// the value is not one the setting takes.
using Setter = bool (*)(Config&, const std::string&);

// A fault switch: FUNCTION:N[:CODE] into `list`.
bool add_fault(const std::string& value, bool with_code, std::vector<CallFault>& list)
{
    CallFault f;
    if (!parse_fault(value, with_code, f)) {
        return false;
    }
    list.push_back(f);
    return true;
}

// Every setting the file may hold, by name.
const std::map<std::string, Setter>& setters()
{
    // clang-format off
    static const std::map<std::string, Setter> table = {
        {"sim_info", [](Config& c, const std::string& v) { c.sim_info = v; return true; }},
        {"journal", [](Config& c, const std::string& v) { c.journal = v; return true; }},
        {"transport_modes", [](Config& c, const std::string& v) { c.transport_modes = v; return true; }},
        {"no_hotadd", [](Config& c, const std::string& v) { return parse_flag(v, c.no_hotadd); }},
        {"fail", [](Config& c, const std::string& v) { return add_fault(v, true, c.fails); }},
        {"panic", [](Config& c, const std::string& v) { return add_fault(v, false, c.panics); }},
        {"delay",
         [](Config& c, const std::string& v) {
             CallFault f;
             if (!parse_fault(v, false, f)) {
                 return false;
             }
             c.delays[f.function] = f.call; // N is the delay's milliseconds
             return true;
         }},
        {"prepare_already_granted",
         [](Config& c, const std::string& v) { return parse_flag(v, c.prepare_already_granted); }},
        {"prepare_fail", [](Config& c, const std::string& v) { return parse_u64(v, c.prepare_fail); }},
        {"io_delay_ms", [](Config& c, const std::string& v) { return parse_u64(v, c.io_delay_ms); }},
        {"hotadd_dev_dir",
         [](Config& c, const std::string& v) {
             c.hotadd_dev_dir = v;
             return !v.empty();
         }},
        {"hotadd_nodes", [](Config& c, const std::string& v) { return parse_u64(v, c.hotadd_nodes); }},
        {"hotadd_nodes_stay", [](Config& c, const std::string& v) { return parse_flag(v, c.hotadd_nodes_stay); }},
        {"hotadd_node_type",
         [](Config& c, const std::string& v) {
             c.hotadd_block_nodes = v == "block";
             return v == "block" || v == "file";
         }},
        {"quiet", [](Config& c, const std::string& v) { return parse_flag(v, c.quiet); }},
    };
    // clang-format on
    return table;
}

// Applies one line of the file: blank lines and comments are skipped; a
// line that is not a known setting with a good value is named in
// conf.problems.
void apply_line(const std::string& text, Config& conf)
{
    const std::string line = trim(text);
    if (line.empty() || line[0] == '#') {
        return;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
        conf.problems.push_back("no '=' in: " + line);
        return;
    }
    const auto setter = setters().find(trim(line.substr(0, eq)));
    if (setter == setters().end() || !setter->second(conf, trim(line.substr(eq + 1)))) {
        conf.problems.push_back("bad setting: " + line);
    }
}

} // namespace

Config load_config(const std::string& libdir)
{
    Config conf;
    conf.path = libdir + "/standin.conf";
    conf.journal = libdir + "/vddk.journal";
    std::ifstream in(conf.path);
    if (!in) {
        return conf;
    }
    conf.loaded = true;
    std::string line;
    while (std::getline(in, line)) {
        apply_line(line, conf);
    }
    return conf;
}

bool load_sim_info(const std::string& path, SimInfo& out, std::string& reason)
{
    if (path.empty()) {
        reason = "no sim_info in the stand-in configuration";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        reason = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(ss.str(), ec);
    if (ec || !v.is_object()) {
        reason = "not a JSON object: " + path;
        return false;
    }
    const auto& o = v.as_object();
    auto text = [&](const char* key, std::string& field) {
        const auto* p = o.if_contains(key);
        if (p == nullptr || !p->is_string()) {
            reason = std::string("no \"") + key + "\" in " + path;
            return false;
        }
        field = std::string(p->as_string());
        return true;
    };
    if (!text("host", out.host) || !text("thumbprint", out.thumbprint) || !text("datastores_dir", out.datastores_dir)) {
        return false;
    }
    const auto* users = o.if_contains("users");
    if (users == nullptr || !users->is_object()) {
        reason = "no \"users\" in " + path;
        return false;
    }
    for (const auto& kv : users->as_object()) {
        if (kv.value().is_string()) {
            out.users[std::string(kv.key())] = std::string(kv.value().as_string());
        }
    }
    return true;
}

} // namespace kx_vddk_standin
