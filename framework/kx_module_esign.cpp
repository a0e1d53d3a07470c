// Electronic signatures: the verification of a backup kept in a
// client-defined local directory against the signatures that the backup
// system recorded for it.
//
// The client passes the signatures as JSON ("esign"), the digest name
// ("sign_hash") and the public key ("-k"). The signatures are written into
// two files of the task, kxfd checks the archive and openssl the snapshot
// file, and one result line tells the client the verdict. The signature
// files exist only while the verification runs.
#include "kx_modules_common.h"

#include "kx_client_lines.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"
#include "kx_unique_fd.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kParseSignature =
    "virtual bool KxModuleUniversal::parse_esign_json(const string&, std::string&, std::string&, std::string&)";
const char* const kWriteSignature = "bool KxModuleUniversal::write_esign(const string&, const string&)";
const char* const kCheckSignature = "bool KxModuleUniversal::check_filename_by_esing(const string&, const string&, "
                                    "const string&, const string&, bool)";
const char* const kVerifySignature = "virtual bool KxModuleUniversal::verify_in_client_defined_storage()";

// Whatever the exception, its text follows the signature and ": ".
const kx_framework::CaughtTexts kAnyException = {nullptr, ": "};

using kx_framework::without_quotes;

std::string sign_file_path(const std::string& task, const char* kind)
{
    return korvax::paths::tasks_dir() + "/task_" + task + "." + kind + ".sign";
}

// A digest that the OpenSSL library knows by this name; the name becomes an
// option of the openssl command, so nothing else may pass.
bool known_digest(const std::string& name)
{
    return !name.empty() && name[0] != '-' && EVP_get_digestbyname(name.c_str()) != nullptr;
}

// A new file at `path`, readable by its owner only. What was there goes
// first (a file left by an earlier verification, or a link planted in its
// place); the file is then made anew, never through a link: when something
// takes the place again in between, the creation fails.
int create_new_file(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The signature files of one verification. Every file named here is removed
// when the verification ends, however it ends, so none is left behind.
class SignFiles {
public:
    SignFiles() = default;
    ~SignFiles() { remove_all(); }
    SignFiles(const SignFiles&) = delete;
    SignFiles& operator=(const SignFiles&) = delete;

    // Called before the file is written, so a half-written file goes too.
    void add(const std::string& path) { paths_.push_back(path); }

    void remove_all()
    {
        for (const std::string& path : paths_) {
            boost::system::error_code ec;
            if (boost::filesystem::remove(path, ec)) {
                KxLogStream(KxLogLvl::Debug) << "Remove obsoleted e-sign " << path << std::endl;
            } else if (ec) {
                KxLogStream(KxLogLvl::Error) << "Unable to remove " << path << ": " << ec.message() << std::endl;
            }
        }
        paths_.clear();
    }

private:
    std::vector<std::string> paths_;
};

} // namespace

bool KxModuleUniversal::need_esign_for_operation(KxModuleOperations op)
{
    return op == KxModuleOperations::VerifyInClientDefinedStorage;
}

bool KxModuleUniversal::parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                         std::string& snapshot_sign)
{
    boost::json::object object;
    if (!kx_framework::parse_json_object(json, kParseSignature, ": ", object)) {
        return false;
    }
    if (object.empty()) {
        KxLogStream(KxLogLvl::Error) << kParseSignature << ": json object value is empty" << std::endl;
        return false;
    }
    for (const auto& member : object) {
        const std::string name = without_quotes(std::string(member.key()));
        const std::string text = kx_framework::unquoted(member.value());
        if (name == "archive_name") {
            archive_name = text;
        } else if (name == "archive_sign") {
            archive_sign = text;
        } else if (name == "snapshot_sign") {
            snapshot_sign = text;
        }
    }
    return true;
}

bool KxModuleUniversal::write_esign(const std::string& hex, const std::string& path)
{
    return kx_framework::guarded(kWriteSignature, kAnyException, false, [&]() {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            std::istringstream pair(hex.substr(i, 2));
            int number = 0;
            if (pair >> std::hex >> number) {
                bytes.push_back(static_cast<char>(number & 0xff));
            }
        }
        kx_utils_common::UniqueFd out(create_new_file(path));
        if (!out.valid()) {
            KxLogStream(KxLogLvl::Error) << kWriteSignature << ": can't create: " << path << std::endl;
            return false;
        }
        // A signature file that is not whole would turn into a wrong verdict.
        const bool written = write_all(out.get(), bytes);
        if (!out.close() || !written) {
            KxLogStream(KxLogLvl::Error) << kWriteSignature << ": can't write: " << path << std::endl;
            return false;
        }
        return true;
    });
}

bool KxModuleUniversal::check_filename_by_esing(const std::string& key, const std::string& digest,
                                                const std::string& sign_file, const std::string& file,
                                                bool with_openssl)
{
    return kx_framework::guarded(kCheckSignature, kAnyException, false, [&]() {
        KxLogStream(KxLogLvl::Debug) << "Verify the file: " << korvax::escaped_for_log(file) << " by e-sing located in "
                                     << sign_file << ", public key: " << korvax::escaped_for_log(key) << std::endl;
        bool passed = false;
        if (with_openssl && !known_digest(digest)) {
            KxLogStream(KxLogLvl::Error) << kCheckSignature
                                         << ": unknown digest: " << korvax::as_quoted(korvax::escaped_for_log(digest))
                                         << std::endl;
        } else {
            const std::vector<std::string> argv =
                with_openssl
                    ? std::vector<std::string>{korvax::paths::tool(korvax::paths::Tool::Openssl),
                                               "dgst",
                                               "-signature",
                                               sign_file,
                                               "-" + digest,
                                               "-verify",
                                               key,
                                               file}
                    : std::vector<std::string>{
                          korvax::paths::kxfd_program(), "-n", file, "-g", sign_file, "--verify", "--public-key", key};
            std::string output;
            const kx_utils_common::RunResult result =
                kx_utils_common::run_program_lines(argv, [&output](const std::string& line) { output += line + "\n"; });
            if (!output.empty()) {
                KxLogStream(KxLogLvl::Debug) << "command output: " << korvax::escaped_for_log(output) << std::endl;
            }
            // A program ended by a signal has checked nothing.
            passed = result.wait_status != -1 && WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0;
        }
        if (passed) {
            KxLogStream(KxLogLvl::Info) << "Verification of: '" << korvax::escaped_for_log(file) << "': [ ok ]"
                                        << std::endl;
            return true;
        }
        KxLogStream(KxLogLvl::Error) << ": Verification of: '" << korvax::escaped_for_log(file) << "': [ failed ]"
                                     << std::endl;
        return false;
    });
}

bool KxModuleUniversal::verify_in_client_defined_storage()
{
    std::string archive_name;
    std::string archive_sign;
    std::string snapshot_sign;
    if (!parse_esign_json(options_.esign, archive_name, archive_sign, snapshot_sign)) {
        KxLogStream(KxLogLvl::Error) << kVerifySignature
                                     << ": can't parse json: " << korvax::escaped_for_log(options_.esign) << std::endl;
        return false;
    }
    ClientDefinedArchiveInfo info;
    if (!split_client_defined_archive_name(archive_name, info) || info.type != kx_framework::LocalDirectoryStorage) {
        KxLogStream(KxLogLvl::Error) << kVerifySignature << ": unsupported client defined storage here: "
                                     << korvax::escaped_for_log(archive_name) << std::endl;
        return false;
    }
    // The task ID names the signature files.
    if (!kx_framework::is_plain_name(options_.task_id)) {
        KxLogStream(KxLogLvl::Error) << kVerifySignature << ": the task ID "
                                     << korvax::as_quoted(korvax::escaped_for_log(options_.task_id))
                                     << " is not a plain name" << std::endl;
        return false;
    }
    const std::string archive_sign_file = sign_file_path(options_.task_id, "archive");
    const std::string snapshot_sign_file = sign_file_path(options_.task_id, "snapshot");
    SignFiles files;
    esign_files_named_.store(true);
    files.add(archive_sign_file);
    if (!write_esign(archive_sign, archive_sign_file)) {
        return false;
    }
    KxLogStream(KxLogLvl::Debug) << "Create e-sign " << archive_sign_file << std::endl;
    files.add(snapshot_sign_file);
    if (!write_esign(snapshot_sign, snapshot_sign_file)) {
        return false;
    }
    KxLogStream(KxLogLvl::Debug) << "Create e-sign " << snapshot_sign_file << std::endl;

    const bool archive_ok =
        check_filename_by_esing(options_.key_file, options_.sign_hash, archive_sign_file, info.name, false);
    const bool snapshot_ok =
        check_filename_by_esing(options_.key_file, options_.sign_hash, snapshot_sign_file, options_.meta_file, true);
    files.remove_all();
    // A termination ends the checking programs: their failure is no verdict,
    // and the termination ends the process from here.
    between_steps();
    kx_client_lines::verification_result(archive_ok && snapshot_ok);
    return true;
}

void KxModuleUniversal::remove_esign_files_on_shutdown()
{
    // The operation's own thread removes them when the checks return, but
    // the termination may end the process first.
    if (!esign_files_named_.load()) {
        return;
    }
    SignFiles files;
    files.add(sign_file_path(options_.task_id, "archive"));
    files.add(sign_file_path(options_.task_id, "snapshot"));
}
