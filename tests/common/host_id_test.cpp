#include "kx_host_id.h"
#include "kx_kuznyechik.h"
#include "kx_paths.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks = kx_utils_common::server;
namespace kc = korvax::crypto;
namespace kp = korvax::paths;

namespace {

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
constexpr const char* kHostName = "kx-test-host";

// HMAC-SHA-256 under the default hash key of "kx-test-host" + kMachineId +
// "Linux", as /usr/bin/openssl dgst -sha256 -hmac computes it.
constexpr const char* kHostId = "5af5cbad98515ee896b737154939a9cca262b81952086ca61065a7908e63ba2c";

std::string encrypted(std::string text)
{
    ks::encrypt_string(text);
    return text;
}

std::string decrypted(std::string text)
{
    ks::decrypt_string(text);
    return text;
}

std::string to_hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A private root (no hash key file: the default key) and a machine
// identifier file of the test's own.
class HostIdTest : public ::testing::Test {
protected:
    HostIdTest() { set_machine_id(std::string(kMachineId) + "\n"); }
    ~HostIdTest() override { kp::set_system_path(kp::SystemPath::MachineId, ""); }

    void set_machine_id(const std::string& content)
    {
        kx_test::write_file(machine_id_path_, content);
        kp::set_system_path(kp::SystemPath::MachineId, machine_id_path_);
    }

    // Runs `body` in a child process with a UTS namespace of its own whose
    // host name is `name`; returns what `body` returned. Skips the test
    // where no namespace can be made.
    std::string on_host(const std::string& name, const std::function<std::string()>& body)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            std::string reply;
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
                reply = "S";
            } else {
                try {
                    reply = "R" + body();
                } catch (const std::exception& e) {
                    reply = std::string("E") + e.what();
                }
            }
            const ssize_t ignored = ::write(fds[1], reply.data(), reply.size());
            static_cast<void>(ignored);
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string reply;
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (reply == "S") {
            skipped_ = true;
            return {};
        }
        if (reply.empty() || reply[0] != 'R') {
            ADD_FAILURE() << "child failed: " << reply;
            return {};
        }
        return reply.substr(1);
    }

    kx_test::TempRoot root_;
    kx_test::TempDir dir_;
    const std::string machine_id_path_ = dir_ / "machine-id";
    bool skipped_ = false;
};

} // namespace

TEST_F(HostIdTest, IdentifierIsTheKeyedHashOfNameMachineIdAndSystemFirstByteFirst)
{
    EXPECT_EQ(on_host(kHostName, ks::hardware_id), kHostId);
    if (skipped_) {
        GTEST_SKIP() << "no UTS namespace here";
    }
    EXPECT_EQ(on_host(kHostName, [] { return kx_utils_common::get_nodename(); }), kHostName);
    // A machine identifier file that cannot be read counts as an empty one.
    kp::set_system_path(kp::SystemPath::MachineId, dir_ / "missing");
    EXPECT_EQ(on_host(kHostName, ks::hardware_id), "5b5fe71c71ab632c6093c7a6a812cc1850d207e44bfd3f7be073b156f98ad52b");
}

TEST_F(HostIdTest, CipherTextIsTheCounterModeOfTheNulPaddedText)
{
    const std::string cipher = on_host(kHostName, [] { return encrypted("secret"); });
    if (skipped_) {
        GTEST_SKIP() << "no UTS namespace here";
    }
    // The text that other programs of the backup system read back.
    EXPECT_EQ(cipher, "bf11361b5a0bcb33c20df4e5719dfceb");

    // The same from its parts: key = the first 32 characters of the host
    // identifier, the common initial counter, one block per 16 bytes.
    const kc::Kuznyechik block_cipher(kc::key_from_text(std::string(kHostId).substr(0, 32)));
    kc::Kuznyechik::Block counter = kc::initial_counter();
    const kc::Kuznyechik::Block stream0 = block_cipher.encrypt_block(counter);
    counter[15] = 1;
    const kc::Kuznyechik::Block stream1 = block_cipher.encrypt_block(counter);
    const std::string text = "sixteen bytes!!!";
    std::string expected(32, '\0');
    for (std::size_t i = 0; i < 16; ++i) {
        expected[i] = static_cast<char>(text[i] ^ stream0[i]);
        expected[16 + i] = static_cast<char>(stream1[i]);
    }
    EXPECT_EQ(on_host(kHostName, [&] { return encrypted(text); }), to_hex(expected));
}

TEST_F(HostIdTest, LengthsRoundTripAndNulCut)
{
    EXPECT_EQ(encrypted("").size(), 32U);
    EXPECT_EQ(encrypted(std::string(15, 'x')).size(), 32U);
    EXPECT_EQ(encrypted(std::string(16, 'x')).size(), 64U); // always at least one NUL
    EXPECT_EQ(encrypted("same text"), encrypted("same text"));

    for (const std::string& text :
         {std::string(), std::string("a"), std::string("user:pass word"), std::string(16, 'k'), std::string(40, 'z')}) {
        EXPECT_EQ(decrypted(encrypted(text)), text) << text;
    }
    const std::string upper = [] {
        std::string c = encrypted("MiXeD");
        for (char& ch : c) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        return c;
    }();
    EXPECT_EQ(decrypted(upper), "MiXeD");
    // A NUL inside the text ends it.
    EXPECT_EQ(decrypted(encrypted(std::string("before\0after", 12))), "before");
}

TEST_F(HostIdTest, AnotherHostCannotReadTheText)
{
    const std::string id = ks::hardware_id();
    const std::string cipher = encrypted("the text");
    set_machine_id("fedcba9876543210fedcba9876543210\n");
    EXPECT_NE(ks::hardware_id(), id);
    EXPECT_NE(decrypted(cipher), "the text");
    set_machine_id(std::string(kMachineId) + "\n");
    EXPECT_EQ(decrypted(cipher), "the text");

    const std::string other_host = on_host("another-host", [&] { return decrypted(cipher); });
    if (skipped_) {
        GTEST_SKIP() << "no UTS namespace here";
    }
    EXPECT_NE(other_host, "the text");
}

TEST_F(HostIdTest, MalformedCipherTextIsReadPairByPair)
{
    // A pair that is not hexadecimal is the cipher byte 0 (which deciphers to
    // the key stream's byte, not to a NUL); an odd last character is left
    // out.
    const std::string good = encrypted("text");
    std::string odd = good + "7";
    ks::decrypt_string(odd);
    EXPECT_EQ(odd, "text");

    std::string zero_pair = good;
    zero_pair.replace(0, 2, "zz");
    std::string expected_bytes = good;
    expected_bytes.replace(0, 2, "00");
    std::string expected = expected_bytes;
    ks::decrypt_string(expected);
    ks::decrypt_string(zero_pair);
    EXPECT_EQ(zero_pair, expected);

    std::string single = "0";
    ks::decrypt_string(single);
    EXPECT_EQ(single, "");
}
