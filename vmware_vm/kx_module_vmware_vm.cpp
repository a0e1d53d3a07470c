// Construction and destruction of the module, its version text, the usage
// hook and the termination hook.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"
#include "kx_version.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <utility>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kDestructorSignature = "virtual KxModule_VmWare_VM::~KxModule_VmWare_VM()";

const char* const kBuildTag = "8b28391";
// How long the termination waits for the disk workers and the end of the
// disk library session together.
constexpr std::chrono::seconds kSessionEndLimit{5};

} // namespace

KxModule_VmWare_VM::KxModule_VmWare_VM(KxModuleOptions options) : KxModuleUniversal(std::move(options)) {}

KxModule_VmWare_VM::~KxModule_VmWare_VM()
{
    if (cert_tmp_dir.empty()) {
        return;
    }
    try {
        namespace fs = boost::filesystem;
        boost::system::error_code ec;
        if (fs::exists(cert_tmp_dir, ec)) {
            if (fs::remove_all(cert_tmp_dir, ec) == 0) {
                KxLogStream(KxLogLvl::Error)
                    << kDestructorSignature << ": unable to remove temporary certificate directory " << cert_tmp_dir
                    << " with the following error: " << ec << std::endl;
            }
        }
        if (ec) {
            KxLogStream(KxLogLvl::Warning) << kDestructorSignature << ": unable to check existence status of "
                                           << cert_tmp_dir << " with the following error: " << ec << std::endl;
        }
    } catch (const std::exception&) {
        // Writing the message failed; a destructor has no one to tell.
    }
}

std::string KxModule_VmWare_VM::get_full_module_version()
{
    return korvax::version_current_string + "." + kBuildTag;
}

void KxModule_VmWare_VM::usage_custom() {}

void KxModule_VmWare_VM::handle_shutdown_signal()
{
    // A backup or a replica creation stops its disk workers at their next
    // chunk.
    const KxModuleOperations op = options_.operation;
    if (op == KxModuleOperations::Backup || op == KxModuleOperations::CreateReplica) {
        VmWareDiskLib::set_stop_flag(true);
    }
    // A disk library session still open, of a backup or of a restore, is
    // ended once its workers stopped (a restore's too: its disks cannot be
    // closed while they write), before the base handling deletes the VM
    // snapshot: the machine's access is not left announced, and no disk of
    // the snapshot is open when it goes.
    VmWareDiskLib::end_session_on_termination(kSessionEndLimit);
    KxModuleUniversal::handle_shutdown_signal();
    // The release of the backup runs once: when it was the operation's own,
    // under way as the termination ended its connector, the VM snapshot is
    // still there.
    if (op == KxModuleOperations::Backup || op == KxModuleOperations::BackupList ||
        op == KxModuleOperations::CreateReplica) {
        delete_snapshot_on_termination();
    }
    // A machine with partly written disks is worse than none: the one that
    // a restore created goes, once its disk library session has ended.
    if (op == KxModuleOperations::Restore) {
        delete_machine_on_termination();
    }
}
