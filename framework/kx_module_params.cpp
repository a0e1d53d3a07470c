// Module parameters ("-e"): pairs of a key and a value joined by ":" and
// separated by ",". Keys known to the framework set its members; every other
// key is kept as a special parameter for the concrete module.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_quoting.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kParamSignature = "void KxModuleUniversal::parce_param_string()";

bool is_true_flag(const std::string& value)
{
    return value == "t" || value == "true";
}

bool is_regular_file_quietly(const std::string& path)
{
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec) && !ec;
}

} // namespace

void KxModuleUniversal::parce_param_string()
{
    const std::string& text = options_.module_params;
    std::size_t position = 0; // 1-based number of the piece between commas
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        ++position;
        if (piece.empty()) {
            continue;
        }
        const std::size_t colon = piece.find(':');
        if (colon == std::string::npos || colon + 1 == piece.size()) {
            // The piece may hold a password: name its position, never its text.
            KxLogStream(KxLogLvl::Warning) << kParamSignature << ": "
                                           << "Separator '"
                                           << ":"
                                           << "' is not found in string: piece " << position << std::endl;
            continue;
        }
        apply_module_param(piece.substr(0, colon), piece.substr(colon + 1));
    }
    load_custom_module_parameters();
}

// The module's own reading of the parameters, after the framework's: none
// in the base.
void KxModuleUniversal::load_custom_module_parameters() {}

void KxModuleUniversal::apply_module_param(const std::string& key, const std::string& value)
{
    if (key == "kxd_hash_algorithm") {
        kxd_hash_algorithm = value;
    } else if (key == "kxd_hash_length") {
        // Not caught here: a value that is no number fails the command line.
        kxd_hash_length = std::stoi(value);
    } else if (key == "kxd_block_size") {
        kxd_block_size = std::stoi(value);
    } else if (std::find(kxfd_flag_names.begin(), kxfd_flag_names.end(), key) != kxfd_flag_names.end()) {
        kxfd_flags[key] = value;
    } else if (key == "file_list") {
        file_list = is_true_flag(value);
    } else if (key == "numeric_owner") {
        numeric_owner = is_true_flag(value);
    } else if (key == "last") {
        last = value == "true";
    } else if (key == "tmp_catalog") {
        tmp_catalog = value;
    } else if (key == "without_deployment_restore") {
        if (value == "yes") {
            without_deployment_restore = true;
        }
    } else if (key == "use_snapshot") {
        if (is_true_flag(value)) {
            use_snapshot = true;
        }
    } else if (key == "ignore_errors_snapshot") {
        if (value == "f" || value == "false") {
            ignore_errors_snapshot = false;
        }
    } else if (key == "snapshot_type") {
        if (value == "lvm" || value == "dattobd") {
            snapshot_type = value;
        } else {
            KxLogStream(KxLogLvl::Warning) << "Wrong value of "
                                           << "snapshot_type"
                                           << ", ignore..." << std::endl;
        }
    } else if (key == "snapshot_size" || key == "lvm_snapshot_size") {
        apply_snapshot_size(key, value);
    } else if (key == "script_before_snapshot" || key == "script_after_snapshot" || key == "script_error_snapshot") {
        if (is_regular_file_quietly(value)) {
            if (key == "script_before_snapshot") {
                script_before_snapshot = value;
            } else if (key == "script_after_snapshot") {
                script_after_snapshot = value;
            } else {
                script_error_snapshot = value;
            }
        }
        special_params.emplace(key, value);
    } else {
        // The first value of a repeated key stays.
        special_params.emplace(key, value);
    }
}

void KxModuleUniversal::apply_snapshot_size(const std::string& key, const std::string& value)
{
    try {
        snapshot_size = std::stoi(value);
    } catch (const std::exception&) {
        KxLogStream(KxLogLvl::Error) << kParamSignature << ": can't convert " << korvax::escaped_for_log(value)
                                     << " to int" << std::endl;
        return;
    }
    if (snapshot_size < 1) {
        KxLogStream(KxLogLvl::Warning) << "Wrong OS snaphot size: " << snapshot_size << ", set to default value: " << 10
                                       << "%" << std::endl;
        snapshot_size = 10;
    }
    if (key == "lvm_snapshot_size") {
        use_snapshot = true;
        snapshot_type = "lvm";
    }
}

bool KxModuleUniversal::find_special_param(const std::string& name, std::string& value) const noexcept
{
    try {
        const auto it = special_params.find(name);
        if (it == special_params.end()) {
            return false;
        }
        value = it->second;
        return !value.empty();
    } catch (const std::exception&) {
        // Copying the value can only fail for lack of memory.
        return false;
    }
}

bool KxModuleUniversal::has_special_param_passed_from_client(const std::string& name) const
{
    return special_params.count(name) != 0;
}

std::vector<std::string> KxModuleUniversal::framework_param_names() const
{
    // clang-format off
    std::vector<std::string> names = {
        "kxd_hash_algorithm", "kxd_hash_length", "kxd_block_size", "file_list", "numeric_owner", "last",
        "tmp_catalog", "without_deployment_restore", "use_snapshot", "ignore_errors_snapshot", "snapshot_type",
        "snapshot_size", "lvm_snapshot_size", "script_before_snapshot", "script_after_snapshot",
        "script_error_snapshot"};
    // clang-format on
    names.insert(names.end(), kxfd_flag_names.begin(), kxfd_flag_names.end());
    return names;
}
