// The module's own integer results: what its operations that return an int
// (the check of the client, the listing, the special parameters, the
// certificate file, the snapshot actions, the clean-up after a backup) and
// the readers of its record files return. The framework hands the results of
// "-t", "-l", "-L" and "-c" on as the exit status, so every value is fixed.
#pragma once

namespace vmware_result {

enum Result : int {
    Success = 0,
    CheckFailed = 2,          // a check failed (the client, vCenter Server, the certificate file)
    StepFailed = 12,          // a step failed, or a parameter is wrong
    FileSystemException = 19, // the operation caught a file-system exception
    OtherException = 20,      // the operation caught any other exception
};

} // namespace vmware_result
