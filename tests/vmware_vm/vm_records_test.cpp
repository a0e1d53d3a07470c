// The module's record files: "persistent_info" and "vm.config" byte for
// byte, read back, and every way reading one can fail.
#include "vm_records.h"

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_quoting.h"
#include "kx_test_support.h"
#include "kx_utils_common.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A file whose closing fails, as a network file system may report a failed
// write only then; empty: every close does what the system does.
std::string failing_close_path;

} // namespace

// Closes the stream; for the file named above, reports an I/O error after
// closing it, as the system would.
extern "C" int fclose(FILE* stream)
{
    using Close = int (*)(FILE*);
    static const Close system_fclose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "fclose"));
    bool fail = false;
    if (!failing_close_path.empty() && stream != nullptr) {
        char path[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fileno(stream));
        const ssize_t length = readlink(link.c_str(), path, sizeof path);
        fail = length > 0 && std::string(path, static_cast<std::size_t>(length)) == failing_close_path;
    }
    const int result = system_fclose(stream);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return result;
}

namespace {

const std::string golden_dir = std::string(KX_SOURCE_DIR) + "/tests/vmware_vm/golden/";
// The layout of a whole machine description is fixed with its records.
const std::string vm_spec_golden = std::string(KX_SOURCE_DIR) + "/tests/vsphere_rest/golden/vm_spec_full.txt";

// Sparse as the framework judges a file to restore: fewer blocks than bytes.
int sparse_check(const std::string& path)
{
    bool sparse = false;
    std::string error;
    return kx_utils_common::is_sparse_file(path, sparse, error) && sparse ? 7 : 0;
}

// Log messages go to a file of the test's root.
class RecordFiles : public ::testing::Test {
protected:
    RecordFiles()
    {
        kx_test::write_file(root_ / "etc/kx_logger.config",
                            "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
        KxLogStream::set_default_loggers(KxDestination::File(log_path()));
    }
    ~RecordFiles() override { KxLogStream::default_loggers_.clear(); }

    std::string log_path() const { return root_ / "log/test.log"; }
    std::string log() const { return kx_test::read_quietly(log_path()); }

    kx_test::TempRoot root_;
    kx_test::TempDir dir_;
};

VmPersistentInfo placement()
{
    VmPersistentInfo info;
    info.resource_pool = "resgroup-30";
    info.vm_folder = "group-v101";
    info.datastore = "datastore-14";
    info.network = "network-15";
    return info;
}

// A placement whose network fills the file up to kMaxRecordFileSize.
VmPersistentInfo largest_placement()
{
    // The header, the class information, three empty strings, then the
    // network's length of seven digits and its blank.
    const std::size_t framing = std::string("22 serialization::archive 19 0 0 0  0  0  1048526 ").size();
    VmPersistentInfo info;
    info.network = std::string(kMaxRecordFileSize - framing, 'n');
    return info;
}

TEST_F(RecordFiles, PersistentInfoIsWrittenExactlyAndReadBack)
{
    struct Case {
        const char* name;
        VmPersistentInfo info;
        std::string stored;
    };
    const Case cases[] = {
        {"placement", placement(), kx_test::read_file(golden_dir + "persistent_info")},
        // No disk and no adapter: every empty string is "0" and a blank.
        {"empty", VmPersistentInfo(), "22 serialization::archive 19 0 0 0  0  0  0 "},
        // As large as a record file may be, its last string ending where
        // the file ends.
        {"largest", largest_placement(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / c.name;
        ASSERT_TRUE(save_struct_to_file(path, c.info));
        if (!c.stored.empty()) {
            EXPECT_EQ(kx_test::read_file(path), c.stored);
        } else {
            ASSERT_EQ(boost::filesystem::file_size(path), kMaxRecordFileSize);
        }

        VmPersistentInfo loaded;
        loaded.version = 7;
        ASSERT_EQ(load_struct_from_file(path, loaded, sparse_check), 0);
        EXPECT_EQ(loaded.resource_pool, c.info.resource_pool);
        EXPECT_EQ(loaded.vm_folder, c.info.vm_folder);
        EXPECT_EQ(loaded.datastore, c.info.datastore);
        EXPECT_EQ(loaded.network, c.info.network);
        EXPECT_EQ(loaded.version, 0u);
    }
}

TEST_F(RecordFiles, VmConfigIsReadAndWrittenAgainByteForByte)
{
    VMSpec spec;
    ASSERT_EQ(load_struct_from_file(vm_spec_golden, spec, sparse_check), 0);
    EXPECT_EQ(spec.id, "vm-42");
    ASSERT_EQ(spec.disks.size(), 2u);
    EXPECT_EQ(spec.disks[1].vmdk_file, "[хранилище] диск\nзапасной.vmdk");

    const std::string path = dir_ / "vm.config";
    ASSERT_TRUE(save_struct_to_file(path, spec));
    EXPECT_EQ(kx_test::read_file(path), kx_test::read_file(vm_spec_golden));
}

TEST_F(RecordFiles, SavingReplacesTheWholeFile)
{
    const std::string path = dir_ / "persistent_info";
    kx_test::write_file(path, std::string(4096, 'x'));
    ASSERT_TRUE(save_struct_to_file(path, placement()));
    EXPECT_EQ(kx_test::read_file(path), kx_test::read_file(golden_dir + "persistent_info"));
}

TEST_F(RecordFiles, SavingIntoAMissingDirectoryFailsWithTheReason)
{
    const std::string path = dir_ / "missing/persistent_info";
    EXPECT_FALSE(save_struct_to_file(path, placement()));
    EXPECT_NE(log().find("bool save_struct_to_file(const string&, const T&) [with T = VmPersistentInfo; "
                         "std::string = std::__cxx11::basic_string<char>]: unable to create file " +
                         path + "to safe 16VmPersistentInfo object, error: No such file or directory"),
              std::string::npos)
        << log();
    EXPECT_FALSE(save_struct_to_file(dir_ / "missing/vm.config", VMSpec()));
    EXPECT_NE(log().find("to safe 6VMSpec object"), std::string::npos) << log();
}

TEST_F(RecordFiles, AFileThatFailsToCloseIsNotSaved)
{
    const std::string path = dir_ / "persistent_info";
    failing_close_path = path;
    const bool saved = save_struct_to_file(path, placement());
    failing_close_path.clear();
    EXPECT_FALSE(saved);
    // Every other file closes as usual.
    EXPECT_TRUE(save_struct_to_file(dir_ / "vm.config", VMSpec()));
}

TEST_F(RecordFiles, ReadingFailuresHaveTheirResults)
{
    const std::string golden = kx_test::read_file(golden_dir + "persistent_info");
    const std::string sparse = dir_ / "sparse";
    kx_test::write_file(sparse, golden);
    ASSERT_EQ(::truncate(sparse.c_str(), 1 << 20), 0);

    struct Case {
        const char* name;
        std::string content; // not written when empty and `create` is false
        bool create;
        int result;
    };
    const Case cases[] = {
        {"missing", "", false, 12},
        {"empty", "", true, 20},
        {"truncated", golden.substr(0, golden.size() - 4), true, 20},
        {"no blank after the last length", "22 serialization::archive 19 0 0 0  0  0  0", true, 20},
        {"newer library", "22 serialization::archive 99 0 0 0  0  0  0 ", true, 20},
        {"not an archive", "resource_pool=resgroup-9\n", true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / c.name;
        if (c.create) {
            kx_test::write_file(path, c.content);
        }
        VmPersistentInfo info;
        EXPECT_EQ(load_struct_from_file(path, info, sparse_check), c.result);
    }
    EXPECT_NE(log().find("int KxModule_VmWare_VM::fill_config(const string&, T&) [with T = VmPersistentInfo; "
                         "std::string = std::__cxx11::basic_string<char>]: " +
                         (dir_ / "missing") + " doesn't exist"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("basic_string<char>]: std::exception:"), std::string::npos) << log();

    // A sparse file is refused before it is opened; the check decides.
    VMSpec spec;
    EXPECT_EQ(load_struct_from_file(sparse, spec, sparse_check), 12);
    EXPECT_NE(log().find("[with T = VMSpec; std::string = std::__cxx11::basic_string<char>]: sparse file "
                         "detected: '" +
                         sparse + "'"),
              std::string::npos)
        << log();
    VmPersistentInfo info;
    EXPECT_EQ(load_struct_from_file(sparse, info, [](const std::string&) { return 0; }), 0);
    EXPECT_EQ(info.network, "network-15");
}

// The peak resident memory of this process is measured from now on.
void reset_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The largest resident memory of this process since the last reset, in KiB.
long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

TEST_F(RecordFiles, DamagedRecordsAreRefusedBeforeTheyTakeMemory)
{
    // Both files come from backup storage: a few changed digits must not
    // make the reader size a string or a list to what they declare.
    const std::string placement = kx_test::read_file(golden_dir + "persistent_info");
    const std::string spec = kx_test::read_file(vm_spec_golden);
    // The list of CD-ROM drives: class information, count 1, item version,
    // then the drive.
    const std::string one_drive = " 0 0 1 0 0 0 4 3000 ";
    const std::size_t drives = spec.find(one_drive);
    ASSERT_NE(drives, std::string::npos);
    const std::string million_drives =
        spec.substr(0, drives) + " 0 0 1000000 0 0 0 4 3000 " + spec.substr(drives + one_drive.size());
    const std::size_t drives_counted = drives + std::string(" 0 0 1000000").size();
    // A file that ends inside the 51 bytes of a disk's file name.
    const std::size_t name = spec.find("51 [хранилище]") + 3;
    const std::size_t cut = spec.find("запасной");
    ASSERT_LT(name, cut);
    const std::string most_disks_referring_back =
        kx_test::largest_machine_record_of_disks_referring_back(kMaxRecordFileSize);
    ASSERT_LE(most_disks_referring_back.size(), kMaxRecordFileSize);
    ASSERT_GT(most_disks_referring_back.size(), kMaxRecordFileSize - 16);
    const std::string tracking = "object tracking declared; records are written without it";

    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string fault;
    };
    const Case cases[] = {
        {"huge string", kPersistentInfo, "22 serialization::archive 19 0 0 6000000000 a",
         "a string of 6000000000 bytes declared, bytes left: 1"},
        {"huge header", kPersistentInfo, "9000000000", "a string of 9000000000 bytes declared, bytes left: 0"},
        {"huge list", kVmConfig, million_drives,
         "a list of 1000000 elements declared, bytes left: " + std::to_string(million_drives.size() - drives_counted)},
        {"over the limit", kPersistentInfo, placement + std::string(kMaxRecordFileSize + 1 - placement.size(), ' '),
         "1048577 bytes, more than the 1048576 that a record file may hold"},
        {"cut inside a string", kVmConfig, spec.substr(0, cut),
         "a string of 51 bytes declared, bytes left: " + std::to_string(cut - name)},
        // Two bytes of text for each disk after the first, were they read:
        // 252 bytes for three disks, and a megabyte for half a million.
        {"disks referring back", kVmConfig, kx_test::machine_record_of_disks_referring_back(2), tracking},
        {"a megabyte of disks referring back", kVmConfig, most_disks_referring_back, tracking},
    };
    reset_peak_resident();
    const long before = peak_resident_kib();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = dir_ / c.name;
        ASSERT_TRUE(boost::filesystem::create_directory(dir));
        const std::string path = dir + "/" + c.file;
        kx_test::write_file(path, c.content);
        const bool machine = std::string(c.file) == kVmConfig;
        VMSpec spec_read;
        VmPersistentInfo placement_read;
        const int result = machine ? load_struct_from_file(path, spec_read, sparse_check)
                                   : load_struct_from_file(path, placement_read, sparse_check);
        EXPECT_EQ(result, 20);
        EXPECT_NE(log().find("[with T = " + std::string(machine ? "VMSpec" : "VmPersistentInfo") +
                             "; std::string = std::__cxx11::basic_string<char>]: std::exception:damaged record " +
                             path + ": " + c.fault),
                  std::string::npos)
            << log();
    }
    // Reading them all took less than the list of drives alone would.
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

TEST_F(RecordFiles, AListGrowsOnlyWithTheElementsItHolds)
{
    // A count of CD-ROM drives that the file could hold, followed by
    // blanks up to the limit: the list is not sized to the count before
    // its elements are read.
    const std::string spec = kx_test::read_file(vm_spec_golden);
    const std::size_t drives = spec.find(" 0 0 1 0 0 0 4 3000 ");
    ASSERT_NE(drives, std::string::npos);
    std::string content = spec.substr(0, drives) + " 0 0 900000 0";
    content.resize(kMaxRecordFileSize, ' ');
    const std::string path = dir_ / "vm.config";
    kx_test::write_file(path, content);

    reset_peak_resident();
    const long before = peak_resident_kib();
    VMSpec read;
    EXPECT_EQ(load_struct_from_file(path, read, sparse_check), 20);
    EXPECT_NE(log().find("basic_string<char>]: std::exception:input stream error"), std::string::npos) << log();
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

TEST_F(RecordFiles, APathWithALineBreakStaysOnItsLogLine)
{
    // The operation directory comes from the client: every failure names
    // the path, the text of a file-system exception included, with its
    // line break shown escaped, so what follows it starts no line.
    const std::string forged = "MODULE PID:1";
    const std::string dir = dir_ / ("op\n" + forged);
    const std::string shown = korvax::escaped_for_log(dir);
    ASSERT_TRUE(boost::filesystem::create_directory(dir));
    kx_test::write_file(dir + "/sparse", "");
    ASSERT_EQ(::truncate((dir + "/sparse").c_str(), 1 << 20), 0);
    kx_test::write_file(dir + "/damaged", "9000000000");
    // A name longer than a file system allows: asking for it throws.
    const std::string too_long = std::string(300, 'x');
    const struct {
        std::string name;
        int result;
        std::string text;
    } cases[] = {
        {"none", 12, ": " + shown + "/none doesn't exist"},
        {"sparse", 12, ": sparse file detected: '" + shown + "/sparse'"},
        {"damaged", 20, ": std::exception:damaged record " + shown + "/damaged: a string of 9000000000 bytes declared"},
        {too_long, 19,
         ": filesystem exception: boost::filesystem::status: File name too long [system:36]: \"" + shown + "/" +
             too_long + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 10));
        VmPersistentInfo info;
        EXPECT_EQ(load_struct_from_file(dir + "/" + c.name, info, sparse_check), c.result);
        EXPECT_NE(log().find(c.text), std::string::npos) << log();
    }
    EXPECT_FALSE(save_struct_to_file(dir + "/none/vm.config", VMSpec()));
    EXPECT_NE(log().find(": unable to create file " + shown + "/none/vm.configto safe"), std::string::npos) << log();

    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind(forged, 0), std::string::npos) << line;
    }
}

TEST(RecordShortForm, NameInApostrophesThenIdentifierInParentheses)
{
    VMSpec vm;
    vm.id = "vm-101";
    vm.name = "web 01";
    DatastoreInfo ds;
    ds.datastore = "datastore-14";
    ds.name = "datastore1";
    HostSummary host;
    host.host = "host-12";
    EXPECT_EQ(str(vm), "'web 01'(vm-101)");
    EXPECT_EQ(str(ds), "'datastore1'(datastore-14)");
    EXPECT_EQ(str(host), "''(host-12)");
}

} // namespace
