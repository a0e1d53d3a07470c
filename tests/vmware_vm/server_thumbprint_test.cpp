// The thumbprint of a TLS server's certificate, against servers of the
// openssl program on loopback: the SHA-1 fingerprint as openssl prints it;
// with a CA file, only a certificate of that CA that names the host asked
// for; and a server that never ends the handshake is given up on in time.
#include "child_process.h"
#include "kx_run.h"
#include "kx_test_support.h"
#include "server_thumbprint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

const std::string kOpenssl = "/usr/bin/openssl";

class ServerThumbprintTest : public ::testing::Test {
protected:
    struct Server {
        std::string certificate;
        unsigned port = 0;
        std::unique_ptr<kx_test::ChildProcess> process;
    };

    void openssl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {kOpenssl};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        ASSERT_EQ(0, kx_utils_common::run_program(argv, output)) << output;
    }

    std::string file(const std::string& name) const { return dir_ / name; }

    void make_ca(const std::string& name)
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 file(name + ".key"), "-out", file(name + ".pem"), "-subj", "/CN=" + name, "-days", "1"});
    }

    // A certificate of "ca" for `names` (a subjectAltName value), served on
    // a port of 127.0.0.1 that the server chooses.
    Server serve(const std::string& name, const std::string& names)
    {
        Server server;
        server.certificate = file(name + ".pem");
        kx_test::write_file(file(name + ".ext"), "subjectAltName=" + names + "\n");
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name});
        openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                 "-CAcreateserial", "-out", server.certificate, "-days", "1", "-extfile", file(name + ".ext")});
        // Line-buffered, so that the port it reports can be read at once.
        server.process = std::make_unique<kx_test::ChildProcess>(
            "/usr/bin/stdbuf",
            std::vector<std::string>{"/usr/bin/stdbuf", "-oL", kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     server.certificate, "-key", file(name + ".key"), "-www"},
            std::map<std::string, std::string>{}, dir_.path());
        const std::string accept = "ACCEPT 127.0.0.1:";
        EXPECT_TRUE(kx_test::eventually([&] { return server.process->out().find(accept) != std::string::npos; }));
        const std::string out = server.process->out();
        const std::size_t at = out.find(accept);
        if (at != std::string::npos) {
            server.port = static_cast<unsigned>(std::stoul(out.substr(at + accept.size())));
        }
        return server;
    }

    // What "openssl x509 -fingerprint" shows after "Fingerprint=".
    std::string fingerprint(const std::string& certificate)
    {
        std::string output;
        EXPECT_EQ(0, kx_utils_common::run_program(
                         {kOpenssl, "x509", "-in", certificate, "-noout", "-fingerprint", "-sha1"}, output));
        const std::size_t at = output.find("Fingerprint=");
        return at == std::string::npos ? "" : output.substr(at + 12, output.find('\n', at) - at - 12);
    }

    kx_test::TempDir dir_;
};

TEST_F(ServerThumbprintTest, TrustedOnlyForTheHostItNames)
{
    make_ca("ca");
    make_ca("other-ca");
    const Server by_name = serve("by-name", "DNS:localhost");
    const Server by_address = serve("by-address", "IP:127.0.0.1");
    const struct {
        const char* name;
        const Server& server;
        std::string host;
        std::string ca;
        bool ok;
    } cases[] = {
        {"no CA file: taken as presented", by_address, "127.0.0.1", "", true},
        {"no CA file, whatever it names", by_name, "127.0.0.1", "", true},
        {"host name it names", by_name, "localhost", file("ca.pem"), true},
        {"address it names", by_address, "127.0.0.1", file("ca.pem"), true},
        {"address it does not name", by_name, "127.0.0.1", file("ca.pem"), false},
        {"host name it does not name", by_address, "localhost", file("ca.pem"), false},
        {"another CA", by_name, "localhost", file("other-ca.pem"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(0u, c.server.port);
        std::string thumbprint = "unchanged";
        std::string error;
        EXPECT_EQ(c.ok, get_server_thumbprint(c.host, c.server.port, c.ca, 5, thumbprint, error)) << error;
        if (c.ok) {
            EXPECT_EQ(fingerprint(c.server.certificate), thumbprint);
            EXPECT_EQ(59u, thumbprint.size());
        } else {
            EXPECT_EQ("unchanged", thumbprint);
            EXPECT_THAT(error, HasSubstr("the certificate of the server is not trusted"));
        }
    }
}

TEST_F(ServerThumbprintTest, HandshakeThatNeverEndsIsGivenUpOnInTime)
{
    // A listening socket that nobody serves: the connection is made, the
    // handshake gets no answer. And a server that announces a TLS record
    // of 16 KiB and sends it a byte every 200 ms: every wait for the next
    // byte is short, the whole would take an hour.
    const kx_test::SilentListener silent;
    const kx_test::TricklingListener trickling(std::string("\x16\x03\x03\x40\x00", 5), std::chrono::milliseconds(200));
    for (const unsigned port : {silent.port(), trickling.port()}) {
        SCOPED_TRACE(port == silent.port() ? "silent" : "trickling");
        const auto start = std::chrono::steady_clock::now();
        std::string thumbprint;
        std::string error;
        EXPECT_FALSE(get_server_thumbprint("127.0.0.1", port, "", 1, thumbprint, error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ("the TLS handshake did not end within 1 seconds", error);
    }
}

} // namespace
