#include "standin_config.h"

#include <boost/json.hpp>

#include <algorithm>
#include <iterator>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kx_vddk_standin {

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_u64(const std::string& text, uint64_t& out) {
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
bool known_function(const std::string& name, bool can_fail_only) {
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
    const auto in = [&name](const auto& names) {
        return std::find(std::begin(names), std::end(names), name) != std::end(names);
    };
    return in(failing) || (!can_fail_only && in(others));
}

// FUNCTION:N[:CODE] (for a delay, N is its milliseconds)
bool parse_fault(const std::string& value, bool with_code, CallFault& out) {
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
bool parse_flag(const std::string& value, bool& out) {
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

std::string default_libdir() {
    const char* root = std::getenv("KORVAX_ROOT");
    const std::string r = (root != nullptr && *root != '\0') ? root : "/opt/korvax";
    return r + "/lib/vmware-lib";
}

Config load_config(const std::string& libdir) {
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
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            conf.problems.push_back("no '=' in: " + line);
            continue;
        }
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        bool ok = true;
        if (name == "sim_info") {
            conf.sim_info = value;
        } else if (name == "journal") {
            conf.journal = value;
        } else if (name == "transport_modes") {
            conf.transport_modes = value;
        } else if (name == "no_hotadd") {
            ok = parse_flag(value, conf.no_hotadd);
        } else if (name == "fail") {
            CallFault f;
            ok = parse_fault(value, true, f);
            if (ok) {
                conf.fails.push_back(f);
            }
        } else if (name == "panic") {
            CallFault f;
            ok = parse_fault(value, false, f);
            if (ok) {
                conf.panics.push_back(f);
            }
        } else if (name == "delay") {
            CallFault f;
            ok = parse_fault(value, false, f);
            if (ok) {
                conf.delays[f.function] = f.call;
            }
        } else if (name == "prepare_already_granted") {
            ok = parse_flag(value, conf.prepare_already_granted);
        } else if (name == "prepare_fail") {
            ok = parse_u64(value, conf.prepare_fail);
        } else if (name == "io_delay_ms") {
            ok = parse_u64(value, conf.io_delay_ms);
        } else if (name == "hotadd_dev_dir") {
            conf.hotadd_dev_dir = value;
            ok = !value.empty();
        } else if (name == "hotadd_nodes") {
            ok = parse_u64(value, conf.hotadd_nodes);
        } else if (name == "hotadd_node_type") {
            conf.hotadd_block_nodes = value == "block";
            ok = value == "block" || value == "file";
        } else if (name == "quiet") {
            ok = parse_flag(value, conf.quiet);
        } else {
            ok = false;
        }
        if (!ok) {
            conf.problems.push_back("bad setting: " + line);
        }
    }
    return conf;
}

bool load_sim_info(const std::string& path, SimInfo& out, std::string& reason) {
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
    if (!text("host", out.host) || !text("thumbprint", out.thumbprint) ||
        !text("datastores_dir", out.datastores_dir)) {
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
