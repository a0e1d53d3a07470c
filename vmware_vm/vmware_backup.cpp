// The backup road: snapshot, disk images, the list file for kxfd, and the
// clean-up after kxfd.
//
// The road is not available yet: a backup, a backup of a list and a replica
// creation fail at their preparation with status 6, before anything of the
// machine is touched.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"

namespace {

const char* const kPrepareSignature = "virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool&)";
const char* const kArchivingSignature = "virtual void KxModule_VmWare_VM::make_archiving()";

} // namespace

bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool& /*is_replica*/)
{
    KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": the backup of a virtual machine is not available yet"
                                 << std::endl;
    return false;
}

bool KxModule_VmWare_VM::release_resource_after_backup()
{
    // The preparation holds nothing yet, so there is nothing to release.
    return true;
}

void KxModule_VmWare_VM::make_archiving()
{
    KxLogStream(KxLogLvl::Error) << kArchivingSignature
                                 << ": the deletion of a backed-up virtual machine is not available yet" << std::endl;
}
