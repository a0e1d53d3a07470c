// The restore road: placement checks, the creation of the machine and the
// writing of its disks.
//
// The road is not available yet: a restore and a replica application fail at
// their first step with status 7, before kxfd extracts anything.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"

namespace {

const char* const kBeforeSignature = "virtual bool KxModule_VmWare_VM::before_restore()";
const char* const kAfterSignature = "virtual bool KxModule_VmWare_VM::after_restore()";
const char* const kDeploymentSignature = "virtual bool KxModule_VmWare_VM::deployment(const bool&)";

void not_available(const char* signature)
{
    KxLogStream(KxLogLvl::Error) << signature << ": the restore of a virtual machine is not available yet"
                                 << std::endl;
}

} // namespace

bool KxModule_VmWare_VM::before_restore()
{
    not_available(kBeforeSignature);
    return false;
}

bool KxModule_VmWare_VM::after_restore()
{
    not_available(kAfterSignature);
    return false;
}

bool KxModule_VmWare_VM::after_restore_last_file()
{
    return true;
}

bool KxModule_VmWare_VM::deployment(const bool& /*is_replica*/)
{
    not_available(kDeploymentSignature);
    return false;
}
