// The client check ("-t", and the first step of a backup), the listing of
// the machines ("-l", "-L", "-c") and the check of the machine to back up.
//
// Listing lines and labels go to standard output directly (print_listing):
// the client reads them there. Names from vCenter Server are shown with
// control characters escaped, so each machine stays on one line of its own.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"
#include "kx_version.h"
#include "vmware_listing.h"
#include "vmware_results.h"
#include "vmware_utils.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <string>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kCheckSignature = "virtual int KxModule_VmWare_VM::check_client(const bool&)";
const char* const kListSignature = "virtual int KxModule_VmWare_VM::list_all_resources()";
const char* const kExistsSignature = "virtual bool KxModule_VmWare_VM::resource_exists()";

const char* const kConnectorName = "kx_vmware_connector";
const char* const kSupportedProduct = "VMware vCenter Server";
const char* const kSupportedVersions[] = {"7.0.3.00600", "8.0.0.10000"};

// Opens the session of `api`. On failure logs an Error after `signature`
// that names vCenter Server as `what`, followed by the hint of a refused
// log-in, and returns the Error's text without the signature; empty when
// the session is open.
std::string log_in(curlAPI& api, const char* signature, const char* what, const std::string& vcenter)
{
    if (api.login() == 0) {
        return std::string();
    }
    const std::string failure = std::string("can't login to the ") + what + ": " + vcenter;
    KxLogStream(KxLogLvl::Error) << signature << ": " << failure << std::endl;
    KxModule_VmWare_VM::hint_when_login_refused(api, signature);
    return failure;
}

// The connector program answers "-version". Returns what failed, empty
// when nothing did.
std::string check_connector(bool verbose)
{
    const std::string connector = korvax::paths::vmware_connector_program();
    if (!boost::filesystem::exists(connector)) {
        return "can't find required utility: " + connector;
    }
    std::string output;
    if (kx_utils_common::run_program({connector, "-version"}, output) != 0) {
        return std::string("can't get version of ") + kConnectorName;
    }
    boost::algorithm::erase_all(output, "\n");
    if (verbose) {
        KxLogStream(KxLogLvl::Info) << kConnectorName << " version: " << korvax::escaped_for_log(output) << std::endl;
    }
    return std::string();
}

// The product and version of vCenter Server. Returns what failed, empty
// when nothing did.
std::string check_product(curlAPI& api, bool verbose)
{
    std::string product;
    std::string version;
    if (api.version(product, version) != 0) {
        return "unable to get the vCenter version";
    }
    if (product != kSupportedProduct) {
        return "unsupported product" + korvax::escaped_for_log(product) +
               ", version: " + korvax::escaped_for_log(version);
    }
    bool supported = false;
    for (const char* known : kSupportedVersions) {
        supported = supported || version == known;
    }
    if (!supported) {
        KxLogStream(KxLogLvl::Warning) << kCheckSignature << ": " << korvax::escaped_for_log(product)
                                       << " unsupported version: " << korvax::escaped_for_log(version) << std::endl;
    }
    if (verbose) {
        KxLogStream(KxLogLvl::Info) << korvax::escaped_for_log(product)
                                    << " version: " << korvax::escaped_for_log(version) << std::endl;
    }
    return std::string();
}

} // namespace

void KxModule_VmWare_VM::hint_when_login_refused(const curlAPI& api, const char* signature)
{
    if (api.login_refused()) {
        KxLogStream(KxLogLvl::Error) << signature << ": check the user name and password of the login line in "
                                     << korvax::paths::vmware_module_config_file() << std::endl;
    }
}

int KxModule_VmWare_VM::check_client(const bool& verbose)
{
    check_failure.clear();
    const auto failed = [this](int status, const std::string& what) {
        KxLogStream(KxLogLvl::Error) << kCheckSignature << ": " << korvax::escaped_for_log(what) << std::endl;
        check_failure = what;
        return status;
    };
    try {
        if (verbose) {
            if (!have_ca_file(kCheckSignature)) {
                check_failure = "can't get certificate file";
                return vmware_result::CheckFailed;
            }
            KxLogStream(KxLogLvl::Info) << "Module version: " << korvax::version_current_string << std::endl;
        }
        curlAPI api(vcenter_conf);
        check_failure = log_in(api, kCheckSignature, "vSphere", vcenter_conf.vcenter);
        if (!check_failure.empty()) {
            return vmware_result::CheckFailed;
        }
        if (verbose) {
            KxLogStream(KxLogLvl::Info) << "Connected to: " << vcenter_conf.vcenter << std::endl;
        }
        std::string failure = check_connector(verbose);
        if (failure.empty()) {
            failure = check_product(api, verbose);
        }
        return failure.empty() ? vmware_result::Success : failed(vmware_result::CheckFailed, failure);
    } catch (const boost::filesystem::filesystem_error& e) {
        return failed(vmware_result::FileSystemException, std::string("filesystem exception: ") + e.what());
    } catch (const std::exception& e) {
        return failed(vmware_result::OtherException, e.what());
    }
}

int KxModule_VmWare_VM::list_header_labels()
{
    print_listing({"ID|Name|State|CPU|Memory"});
    return vmware_result::Success;
}

int KxModule_VmWare_VM::list_all_resources_with_header_labels()
{
    list_header_labels();
    return list_all_resources();
}

int KxModule_VmWare_VM::list_all_resources()
{
    if (!have_ca_file(kListSignature)) {
        return vmware_result::CheckFailed;
    }
    const int check = check_client(false);
    if (check != 0) {
        KxLogStream(KxLogLvl::Error) << kListSignature << ": unable to run the module on this client. Reason: " << check
                                     << std::endl;
        KxLogStream(KxLogLvl::Error) << kListSignature
                                     << ": the check of this client failed: " << korvax::escaped_for_log(check_failure)
                                     << std::endl;
        return check;
    }
    curlAPI api(vcenter_conf);
    if (!log_in(api, kListSignature, "vcenter", vcenter_conf.vcenter).empty()) {
        return vmware_result::CheckFailed;
    }
    std::vector<vmware_vm_info> machines;
    if (api.get_vm_list(machines) != 0) {
        KxLogStream(KxLogLvl::Error) << kListSignature << ": can't get list of virtual machines" << std::endl;
        return vmware_result::CheckFailed;
    }
    std::vector<std::string> lines;
    lines.reserve(machines.size());
    for (const vmware_vm_info& vm : machines) {
        lines.push_back(korvax::escaped_for_log(vm.vm) + "|" + korvax::escaped_for_log(vm.name) + "|" +
                        korvax::escaped_for_log(vm.power_state) + "|" + korvax::escaped_for_log(vm.cpu_count) + "|" +
                        korvax::escaped_for_log(vm.memory_size_MiB));
    }
    print_listing(lines);
    return vmware_result::Success;
}

bool KxModule_VmWare_VM::resource_exists()
{
    if (!have_ca_file(kExistsSignature)) {
        return false;
    }
    curlAPI api(vcenter_conf);
    if (!log_in(api, kExistsSignature, "vcenter", vcenter_conf.vcenter).empty()) {
        return false;
    }
    const std::string& vm = options_.resource;
    const std::string vm_shown = korvax::escaped_for_log(vm);
    if (api.VM_guest_operation_ready(vm, guest_operations_ready) != 0) {
        KxLogStream(KxLogLvl::Error) << kExistsSignature << ": can't get the guest operation state of the VM: '"
                                     << vm_shown << "'" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "VM: " << vm_shown
                                << " : guest operation ready : " << (guest_operations_ready ? "true" : "false")
                                << std::endl;
    if (api.VM_guest_tools_state(vm, guest_tools_running) != 0) {
        KxLogStream(KxLogLvl::Error) << kExistsSignature << ": can't get the guest tools run state of the VM: '"
                                     << vm_shown << "'" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "VM: " << vm_shown
                                << " : guest tools run state : " << (guest_tools_running ? "RUNNING" : "NOT_RUNNING")
                                << std::endl;
    return true;
}
