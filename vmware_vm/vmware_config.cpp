// The module's configuration file "etc/kx_module_vmware_vm.conf" under the
// installation root, the thumbprint of vCenter Server's certificate, and the
// hooks of the configuration upgrade.
//
// The file is read by a strict reader of its own: only the keys below are
// accepted, each line is normalised first (tabs become blanks, white space is
// trimmed and inner runs reduced to one character) and the first key text
// that begins the line decides. A key may occur several times; the last one
// wins.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_utils_common.h"
#include "server_thumbprint.h"
#include "vmware_utils.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kLoadSignature = "virtual bool KxModule_VmWare_VM::load_module_config()";

// vCenter Server's certificate is always read on the HTTPS port.
const unsigned kThumbprintPort = 443;

// How an out-of-range number is reported.
enum class RangeMessage {
    Seconds,  // "... [1, 300]\nThe default value will be used: 5 (seconds)"
    Compact,  // "... [1,65535]\nThe default value will be used:443"
    TwoLines, // "... [1, 8]", then "The default value will be used: 2"
};

struct NumberKey {
    const char* key;
    int conf::*field;
    unsigned max;
    int fallback;
    RangeMessage message;
};

const NumberKey kNumberKeys[] = {
    {"timeout ", &conf::timeout, 300, 5, RangeMessage::Seconds},
    {"port ", &conf::port, 65535, 443, RangeMessage::Compact},
    {"nfc_host_port ", &conf::nfc_host_port, 65535, 0, RangeMessage::Compact},
    {"curl_workers", &conf::curl_workers, 1000, 10, RangeMessage::Compact},
    {"workers ", &conf::workers, 8, 2, RangeMessage::TwoLines},
};

struct SwitchKey {
    const char* key;
    bool conf::*field;
    bool warn_when_on;
};

const SwitchKey kSwitchKeys[] = {
    {"curl_verbose", &conf::curl_verbose, false},
    {"ignore_access_errors", &conf::ignore_access_errors, true},
    {"disable_access_calls", &conf::disable_access_calls, true},
};

// A number that std::stoi refused, with the line it stood on: what() keeps
// the conversion's own text, which the load's message shows; where() tells
// the operator what to mend.
class NumberValueError : public std::runtime_error {
public:
    NumberValueError(const char* what, std::string where) : std::runtime_error(what), where_(std::move(where)) {}
    const std::string& where() const noexcept { return where_; }

private:
    std::string where_;
};

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

const std::string kHttps = "https://";

// An IPv6 address in brackets, as a URL writes it: "[fd00::1]".
bool is_bracketed_ipv6(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
}

// "https://" and a host name or an address, nothing else: no user, port,
// path, query or character that could mean anything to another program.
// An IPv6 address may be written in brackets, as in a URL.
bool is_vcenter_address(const std::string& value)
{
    if (kx_utils_common::is_https_ip_strict(value)) {
        return true;
    }
    if (!starts_with(value, kHttps)) {
        return false;
    }
    const std::string host = value.substr(kHttps.size());
    return is_bracketed_ipv6(host) ||
           (kx_utils_common::is_https_url_strict(value) && kx_utils_common::is_hostname(host));
}

void set_number(conf& settings, const NumberKey& key, const std::string& value)
{
    const int number = std::stoi(value);
    const unsigned shown = static_cast<unsigned>(number);
    if (shown >= 1 && shown <= key.max) {
        settings.*key.field = number;
        return;
    }
    std::string message =
        "Selected value '" + std::to_string(shown) + "' for parameter '" + key.key + "' is out of range [";
    switch (key.message) {
    case RangeMessage::Seconds:
        message += "1, " + std::to_string(key.max) +
                   "]\nThe default value will be used: " + std::to_string(key.fallback) + " (seconds)";
        break;
    case RangeMessage::Compact:
        message += "1," + std::to_string(key.max) + "]\nThe default value will be used:" + std::to_string(key.fallback);
        break;
    case RangeMessage::TwoLines:
        message += "1, " + std::to_string(key.max) + "]";
        break;
    }
    KxLogStream(KxLogLvl::Warning) << message << std::endl;
    if (key.message == RangeMessage::TwoLines) {
        KxLogStream(KxLogLvl::Warning) << "The default value will be used: " << key.fallback << std::endl;
    }
    settings.*key.field = key.fallback;
}

// set_number, whose refused value becomes a NumberValueError naming the key,
// the value and line `line_number` of the file `path`.
void set_number_of_line(conf& settings, const NumberKey& key, const std::string& value, const std::string& path,
                        unsigned line_number)
{
    try {
        set_number(settings, key, value);
    } catch (const std::logic_error& e) {
        std::string name = key.key;
        boost::algorithm::trim(name);
        const std::string shown_value = korvax::escaped_for_log(starts_with(value, " ") ? value.substr(1) : value);
        const bool too_large = dynamic_cast<const std::out_of_range*>(&e) != nullptr;
        throw NumberValueError(e.what(), "the value '" + shown_value + "' of the key '" + name + "' on line " +
                                             std::to_string(line_number) + " of " + path +
                                             (too_large ? " is too large a number" : " is not a number"));
    }
}

void set_switch(conf& settings, const SwitchKey& key, std::string value)
{
    if (starts_with(value, " ")) {
        value.erase(0, 1);
    }
    if (value == "no" || value == "false") {
        settings.*key.field = false;
    } else if (value == "yes" || value == "true") {
        settings.*key.field = true;
        if (key.warn_when_on) {
            KxLogStream(KxLogLvl::Warning) << "Configuration parameter " << key.key << " set to TRUE" << std::endl;
        }
    }
}

// The file holds the vCenter login, which is only Base64-encoded: it must
// not be readable by anyone but its owner.
void warn_when_readable_by_others(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        KxLogStream(KxLogLvl::Warning) << kLoadSignature << ": the configuration file " << path
                                       << " holds the vCenter login and is readable by group or others;"
                                       << " make it readable by its owner only (chmod 600)" << std::endl;
    }
}

bool set_vcenter(conf& settings, const std::string& value)
{
    settings.vcenter = value;
    if (!settings.vcenter.empty() && settings.vcenter.back() == '/') {
        settings.vcenter.pop_back();
    }
    if (!is_vcenter_address(settings.vcenter)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << " Incorrect "
                                     << "vcenter "
                                     << "value. Must be https://IP_or_URL without port number" << std::endl;
        return false;
    }
    // Every URL begins with this address: an IPv6 address goes in brackets.
    settings.vcenter = kHttps + host_in_url(settings.vcenter.substr(kHttps.size()));
    return true;
}

bool set_disk_transport(conf& settings, const std::string& value)
{
    settings.disk_transport = value;
    boost::algorithm::trim_all(settings.disk_transport);
    if (!test_transport_string(settings.disk_transport)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << " Incorrect "
                                     << "disk_transport"
                                     << "value specified: "
                                     << korvax::escaped_for_log(korvax_common::single_quoted(settings.disk_transport))
                                     << std::endl;
        return false;
    }
    return true;
}

bool set_ca_info(conf& settings, const std::string& value)
{
    settings.ca_info = value;
    if (!boost::filesystem::exists(settings.ca_info)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << " Incorrect "
                                     << "ca_info "
                                     << "value. File: '" << korvax::escaped_for_log(settings.ca_info)
                                     << "' doesn't exist" << std::endl;
        return false;
    }
    bool is_pem = false;
    return check_file_type_reported(kLoadSignature, settings.ca_info, "PEM certificate", true, is_pem);
}

enum class KeyKind { Vcenter, Login, DiskTransport, Number, Switch, CaInfo };

struct ConfigKey {
    const char* text; // compared with the start of the normalised line
    KeyKind kind;
    const NumberKey* number = nullptr;
    const SwitchKey* on_off = nullptr;
};

// In the order in which they are tried: the first that begins the line decides.
const ConfigKey kConfigKeys[] = {
    {"vcenter ", KeyKind::Vcenter},
    {"login ", KeyKind::Login},
    {"disk_transport", KeyKind::DiskTransport},
    {"timeout ", KeyKind::Number, &kNumberKeys[0]},
    {"port ", KeyKind::Number, &kNumberKeys[1]},
    {"nfc_host_port ", KeyKind::Number, &kNumberKeys[2]},
    {"curl_workers", KeyKind::Number, &kNumberKeys[3]},
    {"curl_verbose", KeyKind::Switch, nullptr, &kSwitchKeys[0]},
    {"ca_info ", KeyKind::CaInfo},
    {"workers ", KeyKind::Number, &kNumberKeys[4]},
    {"ignore_access_errors", KeyKind::Switch, nullptr, &kSwitchKeys[1]},
    {"disable_access_calls", KeyKind::Switch, nullptr, &kSwitchKeys[2]},
};

} // namespace

bool KxModule_VmWare_VM::load_module_config()
{
    try {
        const std::string path = korvax::paths::vmware_module_config_file();
        if (!read_config_file(path)) {
            return false;
        }
        set_vcenter_host();
        if (vcenter_conf.vcenter_host.empty()) {
            // Without an address the thumbprint would be read from this host.
            KxLogStream(KxLogLvl::Error) << kLoadSignature << ": no vcenter address is set in the config file: " << path
                                         << std::endl;
            return false;
        }
        return take_thumbprint();
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": std::exception:" << korvax::escaped_for_log(e.what())
                                     << std::endl;
        if (const auto* number = dynamic_cast<const NumberValueError*>(&e)) {
            KxLogStream(KxLogLvl::Error) << kLoadSignature << ": " << number->where() << std::endl;
        }
    }
    return false;
}

bool KxModule_VmWare_VM::read_config_file(const std::string& path)
{
    // What the file holds is the operator's to mend: its warnings reach
    // standard error too, not only the log file.
    const KxLogStream::StderrEcho warnings_on_stderr(KxLogLvl::Warning);
    std::ifstream file(path);
    if (!file.is_open()) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": can't open config file: " << path << std::endl;
        return false;
    }
    bool has_login = false;
    unsigned line_number = 0;
    std::string line;
    while (std::getline(file, line)) {
        ++line_number;
        boost::algorithm::replace_all(line, "\t", " ");
        boost::algorithm::trim_all(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        has_login = has_login || starts_with(line, "login ");
        if (!apply_config_line(line, path, line_number)) {
            return false;
        }
    }
    if (has_login) {
        warn_when_readable_by_others(path);
    }
    return true;
}

// One normalised line; false when the load must fail.
bool KxModule_VmWare_VM::apply_config_line(const std::string& line, const std::string& path, unsigned line_number)
{
    for (const ConfigKey& key : kConfigKeys) {
        if (!starts_with(line, key.text)) {
            continue;
        }
        const std::string value = line.substr(std::char_traits<char>::length(key.text));
        switch (key.kind) {
        case KeyKind::Vcenter:
            return set_vcenter(vcenter_conf, value);
        case KeyKind::Login:
            vcenter_conf.login = starts_with(value, "crypted ") ? value.substr(8)
                                                                : kx_utils_common::base64_encode(value);
            return true;
        case KeyKind::DiskTransport:
            return set_disk_transport(vcenter_conf, value);
        case KeyKind::Number:
            set_number_of_line(vcenter_conf, *key.number, value, path, line_number);
            return true;
        case KeyKind::Switch:
            set_switch(vcenter_conf, *key.on_off, value);
            return true;
        case KeyKind::CaInfo:
            return set_ca_info(vcenter_conf, value);
        }
    }
    KxLogStream(KxLogLvl::Error) << kLoadSignature << ": wrong definition in the config file: " << path
                                 << ", line: " << line_number << std::endl;
    return true;
}

void KxModule_VmWare_VM::set_vcenter_host()
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = vcenter_conf.vcenter.find('/', start);
        pieces.push_back(vcenter_conf.vcenter.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (pieces.size() >= 3) {
        // The host itself: an IPv6 address without the brackets of the URL.
        std::string host = pieces[2];
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        vcenter_conf.vcenter_host = host;
    }
}

bool KxModule_VmWare_VM::take_thumbprint()
{
    const std::string& host = vcenter_conf.vcenter_host;
    if (vcenter_conf.ca_info.empty()) {
        KxLogStream(KxLogLvl::Warning) << kLoadSignature << ": no CA file is configured (ca_info), the certificate of "
                                       << host << " is not verified before its thumbprint is used" << std::endl;
    }
    std::string thumbprint;
    std::string error;
    if (!get_server_thumbprint(host, kThumbprintPort, vcenter_conf.ca_info, vcenter_conf.timeout, thumbprint, error)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": unable to get the thumbprint of the certificate of "
                                     << host_in_url(host) << ":" << kThumbprintPort << ": "
                                     << korvax::escaped_for_log(error) << std::endl;
        return false;
    }
    vcenter_conf.thumbprint = thumbprint;
    return true;
}

// ---- Configuration upgrade ----

int KxModule_VmWare_VM::get_config_option_presence_type(const std::string& name)
{
    using Presence = ConfigOptionPresenceType;
    // clang-format off
    static const std::map<std::string, Presence> options_presence = {
        {"vcenter", Presence::Mandatory},        {"login", Presence::Mandatory},
        {"ca_info", Presence::Optional},         {"timeout", Presence::Optional},
        {"port", Presence::Optional},            {"nfc_host_port", Presence::Optional},
        {"workers", Presence::Optional},         {"curl_verbose", Presence::Optional},
        {"curl_workers", Presence::Optional},    {"disk_transport", Presence::Optional},
        {"loglevel", Presence::Optional},        {"ignore_access_errors", Presence::Optional},
        {"disable_access_calls", Presence::Optional},
    };
    // clang-format on
    const auto it = options_presence.find(name);
    return static_cast<int>(it == options_presence.end() ? Presence::Optional : it->second);
}

std::string KxModule_VmWare_VM::resolve_config_option_merge_conflict(const std::string& name,
                                                                     const std::string& old_value)
{
    // A switch written without a value was on.
    if ((name == "curl_verbose" || name == "ignore_access_errors" || name == "disable_access_calls") &&
        old_value.empty()) {
        return "yes";
    }
    return old_value;
}
