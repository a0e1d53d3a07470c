// The verification of a backup in a client-defined storage against its
// electronic signatures, run as the backup client runs it, with signatures
// made by openssl at test time; and its two checks and the signature
// writer in the process.
#include "framework_fixture.h"
#include "kx_paths.h"
#include "kx_run.h"
#include "kx_test_module.h"
#include "standins.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <openssl/evp.h>

#include <dlfcn.h>
#include <signal.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using kx_fw_test::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The text of an exception that the digest lookup throws; null: the lookup
// does what the library does.
const char* digest_lookup_failure = nullptr;

} // namespace

// The digest lookup of the library, which the check of a snapshot file asks
// first; throws when a test wants the check to fail with an exception.
extern "C" const EVP_MD* EVP_get_digestbyname(const char* name)
{
    using Lookup = const EVP_MD* (*)(const char*);
    // Resolved once, on the first call, as the next definition after this one, which is the
    // library's own lookup; every call without a set failure goes to it.
    static const Lookup library_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "EVP_get_digestbyname"));
    // Set only by the exception test; its text is thrown exactly as given, newline included.
    if (digest_lookup_failure != nullptr) {
        throw std::runtime_error(digest_lookup_failure);
    }
    return library_lookup(name);
}

namespace {

namespace fs = boost::filesystem;
using Strings = std::vector<std::string>;

const std::string kVerify = "virtual bool KxModuleUniversal::verify_in_client_defined_storage()";
const std::string kParse =
    "virtual bool KxModuleUniversal::parse_esign_json(const string&, std::string&, std::string&, std::string&)";

// Runs the real openssl with args. ASSERT inside this void helper ends only the helper, so a
// caller such as the fixture constructor carries on after a failed run.
void openssl(const Strings& args)
{
    Strings argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    ASSERT_EQ(kx_utils_common::run_program(argv, output), 0) << output;
}

// Each byte becomes two lowercase hex digits, high half first: a byte of 0x7a gives "7a", so the
// result is twice the file length.
std::string hex_of_file(const std::string& path)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : kx_test::read_file(path)) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// The lines of standard output that the client reads as the verdict.
Strings result_lines(const std::string& out)
{
    // Keeps, in order, the lines that start with "VERIFICATION RESULT:", such as "VERIFICATION
    // RESULT:Trusted"; an empty result means the client got no verdict.
    Strings lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERIFICATION RESULT:", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

class EsignTest : public FrameworkTest {
protected:
    // The keys come first because every signature below is made with the private key. The other
    // file's signature is valid but covers the wrong content, which the cases use to make a check
    // fail.
    EsignTest()
    {
        kx_test::install_standins(root_.path());
        make_task("t1");
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", private_key_});
        openssl({"pkey", "-in", private_key_, "-pubout", "-out", public_key_});
        kx_test::write_file(archive_, "the archive");
        kx_test::write_file(meta_, "the meta file");
        kx_test::write_file(other_, "something else");
        archive_sign_ = sign(archive_);
        meta_sign_ = sign(meta_);
        other_sign_ = sign(other_);
    }

    // Signs with SHA-256 into file.sig next to the file and returns the signature as hex, the form
    // the e-signature JSON carries.
    std::string sign(const std::string& file)
    {
        const std::string signature = file + ".sig";
        openssl({"dgst", "-sha256", "-sign", private_key_, "-out", signature, file});
        return hex_of_file(signature);
    }

    // Builds the e-signature JSON object with archive_name, archive_sign and snapshot_sign, each a
    // string.
    static std::string esign(const std::string& name, const std::string& archive_sign, const std::string& snapshot_sign)
    {
        return boost::json::serialize(boost::json::object{
            {"archive_name", name}, {"archive_sign", archive_sign}, {"snapshot_sign", snapshot_sign}});
    }

    // Runs the verification with -M meta_, the public key, the digest name and the JSON, and
    // returns once the process has ended.
    Outcome verify(const std::string& json, const std::string& digest = "sha256", const std::string& task = "t1")
    {
        Strings args{"--verify_in_client_defined_storage",
                     "-M",
                     meta_,
                     "-k",
                     public_key_,
                     "--sign_hash",
                     digest,
                     "--esign",
                     json};
        // An empty task leaves out -T entirely, which the "no task" rejection relies on.
        if (!task.empty()) {
            args.insert(args.end(), {"-T", task});
        }
        return run(args);
    }

    // Files left under the tasks directory besides the task secret.
    Strings task_files() const
    {
        Strings names;
        for (fs::directory_iterator it(root_ / "var/tasks"), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            // Task secret files come from make_task and stay; anything else, such as a leftover
            // signature file, is listed.
            if (name.rfind("task_secret_", 0) != 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    // The arguments of every verification that kxfd was asked for.
    std::vector<Strings> kxfd_verifications() const
    {
        std::vector<Strings> runs;
        for (const std::string& line : kx_test::journal_lines(kx_test::kxfd_journal_file(root_.path()))) {
            const boost::json::object entry = boost::json::parse(line).as_object();
            Strings argv;
            for (const boost::json::value& arg : entry.at("argv").as_array()) {
                argv.emplace_back(arg.as_string().c_str());
            }
            runs.push_back(argv);
        }
        return runs;
    }

    const std::string private_key_ = work_ / "private.pem";
    const std::string public_key_ = work_ / "public.pem";
    const std::string archive_ = work_ / "vm-42_full_1";
    const std::string meta_ = work_ / "vm-42.meta";
    const std::string other_ = work_ / "other";
    std::string archive_sign_;
    std::string meta_sign_;
    std::string other_sign_;
};

TEST_F(EsignTest, VerdictOfBothChecks)
{
    // A local-directory storage name with the archive path after the second @; the rejection cases
    // show that another storage prefix is refused.
    const std::string name = "local-directory@7@" + archive_;
    struct Case {
        std::string label;
        std::string archive_sign;
        std::string snapshot_sign;
        std::string kxfd_switch;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"both signatures good", archive_sign_, meta_sign_, "", "Trusted"},
        {"archive signature of another file", other_sign_, meta_sign_, "", "Wrong status"},
        {"snapshot signature of another file", archive_sign_, other_sign_, "", "Wrong status"},
        {"kxfd fails", archive_sign_, meta_sign_, "exit.verify=3", "Wrong status"},
        {"kxfd killed by a signal", archive_sign_, meta_sign_, "signal.verify=9", "Wrong status"},
    };
    for (const Case& c : cases) {
        // Rewritten for every row, so a kxfd switch from an earlier row never carries over.
        kx_test::write_file(kx_test::kxfd_config_file(root_.path()), c.kxfd_switch + "\n");
        fs::remove(kx_test::kxfd_journal_file(root_.path()));
        const Outcome outcome = verify(esign(name, c.archive_sign, c.snapshot_sign));
        // A completed verification ends with 0 whatever its verdict.
        EXPECT_EQ(outcome.status, 0) << c.label << "\n" << outcome.err;
        EXPECT_THAT(result_lines(outcome.out), ElementsAre("VERIFICATION RESULT:" + c.verdict)) << c.label;
        // Both checks always run.
        EXPECT_THAT(kxfd_verifications(),
                    ElementsAre(Strings{"-n", archive_, "-g", root_ / "var/tasks/task_t1.archive.sign", "--verify",
                                        "--public-key", public_key_}))
            << c.label;
        EXPECT_THAT(outcome.out + outcome.err, HasSubstr("Verification of: '" + meta_ + "': [")) << c.label;
        // The signature files written for the checks are gone after each run, whatever the
        // verdict.
        EXPECT_THAT(task_files(), IsEmpty()) << c.label;
    }
}

// Requests refused before any check end with 12, print no verdict line, leave no task files and
// never reach kxfd.
TEST_F(EsignTest, RejectedRequestsEndWithTwelveAndNoVerdict)
{
    const std::string good_name = "local-directory@7@" + archive_;
    struct Case {
        std::string label;
        std::string json;
        std::string task;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"malformed JSON", "{\"archive_name\":", "t1", kVerify + ": can't parse json: {\"archive_name\":"},
        {"not an object", "[1]", "t1", kParse + ": json value is not an object"},
        {"empty object", "{}", "t1", kParse + ": json object value is empty"},
        // Coloured lines are trimmed: the empty name leaves no trailing blank.
        {"no archive name", "{\"archive_sign\":\"00\"}", "t1", kVerify + ": unsupported client defined storage here:"},
        {"another storage", esign("s3@7@" + archive_, archive_sign_, meta_sign_), "t1",
         kVerify + ": unsupported client defined storage here: s3@7@" + archive_},
        {"no task", esign(good_name, archive_sign_, meta_sign_), "",
         kVerify + ": the task ID \"\" is not a plain name"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = verify(c.json, "sha256", c.task);
        EXPECT_EQ(outcome.status, 12) << c.label;
        EXPECT_THAT(outcome.err, HasSubstr("Error: " + c.error + " \033[0m\n")) << c.label;
        EXPECT_THAT(result_lines(outcome.out), IsEmpty()) << c.label;
        EXPECT_THAT(task_files(), IsEmpty()) << c.label;
    }
    // The journal is never cleared in this test, so this one check covers every row.
    EXPECT_THAT(kxfd_verifications(), IsEmpty());
}

TEST_F(EsignTest, HostileNamesRunNothing)
{
    const std::string planted = work_ / "planted";
    // A shell quote and command in the archive name, and an extra openssl option in the digest,
    // would create planted only if either string passed through a shell or was split into words.
    const std::string name = "local-directory@7@x'; touch " + planted + "; '";
    const std::string digest = "sha256 -out " + planted;
    const Outcome outcome = verify(esign(name, archive_sign_, meta_sign_), digest);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(result_lines(outcome.out), ElementsAre("VERIFICATION RESULT:Wrong status"));
    EXPECT_FALSE(fs::exists(planted));
    // The name reaches kxfd as one argument; the digest never reaches openssl.
    ASSERT_EQ(kxfd_verifications().size(), 1U);
    // Element 1 follows -n and holds the path part of the name unchanged.
    EXPECT_EQ(kxfd_verifications()[0][1], "x'; touch " + planted + "; '");
    EXPECT_THAT(outcome.err, HasSubstr(": unknown digest: \"" + digest + "\""));
    EXPECT_THAT(task_files(), IsEmpty());
}

// A verification that is terminated while kxfd checks the archive ends with
// 17 and gives the client no verdict: the failed check of the ended kxfd is
// not a "Wrong status".
TEST_F(EsignTest, TerminationDuringTheChecksGivesNoVerdict)
{
    // kxfd holds its verify run long enough for the module to be terminated while it waits.
    kx_test::write_file(kx_test::kxfd_config_file(root_.path()), "delay.verify=30\n");
    const std::string name = "local-directory@7@" + archive_;
    for (int run = 0; run < 5; ++run) {
        fs::remove(kx_test::kxfd_journal_file(root_.path()));
        auto module = start({"--verify_in_client_defined_storage", "-M", meta_, "-k", public_key_, "--sign_hash",
                             "sha256", "--esign", esign(name, archive_sign_, meta_sign_), "-T", "t1"});
        // The journal appears once kxfd has recorded its call, so SIGTERM arrives while the checks
        // are running.
        ASSERT_TRUE(kx_test::eventually([&] { return fs::exists(kx_test::kxfd_journal_file(root_.path())); }));
        kill(module->pid(), SIGTERM);
        const Outcome outcome = module->wait(10);
        EXPECT_EQ(outcome.status, 17) << run;
        EXPECT_THAT(result_lines(outcome.out), IsEmpty()) << run;
        // No signature file of the task is left behind.
        EXPECT_FALSE(fs::exists(root_ / "var/tasks/task_t1.archive.sign")) << run;
        EXPECT_FALSE(fs::exists(root_ / "var/tasks/task_t1.snapshot.sign")) << run;
    }
}

// The checks themselves, with a fake openssl that records its arguments.
class EsignCheckTest : public FrameworkTest {
protected:
    // Restores the openssl tool path that fake_openssl changed, so later tests do not run the fake
    // script.
    ~EsignCheckTest() override { korvax::paths::set_tool_path(korvax::paths::Tool::Openssl, ""); }

    // Writes an executable shell script that stores each argument on its own line in args_ and
    // then runs behaviour, and makes it the openssl the module calls.
    void fake_openssl(const std::string& behaviour)
    {
        const std::string fake = work_ / "fake-openssl";
        kx_test::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args_ + "\n" + behaviour + "\n", 0755);
        korvax::paths::set_tool_path(korvax::paths::Tool::Openssl, fake);
    }

    KxTestModule module_{KxModuleOptions{}};
    const std::string args_ = work_ / "openssl.args";
};

// A check passes only when openssl exits with 0; a non-zero exit or a kill by KILL or TERM fails
// it.
TEST_F(EsignCheckTest, OnlyAnExitWithStatusZeroPasses)
{
    const struct {
        std::string behaviour;
        bool passes;
    } cases[] = {
        {"exit 0", true},
        {"exit 1", false},
        {"kill -KILL $$", false},
        {"kill -TERM $$", false},
    };
    for (const auto& c : cases) {
        fake_openssl(c.behaviour);
        EXPECT_EQ(module_.check_filename_by_esing("/k/pub.pem", "sha512", "/t/s.sign", "-M file", true), c.passes)
            << c.behaviour;
        // The argument order is dgst, -signature and the signature file, the digest with a leading
        // dash, -verify and the key, then the checked file; "-M file" stays one argument.
        EXPECT_EQ(kx_test::read_file(args_), "dgst\n-signature\n/t/s.sign\n-sha512\n-verify\n/k/pub.pem\n-M file\n");
    }
}

TEST_F(EsignCheckTest, UnknownDigestRunsNoOpenssl)
{
    fake_openssl("exit 0");
    // Each of these names is refused before openssl starts: empty, unknown, starting with a dash,
    // carrying an extra option, or ending in a newline.
    for (const std::string digest : {"", "nosuchdigest", "-sha256", "sha256 -out x", "sha256\n"}) {
        EXPECT_FALSE(module_.check_filename_by_esing("k", digest, "s", "f", true)) << digest;
    }
    // The fake writes args_ on every run, so its absence shows that openssl never ran.
    EXPECT_FALSE(fs::exists(args_));
    // An upper-case digest name is accepted, and the fake's exit 0 makes the check pass.
    EXPECT_TRUE(module_.check_filename_by_esing("k", "SHA256", "s", "f", true));
}

TEST_F(EsignCheckTest, AnExceptionDuringTheCheckIsLoggedOnOneLine)
{
    fake_openssl("exit 0");
    // The message holds a newline followed by a verdict-like line. The log must keep it on one
    // line, with the newline written as \n, so no VERIFICATION RESULT line reaches the client.
    digest_lookup_failure = "no digest\nVERIFICATION RESULT: OK";
    // The error log goes to standard output, which is captured around the call.
    testing::internal::CaptureStdout();
    const bool passed = module_.check_filename_by_esing("k", "sha256", "s", "f", true);
    const std::string out = testing::internal::GetCapturedStdout();
    // Cleared right after the call and before any expectation, so the lookup works normally for
    // every later test.
    digest_lookup_failure = nullptr;
    EXPECT_FALSE(passed);
    EXPECT_THAT(kx_test::log_messages(out),
                HasSubstr("Error: bool KxModuleUniversal::check_filename_by_esing(const string&, const string&, "
                          "const string&, const string&, bool): no digest\\nVERIFICATION RESULT: OK\n"));
}

// write_esign turns each pair of hex digits into a byte and writes the bytes to the path; the
// cases show how malformed pairs are handled.
TEST_F(EsignCheckTest, SignatureBytesFromHexPairs)
{
    const struct {
        std::string hex;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"00ff7A", std::string("\x00\xff\x7a", 3)},
        {"abc", "\xab"},            // an odd last digit is ignored
        {"zz01", "\x01"},           // a pair without a number is skipped
        {"1z-1+f", "\x01\xff\x0f"}, // reading stops at a non-digit; a sign is read
    };
    const std::string path = work_ / "sign";
    for (const auto& c : cases) {
        ASSERT_TRUE(module_.write_esign(c.hex, path)) << c.hex;
        EXPECT_EQ(kx_test::read_file(path), c.bytes) << c.hex;
    }
    EXPECT_FALSE(module_.write_esign("00", work_ / "missing/sign"));
}

// The write replaces a link at the path with a regular file holding the bytes, and touches neither
// the link's existing target nor its missing one.
TEST_F(EsignCheckTest, ALinkInPlaceOfTheSignatureFileIsReplacedNotFollowed)
{
    // A link to a file that exists, and one to a file that does not yet.
    const std::string victim = work_ / "victim";
    const std::string created = work_ / "created";
    kx_test::write_file(victim, "keep");
    for (const std::string& target : {victim, created}) {
        const std::string path = work_ / "task.sign";
        fs::create_symlink(target, path);
        ASSERT_TRUE(module_.write_esign("6f6b", path)) << target;
        EXPECT_FALSE(fs::is_symlink(path)) << target;
        EXPECT_EQ(kx_test::read_file(path), "ok") << target;
        fs::remove(path);
    }
    EXPECT_EQ(kx_test::read_file(victim), "keep");
    EXPECT_FALSE(fs::exists(created));
}

} // namespace
