#include "vmware_utils.h"

#include "json_body.h"
#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"
#include "vm_spec.h"

#include <vector>

void get_login_password(const std::string& login, std::string& username, std::string& password) {
    const auto colon = login.find(':');
    if (colon == std::string::npos) {
        username = login;
        password.clear();
        return;
    }
    username = login.substr(0, colon);
    password = login.substr(colon + 1);
}

bool is_pow_of_2(const std::uint64_t& n) {
    return n != 0 && (n & (n - 1)) == 0;
}

bool check_file_type(const std::string& path, const std::string& type, bool& is_type, std::string& error)
{
    const std::string tool = korvax::paths::tool(korvax::paths::Tool::File);
    std::string output;
    // "-b": the type alone, without the file name in front of it.
    if (kx_utils_common::run_program({tool, "-b", "--", path}, output) != 0) {
        error = output;
        return false;
    }
    is_type = output.find(type) != std::string::npos;
    return true;
}

bool check_file_type_reported(const char* signature, const std::string& path, const std::string& type,
                              bool required, bool& is_type)
{
    std::string error;
    if (!check_file_type(path, type, is_type, error)) {
        KxLogStream(KxLogLvl::Error) << signature << ": unable to check type of file "
                                     << korvax_common::single_quoted(path) << " , error: "
                                     << korvax::escaped_for_log(error) << std::endl;
        return false;
    }
    if (required && !is_type) {
        KxLogStream(KxLogLvl::Error) << signature << ": file " << korvax_common::single_quoted(path)
                                     << " is not a file of type " << type << std::endl;
        return false;
    }
    return true;
}

bool test_transport_string(const std::string& text)
{
    static const char* const kModes[] = {"file", "san", "hotadd", "nbd", "nbdssl"};
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        const std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        bool known = false;
        for (const char* mode : kModes) {
            known = known || piece == mode;
        }
        if (!known) {
            return false;
        }
        if (colon == std::string::npos) {
            return true;
        }
        start = colon + 1;
    }
}

std::string disk_file_path(const DiskSpec& disk)
{
    return kx_rest::json_string_value(disk.vmdk_file);
}
