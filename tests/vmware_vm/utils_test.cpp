/*
 * Checks three helpers of the disk module: is_pow_of_2 at the ends of the 64-bit range,
 * test_transport_string on colon-separated transport lists, and check_file_type, which judges a
 * file by its contents through the file tool. The fixture can point that tool at a script and
 * restores the default afterwards.
 */
#include "kx_paths.h"
#include "kx_run.h"
#include "kx_test_support.h"
#include "vmware_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(VmwareUtils, PowerOfTwo)
{
    // The cases cover 0 (false), the top bit 1 << 63 (true) and the all-ones value (false), so
    // both ends of the uint64 range are covered.
    const struct {
        std::uint64_t n;
        bool expected;
    } cases[] = {
        {0, false},
        {1, true},
        {2, true},
        {64, true},
        {100, false},
        {65535, false},
        {65536, true},
        {2097152, true},
        {std::uint64_t(1) << 63, true},
        {~std::uint64_t(0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, is_pow_of_2(c.n)) << c.n;
    }
}

TEST(VmwareUtils, TransportString)
{
    // Accepted lists are lowercase known names joined by single colons, and repeats such as
    // "nbd:nbd" still pass. An empty item, a blank, a capital letter or an unknown name makes the
    // whole string fail.
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"nbdssl:nbd", true}, {"file:san:hotadd:nbd:nbdssl", true},
        {"nbd:nbd", true},    {"hotadd", true},
        {"", false},          {"nbd:", false},
        {":nbd", false},      {"nbd::san", false},
        {"NBD", false},       {"nbd :san", false},
        {"nbd san", false},   {"tcp", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, test_transport_string(c.text)) << "'" << c.text << "'";
    }
}

class FileTypeTest : public ::testing::Test {
protected:
    // The tool path is global, so resetting it to empty here keeps a script installed by one test
    // from serving the tests after it.
    ~FileTypeTest() override { korvax::paths::set_tool_path(korvax::paths::Tool::File, ""); }

    kx_test::TempDir dir_;
};

TEST_F(FileTypeTest, TypeOfTheContentNeverOfTheName)
{
    const std::string cert = dir_ / "cert.pem";
    std::string output;
    ASSERT_EQ(0, kx_utils_common::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_ / "key.pem", "-out",
                                               cert, "-subj", "/CN=test", "-days", "1"},
                                              output))
        << output;
    // A text file whose name holds the type text is still a text file.
    const std::string named = dir_ / "PEM certificate";
    kx_test::write_file(named, "not a certificate\n");

    bool is_type = false;
    std::string error;
    ASSERT_TRUE(check_file_type(cert, "PEM certificate", is_type, error));
    EXPECT_TRUE(is_type);
    ASSERT_TRUE(check_file_type(named, "PEM certificate", is_type, error));
    EXPECT_FALSE(is_type);
    // A missing file is not an error: the call succeeds with is_type false and the error left
    // empty.
    ASSERT_TRUE(check_file_type(dir_ / "missing", "PEM certificate", is_type, error));
    EXPECT_FALSE(is_type);
    EXPECT_EQ("", error);
}

TEST_F(FileTypeTest, FailingToolGivesItsOutput)
{
    const std::string tool = dir_ / "file";
    // The script prints one line and exits with 3, so check_file_type must fail and hand the
    // tool's output on as the error text.
    kx_test::write_file(tool, "#!/bin/sh\necho \"file: broken magic\"\nexit 3\n", 0755);
    korvax::paths::set_tool_path(korvax::paths::Tool::File, tool);
    bool is_type = true;
    std::string error;
    EXPECT_FALSE(check_file_type(dir_ / "x", "PEM certificate", is_type, error));
    EXPECT_EQ("file: broken magic\n", error);
}

} // namespace
