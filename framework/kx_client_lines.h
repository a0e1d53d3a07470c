// The lines that the backup client reads on standard output while an
// operation runs, all in one place.
//
// Standard output is shared with the log: the Info and Debug lines go to
// std::cout too, without a flush. Every line here is written to the same
// std::cout and ended with std::endl, so it flushes whatever log text came
// before it and the order on the pipe is the order of the calls. The client
// picks these lines out among the log lines by their beginnings, so their
// texts are fixed byte for byte (most have no blank after their colon).
//
// Not here: the answers of the question options, which are the whole
// output of their process (the version of -V in the operation driver, the
// usage text and the module properties beside the command line); the
// module's own listings (-c, -l, -L, -o, --show-backup-options), which the
// module writes itself; and the status lines of the common layer's signal
// helpers.
#pragma once

#include <sys/types.h>

#include <string>

namespace kx_client_lines {

// The first line of a backup (-b, -B), restore (-r) or replica (-A, -R):
//   MODULE PID:4711
void module_pid(pid_t pid);

// A line of kxfd's output that the client follows, copied as it came:
//   KXFD PID: 4712                       kxfd's process number
//   Packed: 2 files, 300011 bytes        a backup's summary
//   Unpacked: 2 files, 300011 bytes      a restore's summary
//   Transferred: 300011 bytes to ms      what reached the media server
void kxfd_line(const std::string& line);

// Before "MODULE PID:" when "-a" asks a full backup to delete the resource
// afterwards; the program path is shown as in a log line
// (korvax::escaped_for_log), so it stays on one line:
//   Archiving mode: the module '/opt/korvax/modules/kx_module_x' will delete the resource after the task is completed
void archiving_mode(const std::string& program_path);

// What a completed backup or replica produced.
struct BackupResult {
    // Autonomous mode with a client-defined storage: "local-directory",
    // "s3" or "default"; empty writes no storage line.
    std::string storage;
    int storage_id = 0;
    std::string main_archive;
    std::string snapshot;
    std::string archive_signature;
};

// The result lines of a completed backup or replica, in this order; the
// paths are the files' own names, which the client opens (a name with a
// line break never gets this far: the list file refuses it):
//   CLIENT DEFINED STORAGE:local-directory@7      only with a storage
//   MAIN ARCHIVE FILENAME:/tmp/op/vm-42.snap
//   MAIN SNAPSHOT FILENAME:/tmp/op/vm-42.snap
//   MAIN ARCHIVE SIGN FILENAME:/tmp/op/vm-42.signature
void backup_result(const BackupResult& result);

// The file listing of the new archive, after the result lines; the listing
// is kxfd's output exactly as received, with no line end added (a listing
// without a final line end puts "FILE LISTING END" on its last line):
//   FILE LISTING START:
//   300000<TAB>disk-1.img
//   FILE LISTING END
void file_listing(const std::string& listing);

// The verdict of a verification in a client-defined storage:
//   VERIFICATION RESULT:Trusted
//   VERIFICATION RESULT:Wrong status
void verification_result(bool trusted);

} // namespace kx_client_lines
