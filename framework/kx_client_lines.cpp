// The lines that the backup client reads on standard output; the formats
// are in the header.
#include "kx_client_lines.h"

#include "kx_quoting.h"

#include <iostream>

namespace kx_client_lines {

void module_pid(pid_t pid)
{
    std::cout << "MODULE PID:" << pid << std::endl;
}

void kxfd_line(const std::string& line)
{
    std::cout << line << std::endl;
}

void archiving_mode(const std::string& program_path)
{
    std::cout << "Archiving mode: the module '" << korvax::escaped_for_log(program_path)
              << "' will delete the resource after the task is completed" << std::endl;
}

void backup_result(const BackupResult& result)
{
    if (!result.storage.empty()) {
        // Written only for a nonempty storage; the number follows "@" in decimal, so storage "s3"
        // with ID 0 gives "CLIENT DEFINED STORAGE:s3@0".
        std::cout << "CLIENT DEFINED STORAGE:" << result.storage << "@" << result.storage_id << std::endl;
    }
    std::cout << "MAIN ARCHIVE FILENAME:" << result.main_archive << std::endl;
    std::cout << "MAIN SNAPSHOT FILENAME:" << result.snapshot << std::endl;
    std::cout << "MAIN ARCHIVE SIGN FILENAME:" << result.archive_signature << std::endl;
}

void file_listing(const std::string& listing)
{
    std::cout << "FILE LISTING START:" << std::endl;
    // No std::endl here: the listing's bytes stay in the stream buffer until the std::endl of the
    // END line flushes them together with it.
    std::cout << listing;
    std::cout << "FILE LISTING END" << std::endl;
}

void verification_result(bool trusted)
{
    // Any false verdict prints the same fixed text, so the client gets no further detail.
    std::cout << "VERIFICATION RESULT:" << (trusted ? "Trusted" : "Wrong status") << std::endl;
}

} // namespace kx_client_lines
