// The module's configuration file, read in process by the module next to
// the simulated vCenter Server: every key, its range and its bad values,
// with the exact messages and the result of the load; and the program's
// exit status when the file cannot be used.
#include "module_fixture.h"
#include "vmware_test_module.h"

#include "kx_paths.h"
#include "kx_run.h"
#include "kx_utils_common.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The signature that the module puts in front of its configuration messages; the expected texts
// are built from it.
const std::string kPrefix = "virtual bool KxModule_VmWare_VM::load_module_config()";

// Loads the configuration in this process through TestVmModule, so the parsed settings can be
// inspected field by field; the later tests run the program itself to check exit statuses.
class Configuration : public ModuleProgramTest {
protected:
    // The result of one in-process load: whether load_module_config succeeded, the settings it
    // left behind and the log lines it wrote.
    struct Loaded {
        bool ok = false;
        conf settings;
        std::string messages; // without the notice about a missing CA file
    };

    // Writes the file with the given mode, clears the in-process log, runs load_module_config on a
    // new module and copies out its settings. The mode defaults to 0600 so the warning about a
    // login readable by others does not appear unless a test asks for it.
    Loaded load(const std::string& text, unsigned mode = 0600)
    {
        write_config(text, mode);
        LogCapture capture(root_ / "log/in_process.log");
        capture.clear();
        // A new module for each load, so no setting from an earlier load can carry over into this
        // one.
        TestVmModule module;
        Loaded loaded;
        loaded.ok = module.load_module_config();
        loaded.settings = module.settings();
        std::istringstream lines(capture.messages());
        std::string line;
        while (std::getline(lines, line)) {
            // Every line with the notice about a missing CA file is dropped, so the many loads
            // without ca_info need not expect it. All other lines are kept, with their newline
            // restored.
            if (line.find("no CA file is configured (ca_info)") == std::string::npos) {
                loaded.messages += line + "\n";
            }
        }
        return loaded;
    }

    // The path that the module names in its messages; the expected texts are built with it.
    std::string config_path() const { return root_ / "etc/kx_module_vmware_vm.conf"; }
    std::string base() const { return "vcenter https://127.0.0.1\nlogin " + sim().credential() + "\n"; }
};

TEST_F(Configuration, AddressLoginAndThumbprint)
{
    // A leading tab, runs of blanks, a trailing slash and a trailing blank are all accepted. The
    // address loses its slash, and "pass  word" keeps a single blank.
    const Loaded loaded = load("# settings\n\tvcenter   https://127.0.0.1/ \nlogin user:pass  word\n");
    ASSERT_TRUE(loaded.ok) << loaded.messages;
    EXPECT_EQ("https://127.0.0.1", loaded.settings.vcenter);
    EXPECT_EQ("127.0.0.1", loaded.settings.vcenter_host);
    // The line is normalised before the value is taken.
    EXPECT_EQ(kx_utils_common::base64_encode("user:pass word"), loaded.settings.login);
    // The thumbprint is the SHA-1 fingerprint of the server's certificate.
    EXPECT_EQ(sim().thumbprint(), loaded.settings.thumbprint);
    // A correct file produces no message at all.
    EXPECT_EQ("", loaded.messages);
    // Defaults of what the file does not set.
    EXPECT_EQ(5, loaded.settings.timeout);
    EXPECT_EQ(0, loaded.settings.port);
    EXPECT_EQ(0, loaded.settings.nfc_host_port);
    EXPECT_EQ(2, loaded.settings.workers);
    EXPECT_EQ(10, loaded.settings.curl_workers);
    EXPECT_FALSE(loaded.settings.curl_verbose);

    // After "crypted", the value is stored as written and is not encoded again.
    EXPECT_EQ("QUJD", load("vcenter https://127.0.0.1\nlogin crypted QUJD\n").settings.login);
}

TEST_F(Configuration, KeysRangesAndBadValues)
{
    using Check = std::function<void(const conf&)>;
    const std::string wrong_line =
        "Error: " + kPrefix + ": wrong definition in the config file: " + config_path() + ", line: ";
    // A value that is no number fails the load; the line after the
    // conversion's own text names the key, the value and the line.
    const auto no_number = [&](const std::string& value, const std::string& key, const std::string& what) {
        return "Error: " + kPrefix + ": std::exception:stoi\nError: " + kPrefix + ": the value '" + value +
               "' of the key '" + key + "' on line 3 of " + config_path() + " is " + what + "\n";
    };
    // The table covers several rules. A repeated key is settled by its last line. "timeout -1" is
    // read as an unsigned number, so -1 wraps to 4294967295, which is outside [1, 300], and the
    // default 5 is used. "99999999999" overflows stoi. A port of 0 falls back to 443, but
    // nfc_host_port falls back to 0. For a switch, the last of yes/true/on or no/false wins, yet
    // the warning for a true value stays in the log even when a later line turns it off.
    // disk_transport rejects an empty part after a colon and upper case.
    const struct {
        std::string lines;
        bool ok;
        std::string messages;
        // Left empty when the load fails or there is no setting worth checking.
        Check check;
    } cases[] = {
        {"timeout 30\n", true, "", [](const conf& c) { EXPECT_EQ(30, c.timeout); }},
        {"timeout 30 seconds\n", true, "", [](const conf& c) { EXPECT_EQ(30, c.timeout); }},
        {"timeout 10\ntimeout 20\n", true, "", [](const conf& c) { EXPECT_EQ(20, c.timeout); }},
        {"timeout 0\n", true,
         "Warning: Selected value '0' for parameter 'timeout ' is out of range [1, 300]\n"
         "The default value will be used: 5 (seconds)\n",
         [](const conf& c) { EXPECT_EQ(5, c.timeout); }},
        {"timeout 301\n", true,
         "Warning: Selected value '301' for parameter 'timeout ' is out of range [1, 300]\n"
         "The default value will be used: 5 (seconds)\n",
         [](const conf& c) { EXPECT_EQ(5, c.timeout); }},
        {"timeout -1\n", true,
         "Warning: Selected value '4294967295' for parameter 'timeout ' is out of range [1, 300]\n"
         "The default value will be used: 5 (seconds)\n",
         [](const conf& c) { EXPECT_EQ(5, c.timeout); }},
        {"port 8443\n", true, "", [](const conf& c) { EXPECT_EQ(8443, c.port); }},
        {"port 0\n", true,
         "Warning: Selected value '0' for parameter 'port ' is out of range [1,65535]\n"
         "The default value will be used:443\n",
         [](const conf& c) { EXPECT_EQ(443, c.port); }},
        {"port word\n", false, no_number("word", "port", "not a number"), nullptr},
        {"timeout 99999999999\n", false, no_number("99999999999", "timeout", "too large a number"), nullptr},
        {"curl_workers many\n", false, no_number("many", "curl_workers", "not a number"), nullptr},
        {"nfc_host_port 902\n", true, "", [](const conf& c) { EXPECT_EQ(902, c.nfc_host_port); }},
        {"nfc_host_port 65536\n", true,
         "Warning: Selected value '65536' for parameter 'nfc_host_port ' is out of range [1,65535]\n"
         "The default value will be used:0\n",
         [](const conf& c) { EXPECT_EQ(0, c.nfc_host_port); }},
        {"curl_workers 20\n", true, "", [](const conf& c) { EXPECT_EQ(20, c.curl_workers); }},
        {"curl_workers 1001\n", true,
         "Warning: Selected value '1001' for parameter 'curl_workers' is out of range [1,1000]\n"
         "The default value will be used:10\n",
         [](const conf& c) { EXPECT_EQ(10, c.curl_workers); }},
        {"curl_workers\n", false, no_number("", "curl_workers", "not a number"), nullptr},
        {"workers 8\n", true, "", [](const conf& c) { EXPECT_EQ(8, c.workers); }},
        {"workers 9\n", true,
         "Warning: Selected value '9' for parameter 'workers ' is out of range [1, 8]\n"
         "Warning: The default value will be used: 2\n",
         [](const conf& c) { EXPECT_EQ(2, c.workers); }},
        {"curl_verbose yes\n", true, "", [](const conf& c) { EXPECT_TRUE(c.curl_verbose); }},
        {"curl_verbose true\ncurl_verbose on\n", true, "", [](const conf& c) { EXPECT_TRUE(c.curl_verbose); }},
        {"curl_verbose true\ncurl_verbose no\n", true, "", [](const conf& c) { EXPECT_FALSE(c.curl_verbose); }},
        {"ignore_access_errors true\n", true, "Warning: Configuration parameter ignore_access_errors set to TRUE\n",
         [](const conf& c) { EXPECT_TRUE(c.ignore_access_errors); }},
        {"disable_access_calls yes\ndisable_access_calls false\n", true,
         "Warning: Configuration parameter disable_access_calls set to TRUE\n",
         [](const conf& c) { EXPECT_FALSE(c.disable_access_calls); }},
        {"disk_transport nbdssl:nbd\n", true, "", [](const conf& c) { EXPECT_EQ("nbdssl:nbd", c.disk_transport); }},
        {"disk_transport\thotadd\n", true, "", [](const conf& c) { EXPECT_EQ("hotadd", c.disk_transport); }},
        {"disk_transport nbd:\n", false, "Error: " + kPrefix + " Incorrect disk_transportvalue specified: 'nbd:'\n",
         nullptr},
        {"disk_transport NBD\n", false, "Error: " + kPrefix + " Incorrect disk_transportvalue specified: 'NBD'\n",
         nullptr},
        // Keys are compared as the start of the line, some with their blank.
        {"curl_workers5\n", true, "", [](const conf& c) { EXPECT_EQ(5, c.curl_workers); }},
        {"# a comment\n\nloglevel Info\nworkersx 3\n", true, wrong_line + "5\n" + wrong_line + "6\n", nullptr},
    };
    // Each case gets a fresh load of base() plus its own lines; a failure prints the case's lines.
    for (const auto& c : cases) {
        const Loaded loaded = load(base() + c.lines);
        EXPECT_EQ(c.ok, loaded.ok) << c.lines;
        EXPECT_EQ(c.messages, loaded.messages) << c.lines;
        if (c.check) {
            c.check(loaded.settings);
        }
    }
}

// Every value must give the same single message. The list covers a port, a missing or http scheme,
// the name localhost, a path, a user part, shell metacharacters, brackets around an IPv4 address
// or a name, a zone index, and the compressed IPv6 form without brackets.
TEST_F(Configuration, VcenterMustBeHttpsWithAHostAndNothingElse)
{
    const std::string marker = work_ / "marker";
    const std::string incorrect =
        "Error: " + kPrefix + " Incorrect vcenter value. Must be https://IP_or_URL without port number\n";
    for (const std::string& value : std::vector<std::string>{
             "https://127.0.0.1:443", "127.0.0.1", "vc.example.com", "http://vc.example.com", "https://localhost",
             "https://vc.example.com/sdk", "https://user@vc.example.com", "https://vc.example.com:8443/x.com",
             "https://vc.example.com/$(touch " + marker + ")", "https://vc.example.com;touch " + marker,
             "https://vc.example.com`touch " + marker + "`", "https://[::1]:443", "https://[fe80::1%lo]",
             "https://[127.0.0.1]", "https://[vc.example.com]", "https://fd00::1"}) {
        const Loaded loaded = load("vcenter " + value + "\nlogin a:b\n");
        EXPECT_FALSE(loaded.ok) << value;
        EXPECT_EQ(incorrect, loaded.messages) << value;
    }
    // No shell ran any of the values with $(...), ";" or backquotes, since the marker file was
    // never created.
    EXPECT_FALSE(boost::filesystem::exists(marker));
    EXPECT_TRUE(load("vcenter https://vc.example.com\nlogin a:b\nvcenter https://127.0.0.1\n").ok);
}

TEST_F(Configuration, AddressIsWrittenInEveryUrlAsAUrlWritesIt)
{
    // The base of every REST URL, the host of the disk library, and the
    // "host:443" of the thumbprint, read where nothing listens except on
    // 127.0.0.1 and no name resolves.
    const struct {
        std::string value;
        std::string vcenter;
        std::string host;
        std::string thumbprint_of; // empty: the thumbprint is taken
    } cases[] = {
        {"https://127.0.0.1", "https://127.0.0.1", "127.0.0.1", ""},
        {"https://vc.example.com", "https://vc.example.com", "vc.example.com", "vc.example.com:443"},
        {"https://[::1]", "https://[::1]", "::1", "[::1]:443"},
        {"https://[FD00:0:0:0:0:0:0:1]/", "https://[FD00:0:0:0:0:0:0:1]", "FD00:0:0:0:0:0:0:1",
         "[FD00:0:0:0:0:0:0:1]:443"},
        {"https://fd00:0:0:0:0:0:0:1", "https://[fd00:0:0:0:0:0:0:1]", "fd00:0:0:0:0:0:0:1",
         "[fd00:0:0:0:0:0:0:1]:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Loaded loaded = load("vcenter " + c.value + "\nlogin a:b\n");
        // Only the loopback address, where the simulator listens, loads successfully. For every
        // other case the load fails while taking the thumbprint, but the address fields are still
        // set.
        EXPECT_EQ(c.thumbprint_of.empty(), loaded.ok) << loaded.messages;
        EXPECT_EQ(c.vcenter, loaded.settings.vcenter);
        EXPECT_EQ(c.host, loaded.settings.vcenter_host);
        if (!c.thumbprint_of.empty()) {
            EXPECT_THAT(loaded.messages,
                        HasSubstr("Error: " + kPrefix + ": unable to get the thumbprint of the certificate of " +
                                  c.thumbprint_of + ": cannot "));
        }
    }
}

TEST_F(Configuration, WithoutAnAddressNothingIsAskedOfThisHost)
{
    const std::string no_address =
        "Error: " + kPrefix + ": no vcenter address is set in the config file: " + config_path() + "\n";
    // With no vcenter line, the only message is the missing address, naming the file.
    Loaded loaded = load("login a:b\n");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(no_address, loaded.messages);
    // "vcenter" without a value is not the key "vcenter ".
    loaded = load("# only this\nvcenter\n");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ("Error: " + kPrefix + ": wrong definition in the config file: " + config_path() + ", line: 2\n" +
                  no_address,
              loaded.messages);
    // With the file removed, the helper cannot be used because it would write the file again. The
    // log is captured directly, and the only line must be the failed open.
    boost::filesystem::remove(config_path());
    LogCapture capture(root_ / "log/in_process.log");
    capture.clear();
    TestVmModule module;
    EXPECT_FALSE(module.load_module_config());
    EXPECT_EQ("Error: " + kPrefix + ": can't open config file: " + config_path() + "\n", capture.messages());
}

TEST_F(Configuration, CaFileMustBeAPemCertificateThatVerifiesTheServer)
{
    // With the simulator's CA, the path is kept as written, the thumbprint still matches the
    // server's, and no message is logged.
    Loaded loaded = load(base() + "ca_info " + sim().ca_file() + "\n");
    ASSERT_TRUE(loaded.ok) << loaded.messages;
    EXPECT_EQ(sim().ca_file(), loaded.settings.ca_info);
    EXPECT_EQ(sim().thumbprint(), loaded.settings.thumbprint);
    EXPECT_EQ("", loaded.messages);

    const std::string missing = work_ / "missing.pem";
    loaded = load(base() + "ca_info " + missing + "\n");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ("Error: " + kPrefix + " Incorrect ca_info value. File: '" + missing + "' doesn't exist\n",
              loaded.messages);

    const std::string text = work_ / "notes.pem";
    kx_test::write_file(text, "not a certificate\n");
    loaded = load(base() + "ca_info " + text + "\n");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ("Error: " + kPrefix + ": file '" + text + "' is not a file of type PEM certificate\n", loaded.messages);

    // A CA that did not sign the server's certificate: no thumbprint.
    const std::string other = work_ / "other-ca.pem";
    std::string output;
    // Makes a fresh self-signed P-256 CA with openssl, valid for one day, which did not sign the
    // simulator's certificate; the test depends on /usr/bin/openssl succeeding.
    ASSERT_EQ(0, kx_utils_common::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", work_ / "other.key",
                                               "-out", other, "-subj", "/CN=other CA", "-days", "1"},
                                              output));
    loaded = load(base() + "ca_info " + other + "\n");
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ("Error: " + kPrefix +
                  ": unable to get the thumbprint of the certificate of 127.0.0.1:443: "
                  "the certificate of the server is not trusted: unable to get local issuer "
                  "certificate\n",
              loaded.messages);
    // When verification fails, the thumbprint stays empty rather than being taken from the
    // untrusted server.
    EXPECT_EQ("", loaded.settings.thumbprint);
    // The right CA, but the server shows a certificate of another CA.
    sim().set_hooks(R"({"untrusted_certificate": true})");
    loaded = load(base() + "ca_info " + sim().ca_file() + "\n");
    EXPECT_FALSE(loaded.ok);
    EXPECT_THAT(loaded.messages, HasSubstr("the certificate of the server is not trusted"));
}

TEST_F(Configuration, ControlCharactersOfAValueAreShownEscaped)
{
    // The file is the operator's: a value holding an escape sequence or DEL
    // reaches standard error and the log as text, never as a command to the
    // terminal.
    const std::string missing = work_ / "missing\x1b[2J.pem";
    const std::string text = work_ / "notes\x7f.pem";
    kx_test::write_file(text, "not a certificate\n");
    // The expected texts hold the escapes as literal characters: ESC appears as the four
    // characters \x1b and DEL as \x7f.
    const struct {
        std::string line;
        std::string message;
    } cases[] = {
        {"disk_transport nbd\x1b[2J", " Incorrect disk_transportvalue specified: 'nbd\\x1b[2J'"},
        {"ca_info " + missing,
         " Incorrect ca_info value. File: '" + (work_ / "missing\\x1b[2J.pem") + "' doesn't exist"},
        {"ca_info " + text, ": file '" + (work_ / "notes\\x7f.pem") + "' is not a file of type PEM certificate"},
    };
    for (const auto& c : cases) {
        const Loaded loaded = load(base() + c.line + "\n");
        EXPECT_FALSE(loaded.ok) << c.line;
        EXPECT_EQ("Error: " + kPrefix + c.message + "\n", loaded.messages);
    }
}

TEST_F(Configuration, FailingTypeCheckFailsTheLoad)
{
    // A fake "file" tool that prints a message and exits with 1. It is set as the module's type
    // checker only around the one load, and then reset so later tests use the default tool.
    const std::string tool = work_ / "file";
    kx_test::write_file(tool, "#!/bin/sh\necho 'magic file broken'\nexit 1\n", 0755);
    korvax::paths::set_tool_path(korvax::paths::Tool::File, tool);
    const Loaded loaded = load(base() + "ca_info " + sim().ca_file() + "\n");
    korvax::paths::set_tool_path(korvax::paths::Tool::File, "");
    EXPECT_FALSE(loaded.ok);
    // The tool's trailing newline appears in the message as the two characters \n, followed by the
    // real line end.
    EXPECT_EQ("Error: " + kPrefix + ": unable to check type of file '" + sim().ca_file() +
                  "' , error: magic file broken\\n\n",
              loaded.messages);
}

TEST_F(Configuration, LoginReadableByOthersIsWarnedAbout)
{
    const std::string warning = "Warning: " + kPrefix + ": the configuration file " + config_path() +
                                " holds the vCenter login and is readable by group or others; make it readable "
                                "by its owner only (chmod 600)\n";
    // The warning comes whenever group or others may read a file that holds a login, as with 0644
    // or 0640. At 0600, or with no login line, there is no warning.
    EXPECT_EQ(warning, load(base(), 0644).messages);
    EXPECT_EQ(warning, load(base(), 0640).messages);
    EXPECT_EQ("", load(base(), 0600).messages);
    EXPECT_EQ("", load("vcenter https://127.0.0.1\n", 0644).messages);
}

TEST_F(Configuration, WarningsOfTheFileReachStandardErrorToo)
{
    // The same file is now used through the program with -c, at mode 0644 so the readability
    // warning joins the range and switch warnings.
    write_config(base() + "timeout 0\nworkers 9\nignore_access_errors yes\n", 0644);
    const Outcome outcome = run({"-c"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    const std::string warnings =
        "Warning: Selected value '0' for parameter 'timeout ' is out of range [1, 300]\n"
        "The default value will be used: 5 (seconds)\n"
        "Warning: Selected value '9' for parameter 'workers ' is out of range [1, 8]\n"
        "Warning: The default value will be used: 2\n"
        "Warning: Configuration parameter ignore_access_errors set to TRUE\n"
        "Warning: " +
        kPrefix + ": the configuration file " + config_path() +
        " holds the vCenter login and is readable by group or others; make it readable by its owner only "
        "(chmod 600)\n";
    // Standard error repeats the warnings in the same order as the log, including the unprefixed
    // "The default value will be used" line.
    EXPECT_EQ(warnings, kx_test::log_messages(outcome.err));
    // The log file keeps them as well.
    EXPECT_THAT(log(), HasSubstr(warnings));
}

TEST_F(Configuration, ProgramEndsWithTwoWhenTheFileCannotBeUsed)
{
    // Three unusable files: no address, a port that is no number, and an address without https.
    for (const std::string& text :
         std::vector<std::string>{"login a:b\n", base() + "port many\n", base() + "vcenter 10.0.0.1\n"}) {
        write_config(text);
        // Each of -c, -l and -t must end with 2, print nothing on standard output and close
        // standard error with the same line.
        for (const char* option : {"-c", "-l", "-t"}) {
            const Outcome outcome = run({option});
            EXPECT_EQ(2, outcome.status) << option << " " << text;
            EXPECT_EQ("", outcome.out) << option << " " << text;
            EXPECT_THAT(outcome.err, HasSubstr("Error: Unable to load configuration from config file. \033[0m\n"));
        }
    }
    // Nothing reached vCenter Server: the address was not accepted or not read.
    const std::string requests = sim().request("GET", "/_sim/requests");
    // No login was attempted, so the rejected or missing address was never contacted.
    EXPECT_EQ(std::string::npos, requests.find("/api/session")) << requests;
}

} // namespace
} // namespace kx_vm_test
