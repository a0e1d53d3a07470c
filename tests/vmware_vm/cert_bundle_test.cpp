/*
 * Tests the certificate bundle code. read_zip_entries lists an archive's entries,
 * certificate_entries picks names directly under certs/lin/ and records refused ones with a
 * reason, and unpack_zip_entry writes one entry to a new file while drawing down a byte budget the
 * caller shares across entries. Each archive is built with make_zip from ZipItem descriptions. An
 * interposed close() can make closing one chosen path report EIO after really closing it, so the
 * handling of errors that only show up when a file is closed can be checked.
 */
#include "cert_bundle.h"
#include "kx_run.h"
#include "kx_test_support.h"
#include "zip_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A file whose closing fails, as a full or network file system may report a
// failed write only then; empty: every close does what the system does.
std::string failing_close_path;

} // namespace

// Closes the descriptor; for the file named above, reports an I/O error
// after closing it, as the system would.
extern "C" int close(int fd)
{
    using Close = int (*)(int);
    // Finds the next close in link order once, on the first call, so every descriptor can be
    // passed on to it.
    static const Close system_close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    bool fail = false;
    // Only while a path is armed is each descriptor resolved through /proc/self/fd. readlink adds
    // no terminating null, so the name is built from the returned length.
    if (!failing_close_path.empty()) {
        char path[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), path, sizeof path);
        fail = length > 0 && std::string(path, static_cast<std::size_t>(length)) == failing_close_path;
    }
    // The descriptor is always closed first, so a reported failure leaks nothing, as when the
    // system reports a write error only on close.
    const int result = system_close(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kx_vm_test::ZipItem;
using kx_vm_test::make_zip;

// Turns each refusal into "name (reason)" so a whole list can be compared with ElementsAre.
std::vector<std::string> refused_names(const std::vector<RefusedEntry>& refused)
{
    std::vector<std::string> names;
    for (const RefusedEntry& r : refused) {
        names.push_back(r.name + " (" + r.reason + ")");
    }
    return names;
}

class CertBundleTest : public ::testing::Test {
protected:
    // The entries of the archive bundle_ made anew of `items`.
    std::vector<ZipEntry> bundle_of(const std::vector<ZipItem>& items)
    {
        // Rewrites bundle_ on each call, so each call sees only its own items; a read failure is
        // reported with its error text.
        make_zip(bundle_, items);
        std::vector<ZipEntry> entries;
        std::string error;
        EXPECT_TRUE(read_zip_entries(bundle_, entries, error)) << error;
        return entries;
    }

    // Returns the chosen names in archive order; the refusal reasons are filled in only when
    // `refused` is given.
    std::vector<std::string> chosen(const std::vector<ZipItem>& items, std::vector<std::string>* refused = nullptr)
    {
        const std::vector<ZipEntry> entries = bundle_of(items);
        std::vector<RefusedEntry> refused_entries;
        const std::vector<std::string> names = certificate_entries(entries, refused_entries);
        if (refused != nullptr) {
            *refused = refused_names(refused_entries);
        }
        return names;
    }

    kx_test::TempDir dir_;
    const std::string bundle_ = dir_ / "bundle.zip";
};

TEST_F(CertBundleTest, PlainFilesUnderCertsLinAreChosen)
{
    std::vector<std::string> refused;
    // Only files directly in certs/lin/ are chosen. The directory entry, other folders and README
    // are left out without being refused.
    EXPECT_THAT(chosen({{"certs/lin/"},
                        {"certs/lin/ab12cd34.0"},
                        {"certs/lin/ab12cd34.r0"},
                        {"certs/mac/ab12cd34.0"},
                        {"certs/win/ab12cd34.0.crt"},
                        {"README"}},
                       &refused),
                ElementsAre("certs/lin/ab12cd34.0", "certs/lin/ab12cd34.r0"));
    EXPECT_THAT(refused, IsEmpty());
    // Names that mean something to a shell never reach one: they are kept.
    EXPECT_THAT(chosen({{"certs/lin/$(touch pwned);x.0"}}), ElementsAre("certs/lin/$(touch pwned);x.0"));
}

TEST_F(CertBundleTest, HostileEntriesAreRefusedOrLeftOut)
{
    std::vector<std::string> refused;
    // Names outside certs/lin/, such as ../evil.0 or an absolute path, are left out silently.
    // Names that start with certs/lin/ but fail a check are refused with a reason.
    const std::vector<std::string> names = chosen({{"../evil.0"},
                                                   {"/certs/lin/absolute.0"},
                                                   {"certs/lin/../../escape.0"},
                                                   {"certs/lin/sub/deeper.0"},
                                                   {"certs/lin/.."},
                                                   {"certs/lin/link.0", "/etc/passwd", 3, 0120777},
                                                   {"certs/lin/dir.0/", "", 3, 040755},
                                                   {"certs/lin/dosdir.0", "", 0, 0, 0x10},
                                                   {"certs/lin/fifo.0", "", 3, 010644},
                                                   {"certs/lin/star*.0"},
                                                   {"certs/lin/new\nline.0"},
                                                   {"certs/lin/twice.0"},
                                                   {"certs/lin/twice.0", "/etc/shadow", 3, 0120777},
                                                   {"certs/lin/good.0", "cert", 3, 0100644},
                                                   {"certs/lin/dos.0", "cert", 0, 0, 0x20}},
                                                  &refused);
    EXPECT_THAT(names, ElementsAre("certs/lin/good.0", "certs/lin/dos.0"));
    // Both twice.0 entries are refused: the first for the repeated name, even though it is a plain
    // file, and the second also for being a link.
    EXPECT_THAT(refused,
                ElementsAre("certs/lin/../../escape.0 (not directly in certs/lin/)",
                            "certs/lin/sub/deeper.0 (not directly in certs/lin/)", "certs/lin/.. (not a file name)",
                            "certs/lin/link.0 (not a regular file)", "certs/lin/dir.0/ (not directly in certs/lin/)",
                            "certs/lin/dosdir.0 (not a regular file)", "certs/lin/fifo.0 (not a regular file)",
                            "certs/lin/star*.0 (wildcard character in the name)",
                            "certs/lin/new\nline.0 (control character in the name)",
                            "certs/lin/twice.0 (the name occurs more than once)",
                            "certs/lin/twice.0 (not a regular file)"));
}

TEST_F(CertBundleTest, ArchiveWithoutCertsLinGivesNothing)
{
    std::vector<std::string> refused;
    // Lookalike folders such as certs/linux/ are neither chosen nor refused.
    EXPECT_THAT(chosen({{"certs/win/a.0.crt"}, {"certs/linux/a.0"}}, &refused), IsEmpty());
    EXPECT_THAT(refused, IsEmpty());
}

TEST_F(CertBundleTest, UnpackingWritesNoMoreThanTheLimitWhateverTheArchiveDeclares)
{
    const std::uint64_t limit = kMaxUnpackedCertificateBytes;
    const std::string too_large =
        "unpacked, the certificates of the bundle would be larger than " + std::to_string(limit) + " bytes";
    ZipItem big{"certs/lin/big.0", "z"};
    big.repeat = limit + 1;
    big.deflated = true;
    // lying is 50 MiB of deflated "z" that declares 100 bytes, so only counting the bytes really
    // inflated can stop it.
    ZipItem lying = big; // 50 MiB that declare 100 bytes
    lying.repeat = 50u << 20;
    lying.declared_size = 100;
    ZipItem short_one{"certs/lin/short.0", "abc"};
    // It declares 10 bytes but holds 3, so the check after inflating calls it damaged.
    short_one.declared_size = 10;
    ZipItem half{"certs/lin/half.0", "h"};
    // Each half alone fits the limit, but two of them exceed it by at least one byte; with one
    // budget for the archive, the second is refused.
    half.repeat = limit / 2 + 1;
    half.deflated = true;
    ZipItem other_half = half;
    other_half.name = "certs/lin/other.0";
    ZipItem packed{"certs/lin/b.0", "certificate "};
    packed.repeat = 1000;
    packed.deflated = true;
    const struct {
        const char* name;
        std::vector<ZipItem> zip;
        std::vector<std::string> errors; // per entry, "" when it is unpacked
    } cases[] = {
        {"stored and deflated", {{"certs/lin/a.0", "cert"}, packed}, {"", ""}},
        {"larger than the limit", {big}, {too_large}},
        {"larger than it declares", {lying}, {too_large}},
        {"smaller than it declares",
         {short_one},
         {"damaged data: the size or the checksum is not what the archive's directory says"}},
        {"the limit holds for the bundle", {half, other_half}, {"", too_large}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kx_test::TempDir out;
        const std::string zip = out / "bundle.zip";
        make_zip(zip, c.zip);
        std::vector<ZipEntry> entries;
        std::string error;
        ASSERT_TRUE(read_zip_entries(zip, entries, error)) << error;
        // One budget per archive, reduced by what each unpack writes. After the loop it must have
        // fallen by exactly the bytes found on disk, partial files of refused entries included,
        // and the total must not pass the limit.
        std::uint64_t budget = limit;
        std::uint64_t written = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string target = out / std::to_string(i);
            error.clear();
            EXPECT_EQ(c.errors[i].empty(), unpack_zip_entry(zip, entries[i], target, budget, error));
            EXPECT_EQ(c.errors[i], error);
            const std::uint64_t size = boost::filesystem::exists(target) ? boost::filesystem::file_size(target) : 0;
            if (c.errors[i].empty()) {
                // An unpacked entry holds its data repeated `repeat` times, starting with that
                // data.
                EXPECT_EQ(c.zip[i].data.size() * c.zip[i].repeat, size);
                EXPECT_EQ(0u, kx_test::read_file(target).find(c.zip[i].data));
            }
            written += size;
        }
        EXPECT_LE(written, limit);
        EXPECT_EQ(limit - written, budget);
    }
}

TEST_F(CertBundleTest, UnpackingMakesANewFileOnly)
{
    const std::vector<ZipEntry> entries = bundle_of({{"certs/lin/a.0", "cert"}});
    ASSERT_EQ(1u, entries.size());
    std::string error;
    kx_test::write_file(dir_ / "victim", "keep");
    // The target is either an existing file or a symbolic link to it. Both must be refused at
    // creation, and the victim keeps "keep".
    ASSERT_EQ(0, ::symlink((dir_ / "victim").c_str(), (dir_ / "link").c_str()));
    for (const char* name : {"victim", "link"}) {
        std::uint64_t budget = kMaxUnpackedCertificateBytes;
        EXPECT_FALSE(unpack_zip_entry(bundle_, entries[0], dir_ / name, budget, error)) << name;
        EXPECT_THAT(error, ::testing::StartsWith("cannot create the file: "));
    }
    EXPECT_EQ("keep", kx_test::read_file(dir_ / "victim"));
}

TEST_F(CertBundleTest, AFileThatFailsToCloseIsNotUnpacked)
{
    const std::vector<ZipEntry> entries = bundle_of({{"certs/lin/a.0", "cert"}});
    ASSERT_EQ(1u, entries.size());
    const std::string target = dir_ / "a.0";
    std::uint64_t budget = kMaxUnpackedCertificateBytes;
    std::string error;
    // Arms the failing close only around this unpack, so closes elsewhere behave as usual.
    failing_close_path = target;
    const bool unpacked = unpack_zip_entry(bundle_, entries[0], target, budget, error);
    failing_close_path.clear();
    EXPECT_FALSE(unpacked);
    // The text is strerror of EIO, so the unpacker checked what closing returned.
    EXPECT_EQ("cannot write the file: Input/output error", error);
}

TEST_F(CertBundleTest, FilesThatAreNoZipArchiveAreRefused)
{
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"html", "<html><body>maintenance</body></html>\n"},
        {"end record only with a wrong comment length", std::string("PK\x05\x06", 4) + std::string(16, '\0') + "\x05"},
        {"directory beyond the end", std::string("PK\x05\x06", 4) + std::string(4, '\0') + "\x01\0\x01\0" +
                                         "\x2e\0\0\0" + "\x10\0\0\0" + std::string(2, '\0')},
    };
    // Each case overwrites the same path; each must fail with an error text that is not empty.
    for (const auto& c : cases) {
        const std::string path = dir_ / "not.zip";
        kx_test::write_file(path, c.content);
        std::vector<ZipEntry> entries;
        std::string error;
        EXPECT_FALSE(read_zip_entries(path, entries, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

} // namespace
