// The certificate bundle of vCenter Server, fetched by "-t" when no CA file
// is configured: what the server may send instead of a good bundle, and a
// bundle made to harm the host.
#include "module_fixture.h"
#include "zip_fixture.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Prefix of the fetch's own messages; kNoCertificate is the line check_client logs after any
// failed fetch.
const std::string kCert = "int KxModule_VmWare_VM::get_certificate_file()";
const std::string kNoCertificate =
    "Error: virtual int KxModule_VmWare_VM::check_client(const bool&): can't get certificate file\n";

class CertificateBundle : public ModuleProgramTest {
protected:
    // Serves a zip archive of `items` as the bundle.
    void serve(const std::vector<ZipItem>& items)
    {
        // A new name for each bundle, counted by bundles_, so no bundle served earlier is
        // overwritten.
        const std::string zip = work_ / ("bundle" + std::to_string(++bundles_) + ".zip");
        make_zip(zip, items);
        // Points the simulator at the file to send as the bundle; this replaces earlier hook
        // settings.
        sim().set_hooks(R"({"certificate_bundle": ")" + zip + R"("})");
    }
    // Runs "-t" and returns its status; the certificate directory must be
    // gone afterwards whatever happened.
    int check()
    {
        clear_log();
        const Outcome outcome = run({"-t"});
        // The temporary area must be empty after each run, whether the check passed or failed.
        EXPECT_THAT(temporary_entries(), IsEmpty());
        return outcome.status;
    }
    std::string ca() const { return kx_test::read_file(sim().ca_file()); }
    // The temporary directory of the program.
    std::string temporary() const { return work_ / "tmp/"; }

    int bundles_ = 0;
};

TEST_F(CertificateBundle, WhatIsNotAGoodBundleFailsTheCheck)
{
    // Larger than a bundle may be, to download or unpacked (50 MiB that
    // declare 100 bytes).
    const std::string oversized = work_ / "oversized.zip";
    // One byte over 4 MiB, the download limit that the "too large to download" message states as
    // 4194304 bytes.
    kx_test::write_file(oversized, std::string((4u << 20) + 1, 'z'));
    ZipItem lying{"certs/lin/ab12cd34.0", "z"};
    // Repeated bytes deflate to a small download that passes the download limit but declares only
    // 100 bytes, so only counting the unpacked bytes catches it.
    lying.repeat = 50u << 20;
    lying.deflated = true;
    lying.declared_size = 100;
    const struct {
        std::string name;
        std::string hooks;
        std::vector<ZipItem> zip;
        std::string before; // the message: before the path of the downloaded file
        std::string after;  // and after it
                            // clang-format off
    } cases[] = {
        {"empty answer", R"({"faults": [{"path": "/certs/download.zip", "status": 200, "body": ""}]})", {},
         "Error: " + kCert + ": file: " + temporary(), "/cert.zip is empty\n"},
                            // clang-format on
        {"HTML page",
         R"({"faults": [{"path": "/certs/download.zip", "status": 200, "body": "<html>x</html>"}]})",
         {},
         "Error: " + kCert + ": file '" + temporary(),
         "/cert.zip' is not a file of type Zip archive data\n"},
        {"no PEM certificate",
         "",
         {{"certs/lin/ab12cd34.0", "not a certificate"}, {"certs/lin/ab12cd34.r0", "x"}},
         "Error: " + kCert + ": unable to find PEM certificate inside '" + temporary(),
         "/cert.zip'\n"},
        {"no certs/lin",
         "",
         {{"certs/win/ab12cd34.0.crt", "x"}, {"certs/mac/ab12cd34.0", "x"}},
         "Error: " + kCert + ": unable to find PEM certificate inside '" + temporary(),
         "/cert.zip'\n"},
        {"too large to download",
         R"({"certificate_bundle": ")" + oversized + R"("})",
         {},
         "Error: int curlAPI::download_file(const string&, const string&): Unable to download file: "
         "'https://127.0.0.1/certs/download.zip' , error: the answer is larger than 4194304 bytes\n",
         "Error: " + kCert + ": can't download certificate file\n"},
        {"too large unpacked",
         "",
         {lying},
         "Error: " + kCert + ": unable to unpack the entry \"certs/lin/ab12cd34.0\" of '" + temporary(),
         "/cert.zip': unpacked, the certificates of the bundle would be larger than 4194304 bytes\n"},
    };
    // A case either sets hooks that make the server answer with a given body, or serves a zip of
    // its items. Each case must make "-t" end with 2, log its message around the download path,
    // and reset the hooks for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hooks.empty()) {
            sim().set_hooks(c.hooks);
        } else {
            serve(c.zip);
        }
        EXPECT_EQ(2, check());
        EXPECT_THAT(log(), HasSubstr(c.before));
        EXPECT_THAT(log(), HasSubstr(c.after));
        EXPECT_THAT(log(), HasSubstr(kNoCertificate));
        sim().reset_hooks();
    }
}

TEST_F(CertificateBundle, HostileEntriesAreNeverUnpackedAndTheGoodOneIsUsed)
{
    const std::string marker = work_ / "marker";
    const std::string escaped = work_ / "tmp/escaped.0";
    // Only zz.0 holds the CA and passes every check. The others lie outside certs/lin/, are a
    // link, have a wildcard, or (the one with a command in its name) are chosen but hold no
    // certificate.
    serve({{"../escaped.0", ca()},
           {"/tmp/absolute-" + std::to_string(::getpid()) + ".0", ca()},
           {"certs/lin/../../escaped.0", ca()},
           {"certs/lin/aa.0", "/etc/passwd", 3, 0120777},
           {"certs/lin/$(touch " + marker + ").0", "not a certificate"},
           {"certs/lin/star*.0", ca()},
           {"certs/lin/zz.0", ca()}});
    EXPECT_EQ(0, check());
    // The missing marker shows no shell ran an entry name; the other two show nothing was written
    // outside the program's own place.
    EXPECT_FALSE(boost::filesystem::exists(marker));
    EXPECT_FALSE(boost::filesystem::exists(escaped));
    EXPECT_FALSE(boost::filesystem::exists("/tmp/absolute-" + std::to_string(::getpid()) + ".0"));
    const std::string messages = log();
    EXPECT_THAT(messages, HasSubstr("Warning: " + kCert +
                                    ": the entry \"certs/lin/aa.0\" of the certificate bundle is not unpacked: not a "
                                    "regular file\n"));
    EXPECT_THAT(messages, HasSubstr("the entry \"certs/lin/../../escaped.0\" of the certificate bundle is not "
                                    "unpacked: not directly in certs/lin/\n"));
    // With no ca_info configured, the fetch warns that the bundle is trusted on first use.
    EXPECT_THAT(messages, HasSubstr("Warning: " + kCert + ": no CA file is configured (ca_info in " + root_.path() +
                                    "/etc/kx_module_vmware_vm.conf): the certificate bundle is downloaded from a "
                                    "server that is not verified and is trusted on first use; configure ca_info "
                                    "with the CA certificate of vCenter Server\n"));
    // The refused entries are only warnings; with one good certificate, no error is logged at all.
    EXPECT_THAT(messages, Not(HasSubstr("Error")));
}

TEST_F(CertificateBundle, CertificateOfTheBundleIsWhatTheServerIsVerifiedWith)
{
    // A bundle whose only certificate is not the server's CA: the fetch
    // succeeds, the log-in that follows is refused.
    std::string output;
    const std::string other = work_ / "other.pem";
    // A throwaway self-signed P-256 CA, valid for one day and unrelated to the simulator's CA.
    ASSERT_EQ(0, kx_utils_common::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", work_ / "other.key",
                                               "-out", other, "-subj", "/CN=other CA", "-days", "1"},
                                              output));
    serve({{"certs/lin/11223344.0", kx_test::read_file(other)}});
    // Status 2 comes from the vSphere log-in in check_client, as the message shows, not from the
    // fetch.
    EXPECT_EQ(2, check());
    EXPECT_THAT(log(), HasSubstr("Error: virtual int KxModule_VmWare_VM::check_client(const bool&): can't login to "
                                 "the vSphere: https://127.0.0.1\n"));
}

} // namespace
} // namespace kx_vm_test
