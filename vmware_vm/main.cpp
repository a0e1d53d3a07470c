// The entry point of kx_module_vmware_vm. The backup client starts the
// program once per request, reads what it prints on standard output and
// takes its exit status as the result.
#include "kx_module_vmware_vm.h"

#include "kx_destinations.h"
#include "kx_exit_status.h"
#include "kx_log_stream.h"
#include "kx_paths.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace {

KxModuleOptions vmware_module_options()
{
    KxModuleOptions options;
    options.incremental_supported = true;
    options.differential_supported = true;
    options.dedup_supported = true;
    options.archiving_supported = true;
    options.autonomous_supported = false;
    options.single_backup_per_resource = true;
    options.restriction_list = korvax::paths::vmware_restriction_list();
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    // The log file is named after the program as it was started, whatever
    // directory or link it was started through.
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "kx_module_vmware_vm";
    const std::string log_file =
        korvax::paths::log_dir() + "/" + boost::filesystem::path(program).filename().string() + ".log";
    // Information and debug lines share standard output with the lines the
    // client reads; errors go to standard error, warnings to the file only.
    KxLogStream::set_default_loggers(KxDestination::File(log_file), KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log_file), KxDestination::Stderr());
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(log_file));

    const KxModuleOptions options = vmware_module_options();
    unsigned int status = 0;
    {
        KxModule_VmWare_VM module(options);
        if (!module.init(argc, argv)) {
            KxLogStream(KxLogLvl::Error) << "Wrong combination of options" << std::endl;
            return static_cast<int>(korvax::ExitStatus::WrongOptions);
        }
        status = module.run();
    }
    return static_cast<int>(status);
}
