// The certificate bundle of vCenter Server: fetched when the configuration
// names no CA file, so that the REST client can verify the server from then
// on. The bundle comes from a server that is not verified yet, so it is
// handled as outside input: only plain files under "certs/lin/" are
// unpacked, by the module itself and within a limit on their size, and no
// name from it reaches a shell.
#include "kx_module_vmware_vm.h"

#include "cert_bundle.h"
#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "vmware_results.h"
#include "vmware_utils.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kCertSignature = "int KxModule_VmWare_VM::get_certificate_file()";

const char* const kPemType = "PEM certificate";
const char* const kZipType = "Zip archive data";

} // namespace

int KxModule_VmWare_VM::get_certificate_file()
{
    try {
        cert_tmp_dir = fs::temp_directory_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
        KxLogStream(KxLogLvl::Debug) << kCertSignature << " Custom temp path:" << cert_tmp_dir << std::endl;
        boost::system::error_code ec;
        // A directory of that name must not exist yet: it is ours alone.
        if (!fs::create_directory(cert_tmp_dir, ec)) {
            if (!ec) {
                ec = boost::system::errc::make_error_code(boost::system::errc::file_exists);
            }
            KxLogStream(KxLogLvl::Error) << kCertSignature << ": unable to create temporary directory " << cert_tmp_dir
                                         << " , error: " << ec << std::endl;
            return vmware_result::CheckFailed;
        }
        const std::string zip = (cert_tmp_dir / "cert.zip").string();
        int result = download_certificate_bundle(zip);
        if (result == 0) {
            result = unpack_certificate_bundle(zip);
        }
        if (result == 0) {
            result = find_pem_certificate(zip);
        }
        return result;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kCertSignature << ": " << korvax::escaped_for_log(e.what()) << std::endl;
    }
    return vmware_result::CheckFailed;
}

bool KxModule_VmWare_VM::have_ca_file(const char* signature)
{
    if (vcenter_conf.ca_info.empty() && get_certificate_file() != 0) {
        KxLogStream(KxLogLvl::Error) << signature << ": can't get certificate file" << std::endl;
        return false;
    }
    return true;
}

int KxModule_VmWare_VM::download_certificate_bundle(const std::string& zip)
{
    KxLogStream(KxLogLvl::Warning) << kCertSignature << ": no CA file is configured (ca_info in "
                                   << korvax::paths::vmware_module_config_file()
                                   << "): the certificate bundle is downloaded from a server that is not verified"
                                   << " and is trusted on first use; configure ca_info with the CA certificate"
                                   << " of vCenter Server" << std::endl;
    {
        curlAPI api(vcenter_conf);
        if (api.download_file(vcenter_conf.vcenter + "/certs/download.zip", zip) != 0) {
            KxLogStream(KxLogLvl::Error) << kCertSignature << ": can't download certificate file" << std::endl;
            return vmware_result::CheckFailed;
        }
    }
    if (fs::file_size(zip) == 0) {
        KxLogStream(KxLogLvl::Error) << kCertSignature << ": file: " << zip << " is empty" << std::endl;
        return vmware_result::CheckFailed;
    }
    bool is_zip = false;
    return check_file_type_reported(kCertSignature, zip, kZipType, true, is_zip) ? vmware_result::Success
                                                                                 : vmware_result::CheckFailed;
}

int KxModule_VmWare_VM::unpack_certificate_bundle(const std::string& zip)
{
    std::vector<ZipEntry> entries;
    std::string error;
    if (!read_zip_entries(zip, entries, error)) {
        KxLogStream(KxLogLvl::Error) << kCertSignature << ": unable to read the entries of "
                                     << korvax_common::single_quoted(zip) << ": " << error << std::endl;
        return vmware_result::CheckFailed;
    }
    std::vector<RefusedEntry> refused;
    const std::vector<std::string> names = certificate_entries(entries, refused);
    for (const RefusedEntry& entry : refused) {
        KxLogStream(KxLogLvl::Warning) << kCertSignature << ": the entry "
                                       << korvax::escaped_for_log(korvax::as_quoted(entry.name))
                                       << " of the certificate bundle is not unpacked: " << entry.reason << std::endl;
    }
    // Unpacked here rather than by a tool, so that what is written stays
    // within the limit whatever sizes the archive declares.
    std::uint64_t budget = kMaxUnpackedCertificateBytes;
    if (!names.empty()) {
        fs::create_directories(cert_tmp_dir / "certs" / "lin");
    }
    for (const std::string& name : names) {
        const auto entry =
            std::find_if(entries.begin(), entries.end(), [&name](const ZipEntry& e) { return e.name == name; });
        if (!unpack_zip_entry(zip, *entry, (cert_tmp_dir / name).string(), budget, error)) {
            KxLogStream(KxLogLvl::Error) << kCertSignature << ": unable to unpack the entry "
                                         << korvax::escaped_for_log(korvax::as_quoted(name)) << " of "
                                         << korvax_common::single_quoted(zip) << ": " << error << std::endl;
            return vmware_result::CheckFailed;
        }
    }
    boost::system::error_code ec;
    if (!fs::remove(zip, ec)) {
        KxLogStream(KxLogLvl::Warning) << kCertSignature << ": unable to remove cert archive file: " << zip
                                       << " , error: " << ec << std::endl;
    }
    return vmware_result::Success;
}

int KxModule_VmWare_VM::find_pem_certificate(const std::string& zip)
{
    const fs::path directory = cert_tmp_dir / "certs" / "lin";
    boost::system::error_code ec;
    if (fs::is_directory(directory, ec)) {
        for (fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied), end; it != end;
             ++it) {
            const std::string entry = it->path().string();
            KxLogStream(KxLogLvl::Debug) << kCertSignature << ": Cert file: " << entry << std::endl;
            if (!fs::is_regular_file(it->symlink_status())) {
                continue;
            }
            bool is_pem = false;
            if (!check_file_type_reported(kCertSignature, entry, kPemType, false, is_pem)) {
                return vmware_result::CheckFailed;
            }
            if (is_pem) {
                vcenter_conf.ca_info = entry;
                return vmware_result::Success;
            }
        }
    }
    KxLogStream(KxLogLvl::Error) << kCertSignature << ": unable to find " << kPemType << " inside "
                                 << korvax_common::single_quoted(zip) << std::endl;
    return vmware_result::CheckFailed;
}
