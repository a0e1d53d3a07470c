// Exit statuses of a module program. The backup client decides what to do
// next from these numbers alone, so every value is fixed here. Below them,
// the integer results of the framework's own steps, a set of their own.
#pragma once

namespace korvax {

enum class ExitStatus : unsigned int {
    Success = 0,
    NoOperation = 1,         // nothing selected ("-h" included); configuration upgrade failed
    ResourceUnavailable = 2, // lock busy or not prepared, configuration not loaded,
                             // resource missing, snapshot file not unpacked
    BackupTypeNotSupported = 3,
    NoTmpOperationDirectory = 4,
    NoArchiveName = 5,
    BackupFailed = 6,
    RestoreFailed = 7,
    DiskLibraryFatal = 10,
    LocalRestriction = 11,
    StorageOperationFailed = 12, // deletion or verification in a client-defined storage
    Exception = 13,              // an exception reached the operation driver
    WrongOptions = 14,           // also: e-signature not needed, autonomous mode not supported,
                                 // empty deletion request
    DedupNotSupported = 15,
    ArchivingNotSupported = 16,
    Terminated = 17,            // ended by SIGINT, SIGTERM, SIGHUP or SIGSEGV
    ModuleFileSystemError = 19, // a module operation caught a file-system exception
    ModuleException = 20,       // a module operation caught another exception
    CompletedWithDefect = 100,  // kxfd reported its defect flag
};

constexpr unsigned int to_uint(ExitStatus status)
{
    return static_cast<unsigned int>(status);
}

// What the framework's steps that return an int give; the operation driver
// decides which exit status follows.
namespace step_result {

enum Result : int {
    Done = 0,
    RestoreDirectoryFailed = 1, // define_restore_directory
    SparseFile = 7,             // check_file_to_restore_for_sparse
    SnapshotFileFailed = 12,    // unpack_snapshot_file, pack_snapshot_file
};

} // namespace step_result

} // namespace korvax
