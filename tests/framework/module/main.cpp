// The test module's program, with an entry point shaped like a real
// module's: log destinations, module properties, init and run.
//
//   KX_TEST_PROPERTIES  names of properties to clear, separated by ",":
//                       incremental, differential, dedup, archiving,
//                       single_backup; "autonomous" sets that one.
//   KX_TEST_SSH, KX_TEST_SCP  the ssh and scp programs to use.
#include "kx_test_module.h"

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_paths.h"

#include <boost/filesystem/path.hpp>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Starts with every property supported except autonomous, then applies the comma-separated names
// in KX_TEST_PROPERTIES: each listed name clears its property, and "autonomous" sets that one
// instead. Names that match nothing are ignored, so "dedup,autonomous" gives dedup off and
// autonomous on, with the rest left as set here.
KxModuleOptions test_module_options()
{
    KxModuleOptions options;
    options.incremental_supported = true;
    options.differential_supported = true;
    options.dedup_supported = true;
    options.archiving_supported = true;
    options.autonomous_supported = false;
    options.single_backup_per_resource = true;
    // The local restriction list sits in the installation's etc directory; the driver tests write
    // this file under their own root.
    options.restriction_list = korvax::paths::etc_dir() + "/kx_test_restriction.list";
    const char* properties = std::getenv("KX_TEST_PROPERTIES");
    // An unset variable gives an empty stream, so the loop below never runs and the defaults
    // stand.
    std::stringstream list(properties != nullptr ? properties : "");
    std::string name;
    // Names are compared exactly: " dedup" with a leading blank clears nothing. A name given twice
    // does no more than once.
    while (std::getline(list, name, ',')) {
        if (name == "incremental")
            options.incremental_supported = false;
        if (name == "differential")
            options.differential_supported = false;
        if (name == "dedup")
            options.dedup_supported = false;
        if (name == "archiving")
            options.archiving_supported = false;
        if (name == "single_backup")
            options.single_backup_per_resource = false;
        if (name == "autonomous")
            options.autonomous_supported = true;
    }
    return options;
}

// Puts the options that init derived from the command line on one journal line starting with
// "options", so a test can check the parsing.
void record_options(const KxModuleOptions& o)
{
    std::ostringstream line;
    line << "options operation=" << to_number(o.operation) << " backup_type=" << o.backup_type
         << " compress=" << o.compress << " autonomous=" << o.autonomous_mode << " archiving=" << o.archiving_mode
         << " dgst=" << o.dgst << " local_restrictions=" << o.local_restrictions << " need_esign=" << o.need_esign
         << " replica_destination=" << o.replica_destination;
    KxTestModule::record(line.str());
}

} // namespace

int main(int argc, char** argv)
{
    // argc can be zero, in which case argv[0] is not used and a fixed name is taken.
    const std::string program = argc > 0 ? argv[0] : "kx_framework_test_program";
    // The log file is named after the program's file name, so "/x/bin/prog" logs to
    // "<log_dir>/prog.log".
    const std::string log_file =
        korvax::paths::log_dir() + "/" + boost::filesystem::path(program).filename().string() + ".log";
    // Messages go to the log file and standard output; errors also go to standard error, where the
    // tests look for "Error:", and warnings go to the file only.
    KxLogStream::set_default_loggers(KxDestination::File(log_file), KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log_file), KxDestination::Stderr());
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(log_file));

    // A tool path is replaced only when its variable is set; otherwise the default tool stays.
    for (const auto& [variable, tool] :
         {std::pair{"KX_TEST_SSH", korvax::paths::Tool::Ssh}, std::pair{"KX_TEST_SCP", korvax::paths::Tool::Scp}}) {
        if (const char* path = std::getenv(variable)) {
            korvax::paths::set_tool_path(tool, path);
        }
    }
    const KxModuleOptions options = test_module_options();
    KxTestModule module(options);
    // A failed init ends with WrongOptions before any journal line is written.
    if (!module.init(argc, argv)) {
        KxLogStream(KxLogLvl::Error) << "Wrong combination of options" << std::endl;
        return static_cast<int>(korvax::ExitStatus::WrongOptions);
    }
    // Recorded only after a successful init, so the line shows the options the run works with.
    record_options(module.options());
    // The status that run() returns becomes the process's exit status.
    return static_cast<int>(module.run());
}
