/*
 * Tests for the shared helpers: checks of text, base64 and hex forms, quoting for messages and
 * logs, file sizes and free space, the log file setting, and terminal modes. Most checks of text
 * are tables that expect_table runs through one predicate, naming the quoted text of any row that
 * fails. File tests build their inputs in a temporary directory and, where a helper reports on
 * standard error, capture that stream to compare the exact line. Terminal tests fork a child whose
 * standard input and output are a pseudo-terminal, type keys from the master side, and read the
 * child's answer back through a pipe.
 */
#include "kx_log_levels.h"
#include "kx_quoting.h"
#include "kx_test_support.h"
#include "kx_unique_fd.h"
#include "kx_utils_common.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ku = kx_utils_common;

namespace {

// One row of a table: a text and whether the predicate under test should accept it.
struct TextCase {
    std::string text;
    bool expected;
};

// Check is any callable that takes a string and gives something comparable to bool, so free
// functions such as ku::is_uint can be passed as they are.
template <typename Check>
void expect_table(Check check, const std::vector<TextCase>& cases)
{
    for (const auto& c : cases) {
        // std::quoted makes empty texts, blanks and line breaks visible in the failure message.
        EXPECT_EQ(check(c.text), c.expected) << "text: " << std::quoted(c.text);
    }
}

} // namespace

// --- Checks of text -------------------------------------------------------

TEST(Validators, UnsignedNumbers)
{
    // clang-format off
    expect_table(ku::is_uint, {
        {"0", true}, {"42", true}, {"18446744073709551615", true},
        {"18446744073709551616", false}, {"007", false}, {"+5", false}, {"-1", false},
        {" 5", false}, {"5 ", false}, {"5x", false}, {"", false}, {"0x10", false},
    });
    // clang-format on

    unsigned int value = 7;
    // 4294967295 is the largest 32-bit unsigned value; one more must fail rather than wrap round.
    EXPECT_TRUE(ku::string_to_uint("4294967295", value));
    EXPECT_EQ(value, 4294967295u);
    // Reset so the two refusals below show that a refused text leaves the output as it was: it
    // still reads 7 after both.
    value = 7;
    EXPECT_FALSE(ku::string_to_uint("4294967296", value)); // does not fit: not cut down
    // A leading zero is refused here as it is by is_uint.
    EXPECT_FALSE(ku::string_to_uint("01", value));
    EXPECT_EQ(value, 7u);
}

// Text after a valid HH:MM:SS is accepted; hours run 00 to 23, minutes 00 to 59, and all three
// two-digit fields must be present.
TEST(Validators, TimesHostsAndMail)
{
    // clang-format off
    expect_table(ku::is_time, {
        {"00:00:00", true}, {"23:59:59", true}, {"12:30:45 trailing", true},
        {"24:00:00", false}, {"12:60:00", false}, {"12:30", false}, {"12", false}, {"12:30:", false},
        {"", false}, {"ab:cd:ef", false},
    });
    // Each label has 1 to 63 characters, no hyphen at either end and no underscore; empty labels
    // and a trailing dot fail. The last row joins 10000 "ab." labels and "c", 30001 characters,
    // and is still accepted, so no limit on the whole name applies.
    expect_table(ku::is_hostname, {
        {"vcenter", true}, {"vc-01.example.com", true}, {"a", true}, {std::string(63, 'a'), true},
        {std::string(64, 'a'), false}, {"-vc", false}, {"vc-", false}, {"vc..local", false},
        {"vc.local.", false}, {"vc_01", false}, {"", false}, {"vcenter\n", false},
        {[] { std::string many; for (int i = 0; i < 10000; ++i) { many += "ab."; } return many + "c"; }(), true},
    });
    // The last part must be short: "toolongtld", ten letters, is refused while "com" and "org"
    // pass; an empty local part or a doubled "@" fails.
    expect_table(ku::is_email, {
        {"admin@example.com", true}, {"a.b+c%d@mail.example.org", true},
        {"admin@example", false}, {"admin@@example.com", false}, {"@example.com", false},
        {"admin@example.toolongtld", false},
    });
    // clang-format on
}

// The scheme is optional here but a dotted host is required; a port, a blank or a line break makes
// the text fail. The 200000-character paths show a long text still gets an answer either way.
TEST(Validators, HttpsAddresses)
{
    // clang-format off
    expect_table(ku::is_https_url_strict, {
        {"https://vcenter.example.com", true}, {"vcenter.example.com", true},
        {"https://vcenter.example.com/sdk", true},
        {"https://vcenter", false}, {"https://vcenter.example.com:443", false}, {"https://vc.example.com/a b", false},
        {"https://vcenter.example.com\n", false},
        // A very long text is answered instead of ending the process.
        {"https://vcenter.example.com/" + std::string(200000, 'a'), true},
        {"https://vcenter.example.com/" + std::string(200000, 'a') + " ", false},
    });
    // This check needs the https scheme, allows no port and no path, not even "/", refuses a
    // leading zero in an IPv4 part, and takes IPv6 only in its full eight-group form, not
    // compressed with "::".
    expect_table(ku::is_https_ip_strict, {
        {"https://192.168.0.1", true}, {"https://0.0.0.0", true}, {"https://255.255.255.255", true},
        {"https://fe80:0:0:0:0:0:0:1", true},
        {"https://192.168.0.256", false}, {"https://192.168.0.1:443", false}, {"https://192.168.0.1/", false},
        {"192.168.0.1", false}, {"https://01.2.3.4", false}, {"https://fe80::1", false},
    });
    // The plain address check does accept compressed IPv6 such as "::" and "fe80::1".
    expect_table(ku::is_ip_address, {
        {"10.0.0.1", true}, {"::", true}, {"fe80::1", true},
        {"10.0.0.256", false}, {"vcenter", false}, {"", false},
    });
    // clang-format on
}

// The version is the first digit of the third group: 1 to 5 pass, 0 and 6 fail. Braces around the
// text are allowed, and a last group one digit short fails.
TEST(Validators, UuidVersions)
{
    expect_table(ku::is_valid_uuid, {
                                        {"4216a0c2-5a40-4f5b-8c5b-2b0e2d1f9a11", true},   // version 4
                                        {"{4216a0c2-5a40-1f5b-8c5b-2b0e2d1f9a11}", true}, // version 1, braces
                                        {"4216a0c2-5a40-5f5b-8c5b-2b0e2d1f9a11", true},
                                        {"4216a0c2-5a40-0f5b-8c5b-2b0e2d1f9a11", false}, // version 0
                                        {"4216a0c2-5a40-6f5b-8c5b-2b0e2d1f9a11", false}, // version 6
                                        {"4216a0c2-5a40-4f5b-8c5b-2b0e2d1f9a1", false},
                                        {"not-a-uuid", false},
                                        {"", false},
                                    });
}

// Non-ASCII letters and blanks are allowed; an empty name, "." and "..", any ".." inside, a slash,
// and control characters including DEL are refused.
TEST(Validators, PlainFileNames)
{
    // clang-format off
    expect_table(ku::is_plain_file_name, {
        {"vm-42_full_1", true}, {"2000", true}, {".hidden", true}, {"a b", true}, {"диск", true},
        {"", false}, {".", false}, {"..", false}, {"a..b", false}, {"a/b", false}, {"/", false},
        {"line\nbreak", false}, {"tab\t", false}, {std::string("del\x7f"), false},
    });
    // clang-format on
}

TEST(Validators, PasswordComplexity)
{
    // Text written into the message for every refused password; an accepted one leaves the message
    // as it was.
    const std::string requirements = "Password minimum length must be no shorter than 12 symbols and must contain "
                                     "at least 1 upper case letter, 1 special character, 1 digit";
    struct Case {
        std::string password;
        bool show_requirements;
        bool expected;
    };
    // Each refused row breaks one rule that the valid first row keeps; "Abcdefghij1!" has 12
    // characters, so dropping one letter fails on length alone.
    const std::vector<Case> cases{
        {"Abcdefghij1!", false, true},
        {"Abcdefghi1!", false, false},                                              // eleven characters
        {"abcdefghij1!", false, false},                                             // no upper case
        {"Abcdefghij12", false, false},                                             // no punctuation
        {"Abcdefghijk!", false, false},                                             // no digit
        {"Abcdefghij1!", true, false},                                              // only the requirements asked for
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, false}, // bytes above 127
    };
    // With show_requirements set, the call refuses even a valid password and only fills in the
    // message, as the sixth row expects.
    for (const auto& c : cases) {
        std::string message = "untouched";
        EXPECT_EQ(ku::check_password_complexity(c.password, message, c.show_requirements), c.expected) << c.password;
        EXPECT_EQ(message, c.expected ? "untouched" : requirements) << c.password;
    }
}

// --- Encoding -------------------------------------------------------------

TEST(Base64, Rfc4648Vectors)
{
    // Lengths 1 to 6 cover two, one and no "=" of padding; the last row checks that bytes 0x00 and
    // 0xff survive both ways.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"ab", "YWI="},
        {"user:pa:ss", "dXNlcjpwYTpzcw=="},
        {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(ku::base64_encode(plain), encoded);
        // Decoding stops at the padding: "Zg==" gives the single byte "f", with no NUL bytes after
        // it.
        EXPECT_EQ(ku::base64_decode(encoded), plain) << encoded; // no NUL bytes for "="
    }

    std::string every_byte;
    for (int i = 0; i < 256; ++i) {
        every_byte += static_cast<char>(i);
    }
    // Lengths 256 down to 252 leave remainders 1, 0, 2, 1, 0 when divided by three, so every
    // padding case round-trips with all byte values.
    for (std::size_t n = 0; n < 5; ++n) {
        const std::string data = every_byte.substr(n);
        EXPECT_EQ(ku::base64_decode(ku::base64_encode(data)), data) << n;
    }
}

TEST(Base64, DecodeRefusesMalformedText)
{
    // Unpadded text decodes to its whole bytes.
    EXPECT_EQ(ku::base64_decode("Zm8"), "fo");
    // Unpadded, two characters carry one whole byte and three carry two.
    EXPECT_EQ(ku::base64_decode("Zg"), "f");
    // Each is refused with an empty result: a line break or blank inside, a character outside the
    // alphabet, padding in the middle or followed by more text, too much padding, a lone leftover
    // character as in "Zm9vY", and bytes above 127.
    for (const std::string text :
         {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9v*", "Zg=a", "Zg==Zg==", "Z===", "Zm9vY", "Zm8==", "=", "Zm\xc3\xa9"}) {
        EXPECT_EQ(ku::base64_decode(text), "") << std::quoted(text);
    }
}

TEST(Digest, HexadecimalForms)
{
    // Bytes chosen to show that leading zeros are kept and that hex letters come out in lower
    // case.
    unsigned char data[] = {0x00, 0x0f, 0xab, 0xff, 0x10};
    // Two digits per byte with no separator; a length of zero gives an empty text.
    EXPECT_EQ(ku::digest_as_string(data, 5), "000fabff10");
    EXPECT_EQ(ku::digest_as_string(data, 0), "");

    testing::internal::CaptureStdout();
    // The length 32 prints four bytes, so it counts bits; each byte is followed by a space, and a
    // line end closes the output.
    ku::print_digest(data, 32); // four bytes
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f ab ff \n");
}

// --- Quoting for messages -------------------------------------------------

TEST(Quoting, EscapesOnlyQuoteAndBackslash)
{
    // Expected forms of one text: wrapped in double quotes and in single quotes, each escaping
    // only its own quote character and the backslash.
    struct Case {
        std::string text;
        std::string doubled;
        std::string single;
    };
    const std::vector<Case> cases{
        {"it's", "\"it's\"", "'it\\'s'"},
        {"a \"b\" c", "\"a \\\"b\\\" c\"", "'a \"b\" c'"},
        {"C:\\dir", "\"C:\\\\dir\"", "'C:\\\\dir'"},
        {"", "\"\"", "''"},
        // Not shell quoting: these pass unchanged.
        {"$(id) `id` x\ny", "\"$(id) `id` x\ny\"", "'$(id) `id` x\ny'"},
    };
    for (const auto& c : cases) {
        // Both the quote character and the escape character inside the text get the escape
        // character put before them.
        EXPECT_EQ(korvax::as_quoted(c.text, '"', '\\'), c.doubled);
        EXPECT_EQ(korvax::as_quoted_single(c.text), c.single);
        EXPECT_EQ(korvax_common::single_quoted(c.text), c.single);

        // A reader of the message gets the text back.
        std::string back;
        // Reading back with std::quoted, using the same quote and escape characters, undoes the
        // single-quoted form exactly, "it's" and the backslash included.
        std::istringstream(c.single) >> std::quoted(back, '\'', '\\');
        EXPECT_EQ(back, c.text);
    }
    // With "|" as the quote and "/" as the escape, the inner "|" becomes "/|" and the whole text
    // is wrapped in "|".
    EXPECT_EQ(korvax::make_quoted_std("a|b", '|', '/'), "|a/|b|");
}

TEST(Quoting, ValuesForLogLinesShowControlCharactersEscaped)
{
    // Only control bytes change: line end, carriage return and tab get their letter escapes, other
    // bytes below 0x20 and 0x7f become \x with two hex digits, while backslashes and bytes above
    // 127 are kept.
    const std::vector<std::pair<std::string, std::string>> cases{
        // Normal values keep their bytes, backslashes and UTF-8 included.
        {"web-01", "web-01"},
        {"", ""},
        {"C:\\temp\\a b", "C:\\temp\\a b"},
        {"\xd0\x92\xd0\x9c-1 \"q\" 'x' $(id)", "\xd0\x92\xd0\x9c-1 \"q\" 'x' $(id)"},
        // A line break can never start a line of its own.
        {"vm\nMAIN ARCHIVE FILENAME: x", "vm\\nMAIN ARCHIVE FILENAME: x"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[1;31mred\x7f\x01\x1f", "\\x1b[1;31mred\\x7f\\x01\\x1f"},
    };
    for (const auto& [value, shown] : cases) {
        EXPECT_EQ(korvax::escaped_for_log(value), shown) << value;
    }
}

// --- Files and space ------------------------------------------------------

TEST(FileUtils, SparseFiles)
{
    kx_test::TempDir dir;
    const std::string sparse_path = dir / "sparse";
    const int fd = ::open(sparse_path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // An empty file extended to 8 MiB without writing has no data blocks, so it counts as sparse;
    // the 64 KiB file below is fully written.
    ASSERT_EQ(::ftruncate(fd, 8 * 1024 * 1024), 0);
    ::close(fd);
    kx_test::write_file(dir / "dense", std::string(64 * 1024, 'x'));

    bool sparse = false;
    std::string error;
    ASSERT_TRUE(ku::is_sparse_file(sparse_path, sparse, error));
    EXPECT_TRUE(sparse);
    ASSERT_TRUE(ku::is_sparse_file(dir / "dense", sparse, error));
    EXPECT_FALSE(sparse);
    // A failure returns false and puts the system's error text for the failure into error.
    EXPECT_FALSE(ku::is_sparse_file(dir / "missing", sparse, error));
    EXPECT_EQ(error, std::strerror(ENOENT));
}

// The checked close reports a failure and leaves the owner empty (the
// descriptor is gone either way); the quiet close of an owner that ends
// leaves errno to the failure the caller is reporting.
TEST(FileUtils, UniqueFdClosesCheckedOrQuietly)
{
    kx_test::TempDir dir;
    ku::UniqueFd file(::open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.valid());
    // Closing an owner that is already empty succeeds and does nothing.
    EXPECT_TRUE(file.close()); // nothing left to close

    // A descriptor that is no longer open: closing it fails.
    const int unused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(unused, 0);
    ASSERT_EQ(::close(unused), 0);
    // stale owns a descriptor number that has already been closed.
    ku::UniqueFd stale(unused);
    errno = 0;
    EXPECT_FALSE(stale.close());
    // The failed close leaves errno from the close call for the caller to report, and the owner is
    // emptied anyway.
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.valid());

    {
        // This owner's destructor closes the same stale number, which fails; errno must still read
        // ENOSPC afterwards.
        ku::UniqueFd ending(unused);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
}

TEST(FileUtils, SizesOfFilesAndLinks)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "file", std::string(12345, 'x'));
    std::filesystem::create_symlink("file", dir / "link");
    // A named pipe: opening it for reading would normally wait for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(ku::get_file_size(dir / "file"), 12345u);
    // The link is followed, so the target's size is given, not the link's.
    EXPECT_EQ(ku::get_file_size(dir / "link"), 12345u); // followed

    testing::internal::CaptureStderr();
    // A pipe and a directory are not regular files: each gives 0 and one line on standard error.
    EXPECT_EQ(ku::get_file_size(dir / "fifo"), 0u); // returns at once, no writer needed
    EXPECT_EQ(ku::get_file_size(dir.path()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "get_file_size: wrong input file type" + (dir / "fifo") + "\n" +
                                                          "get_file_size: wrong input file type" + dir.path() + "\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(ku::get_file_size(dir / "missing"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_file_size: open input_file: " + (dir / "missing") + ": : No such file or directory\n");

    // A link's own size is the length of its target text: "file" has four characters.
    EXPECT_EQ(ku::get_symlink_size(dir / "link"), 4u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ku::get_symlink_size(dir / "file"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_symlink_size: wrong input file type" + (dir / "file") + " is not a link!\n");
}

TEST(FileUtils, FreeSpace)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "small", "12345");
    // A need of 0 bytes always fits and ~0ULL, the largest value, never does; the third form takes
    // the size of the named file as the need.
    EXPECT_TRUE(ku::check_free_space(dir.path(), 0ULL));
    EXPECT_FALSE(ku::check_free_space(dir.path(), ~0ULL));
    EXPECT_TRUE(ku::check_free_space(dir.path(), dir / "small"));

    testing::internal::CaptureStderr();
    // A missing directory fails at statfs and a missing file at open; each failure writes its own
    // line.
    EXPECT_FALSE(ku::check_free_space(dir / "missing", 0ULL));
    EXPECT_FALSE(ku::check_free_space(dir.path(), dir / "missing"));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Can't call statfs for: " + (dir / "missing") + ": No such file or directory"),
              std::string::npos);
    EXPECT_NE(errors.find("Can't open: " + (dir / "missing") + ": No such file or directory"), std::string::npos);
}

TEST(FileUtils, APathWithALineBreakStaysOnItsErrorLine)
{
    // Each failure names the path on standard error, its line break shown
    // escaped: no line of its own starts with what follows it.
    kx_test::TempDir dir;
    // Text that would look like a line of its own if the line break were written raw.
    const std::string forged = "MODULE PID:1";
    const std::string missing = dir / ("missing\n" + forged);
    // The path as the helpers should show it, with the line break escaped.
    const std::string shown = korvax::escaped_for_log(missing);
    const struct {
        const char* name;
        std::function<void()> call;
        std::string line;
    } cases[] = {
        {"size", [&] { ku::get_file_size(missing); }, "get_file_size: open input_file: " + shown + ": : "},
        {"space", [&] { ku::check_free_space(missing, 0ULL); }, "Can't call statfs for: " + shown + ": "},
        {"file", [&] { ku::check_free_space(dir.path(), missing); }, "Can't open: " + shown + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        c.call();
        const std::string errors = testing::internal::GetCapturedStderr();
        // The whole capture is one line: only its final line end is a real one.
        EXPECT_EQ(errors, c.line + "No such file or directory\n");
    }
}

TEST(FileUtils, SizeToHuman)
{
    struct Case {
        float size;
        unsigned precision;
        std::string expected;
    };
    // 1536 / 1024 = 1.5, shown with two decimals as "1.50 kB"; whole values such as 1024 and 10
    // MiB drop the decimals, and below 1024 the value stays in bytes. 1024 to the eighth power is
    // "1 YB"; the ninth power is past the last unit and gives "Unknown".
    const std::vector<Case> cases{
        {1536, 2, "1.50 kB"},
        {1024, 2, "1 kB"},
        {512, 0, "512 B"},
        {0, 1, "0 B"},
        {1023, 1, "1023 B"},
        {10.0f * 1024 * 1024, 2, "10 MB"},
        {1.25f * 1024 * 1024 * 1024, 2, "1.25 GB"},
        {1024.0f * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, 0, "1 YB"},
        {1024.0f * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, 0, "Unknown"},
        {std::numeric_limits<float>::infinity(), 0, "Unknown"}, // ends, too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ku::size_to_human(c.size, c.precision), c.expected) << c.size;
    }
}

TEST(SizeLiterals, KilobytesAndMegabytes)
{
    static_assert(1_KB == 1024);
    static_assert(1_MB == 1048576);
    // 4096 MiB is 2^32, one past the 32-bit range, so the literal must produce a wider type.
    static_assert(4096_MB == 4294967296ULL); // no 32-bit wrap
}

// --- System log file setting ---------------------------------------------

TEST(LogfileSetting, ReadFromTheCommonConfigurationFile)
{
    // Under this root the configuration file is read from etc/config.file and the default log path
    // is log/Korvax.log.
    kx_test::TempRoot root;
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    // The key must be exactly "logfile", first on its line after any blanks, and have a value;
    // blanks around the value and a trailing carriage return are dropped, inner runs of blanks
    // become one, and the last matching line wins.
    const std::vector<Case> cases{
        {"no setting", "# logfile /commented\nother value\n", root / "log/Korvax.log"},
        {"tabs and runs of blanks", "\t logfile \t /var/log/x.log  \r\n", "/var/log/x.log"},
        {"the last one wins", "logfile /a.log\nlogfile /b.log\n", "/b.log"},
        {"the key needs a value", "logfile\n", root / "log/Korvax.log"},
        {"the key is case sensitive", "LogFile /x.log\n", root / "log/Korvax.log"},
        {"inner blanks are reduced to one", "logfile /my  logs/k.log\n", "/my logs/k.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each row, so no row depends on another.
        kx_test::write_file(root / "etc/config.file", c.file);
        EXPECT_EQ(ku::get_logfile(), c.expected);
    }
}

TEST(LogfileSetting, MissingFileGivesTheDefaultAndTheProcessGoesOn)
{
    kx_test::TempRoot root;
    testing::internal::CaptureStderr();
    // Without the file the default path is returned, and a single line names the file that could
    // not be opened.
    EXPECT_EQ(ku::get_logfile(), root / "log/Korvax.log");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open config file: " + (root / "etc/config.file") + "\n");
}

// --- Terminal -------------------------------------------------------------

namespace {

// A child process whose standard input and output are the slave side of a
// pseudo-terminal; the test drives the master side.
class PtyChild {
public:
    template <typename Body>
    explicit PtyChild(Body body)
    {
        int slave = -1;
        // If either the terminal or the pipe cannot be made, pid_ stays -1 and started() reports
        // false.
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe(result_) != 0) {
            return;
        }
        // After the fork the parent closes its copies of the slave and of the pipe's write end, so
        // answer() sees end of file once the child exits.
        pid_ = ::fork();
        // In the child, standard input and output become the terminal, the body runs, and its
        // answer goes into the pipe; the exit status tells whether all of it was written.
        if (pid_ == 0) {
            ::close(master_);
            ::close(result_[0]);
            ::dup2(slave, STDIN_FILENO);
            ::dup2(slave, STDOUT_FILENO);
            const std::string answer = body();
            const ssize_t written = ::write(result_[1], answer.data(), answer.size());
            ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
        }
        ::close(slave);
        ::close(result_[1]);
    }

    // The wait blocks until the child has exited, so a test that gets this far leaves no child
    // behind.
    ~PtyChild()
    {
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(result_[0]);
    }

    bool started() const { return pid_ > 0; }

    // Waits until the terminal's local flags satisfy `ready`.
    template <typename Ready>
    bool wait_for_mode(Ready ready) const
    {
        // Polls every 10 ms, up to 500 times or about 5 s, because the child changes the mode on
        // its own schedule; keys typed before the change could be echoed or read in the wrong
        // mode.
        for (int i = 0; i < 500; ++i) {
            termios mode{};
            if (::tcgetattr(master_, &mode) == 0 && ready(mode.c_lflag)) {
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }

    void type(const std::string& keys) const
    {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Everything the child wrote to the terminal so far.
    std::string screen() const
    {
        std::string text;
        char buffer[256];
        pollfd p{master_, POLLIN, 0};
        // Reads until 200 ms pass with nothing new, so it returns what was written so far instead
        // of waiting for the child to end.
        while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    std::string answer() const
    {
        std::string text;
        char buffer[256];
        ssize_t n = 0;
        // Blocks until the child's end of the pipe closes when it exits, which works only because
        // the parent closed its own write end.
        while ((n = ::read(result_[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int master_ = -1;
    int result_[2] = {-1, -1};
    pid_t pid_ = -1;
};

} // namespace

TEST(Terminal, EchoOffAndOn)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios saved{};
    // echo_off keeps the mode it found in saved before clearing ECHO; echo_on puts that copy back.
    ku::echo_off(slave, &saved);
    termios now{};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag & ECHO, 0u);
    // The pseudo-terminal starts with echo on, so the saved copy must have it.
    EXPECT_NE(saved.c_lflag & ECHO, 0u);
    ku::echo_on(slave, &saved);
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_NE(now.c_lflag & ECHO, 0u);
    ::close(master);
    ::close(slave);
}

TEST(Terminal, SecretInputIsNotEchoedAndTheTerminalIsRestored)
{
    PtyChild child([] {
        std::string secret;
        ku::get_client_secret_input(secret);
        termios after{};
        ::tcgetattr(STDIN_FILENO, &after);
        return secret + ((after.c_lflag & ECHO) ? "|echo" : "|quiet");
    });
    ASSERT_TRUE(child.started());
    // Typing waits until echo is off; otherwise the terminal could echo the secret before the
    // helper starts reading.
    ASSERT_TRUE(child.wait_for_mode([](tcflag_t flags) { return (flags & ECHO) == 0; }));
    child.type("s3cret\n");
    // The child got the line without its line end and had echo back on when the call returned.
    EXPECT_EQ(child.answer(), "s3cret|echo");
    // Nothing the child wrote to the terminal, echo included, shows the secret.
    EXPECT_EQ(child.screen().find("s3cret"), std::string::npos);
}

TEST(Terminal, GetkeyReadsOneKeyWithoutALineEnd)
{
    PtyChild child([] {
        const int key = ku::getkey();
        termios after{};
        ::tcgetattr(STDIN_FILENO, &after);
        return std::string(1, static_cast<char>(key)) + ((after.c_lflag & ICANON) ? "|canonical" : "|raw");
    });
    ASSERT_TRUE(child.started());
    // The key is typed only once canonical mode is off, so a single key with no line end reaches
    // getkey.
    ASSERT_TRUE(child.wait_for_mode([](tcflag_t flags) { return (flags & ICANON) == 0; }));
    child.type("y");
    // getkey returned after one key and put canonical mode back before returning.
    EXPECT_EQ(child.answer(), "y|canonical");
    // The key was not echoed to the screen.
    EXPECT_EQ(child.screen().find('y'), std::string::npos);
}
