// The framework's services in process: work-file paths, the restore
// directory, the snapshot file, the list file of the archiving program, its
// runner, archive names and requests of client-defined storages, and the
// check of extracted files.
#include "kx_run.h"
#include "kx_test_module.h"
#include "kx_test_support.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using ::testing::HasSubstr;

namespace {

namespace fs = boost::filesystem;

// A module with default options except the operation directory and the archive name; tests set any
// other option through mutable_options() before calling the method they exercise.
std::unique_ptr<KxTestModule> module_in(const std::string& directory, const std::string& name = "")
{
    auto module = std::make_unique<KxTestModule>(KxModuleOptions{});
    module->mutable_options().tmp_operation_directory = directory;
    module->mutable_options().archive_name = name;
    return module;
}

// Members of a gzip-compressed tar file.
std::vector<std::string> tar_members(const std::string& file)
{
    kx_test::TempDir dir;
    const std::string list = dir / "list";
    // The file name goes inside single quotes so a name with blanks reaches tar whole; sort makes
    // the list independent of the order in which tar stored the members.
    const std::string command = "/bin/tar tzf '" + file + "' | sort > '" + list + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> members;
    std::istringstream in(kx_test::read_file(list));
    for (std::string line; std::getline(in, line);) {
        members.push_back(line);
    }
    return members;
}

// A snapshot file that tries to leave its directory and to keep owners and
// set-user-id modes: an absolute member, a "../" member, a symbolic link to
// `outside` followed by a file written through it, set-user-id and
// set-group-id files and a directory, all owned by another user.
void write_hostile_snapshot(const std::string& file, const std::string& outside)
{
    // Every member is owned by uid and gid 4321, and the root "./" and "./dir" carry mode 06777,
    // so a careless unpacking would keep foreign owners and set-id bits.
    static const char* const kScript = R"(
import io, sys, tarfile
file, outside = sys.argv[1], sys.argv[2]
def add(tar, name, kind=tarfile.REGTYPE, mode=0o644, data=b"x", link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.uid, info.gid, info.linkname = kind, mode, 4321, 4321, link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
with tarfile.open(file, "w:gz") as tar:
    add(tar, "./", tarfile.DIRTYPE, 0o6777)
    add(tar, "./ref.meta", data=b"meta")
    add(tar, outside + "/absolute")
    add(tar, "../up")
    add(tar, "./link", tarfile.SYMTYPE, link=outside)
    add(tar, "./link/through")
    add(tar, "./setuid", mode=0o4755)
    add(tar, "./setgid", mode=0o2755)
    add(tar, "./dir", tarfile.DIRTYPE, 0o6777)
)";
    std::string output;
    // A failing script prints its traceback into output, which becomes the failure message.
    ASSERT_EQ(kx_utils_common::run_program({"python3", "-c", kScript, file, outside}, output), 0) << output;
}

// One member of a snapshot file made by write_snapshot: its name, its tar
// type ("0" file, "2" symbolic link, "5" directory, "6" pipe), its mode and
// what a link points to.
struct Member {
    std::string name;
    // Defaults describe a regular file of mode 0644 with no link target.
    std::string type = "0";
    unsigned mode = 0644;
    std::string link = "";
};

// A gzip-compressed tar file of `members` in their order; a file holds its
// own name.
void write_snapshot(const std::string& file, const std::vector<Member>& members)
{
    // zip(*[iter(args)] * 4) takes the arguments four at a time, as name, type, mode and link.
    static const char* const kScript = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for name, kind, mode, link in zip(*[iter(sys.argv[2:])] * 4):
        info = tarfile.TarInfo(name)
        info.type, info.mode, info.linkname = kind.encode(), int(mode), link
        data = name.encode() if kind == "0" else b""
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if data else None)
)";
    std::vector<std::string> argv{"python3", "-c", kScript, file};
    for (const Member& m : members) {
        // The mode goes out in decimal and Python's int() reads it back unchanged: 0644 is sent as
        // "420", which int() turns into 420, equal to 0o644.
        argv.insert(argv.end(), {m.name, m.type, std::to_string(m.mode), m.link});
    }
    std::string output;
    ASSERT_EQ(kx_utils_common::run_program(argv, output), 0) << output;
}

// Names in a directory, sorted.
std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Changes the working directory for as long as it lives.
class WorkingDirectory {
public:
    // previous_ is taken in the initialiser list, before the working directory changes, so the
    // destructor can go back to it.
    explicit WorkingDirectory(const std::string& directory) : previous_(fs::current_path())
    {
        fs::current_path(directory);
    }
    ~WorkingDirectory() { fs::current_path(previous_); }
    // Copying is deleted so that only one object restores the previous directory.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

// Standard output without the log lines (which start with a time stamp).
std::string without_log_lines(const std::string& text)
{
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 only checks whether the line starts with "["; those lines are
        // dropped and every other line is kept with its newline.
        if (line.rfind("[", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

TEST(ShieldStringTest, EscapesEachShellSpecialCharacter)
{
    // Each special character gets one backslash, a backslash included; letters, digits, "/", "-",
    // "_", tab, ",", "=" and "+" pass unchanged, and an empty string stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b'c.d", "a\\ b\\'c\\.d"},
        {"x:y%z", "x\\:y\\%z"},
        {"/opt/data-1_2", "/opt/data-1_2"},
        {"", ""},
        {"\\\"^*?[]{}><|;&$!()`~#@", "\\\\\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\@"},
        {"tab\there,=+", "tab\there,=+"},
    };
    for (const auto& [text, expected] : cases) {
        std::string shielded = text;
        shield_string_for_command(shielded);
        EXPECT_EQ(shielded, expected) << text;
    }
}

TEST(WorkFilesTest, PathsOfTheOperationDirectory)
{
    // The archive is the operation directory, "/" and the archive name; the snapshot, its
    // directory, the leveldb directory and the meta file are all derived from that path.
    auto module = module_in("/tmp/op", "vm-42");
    EXPECT_EQ(module->archive_filename(), "/tmp/op/vm-42");
    EXPECT_EQ(module->snapshot_filename(), "/tmp/op/vm-42.snap");
    EXPECT_EQ(module->snapshot_directory_path(), "/tmp/op/vm-42.snap_dir");
    EXPECT_EQ(module->leveldb_directory_path(), "/tmp/op/vm-42.snap_dir/leveldb");
    EXPECT_EQ(module->meta_filename(), "/tmp/op/vm-42.snap_dir/vm-42.meta");
    EXPECT_EQ(module->archive_sign_filename(), "/tmp/op/vm-42.signature");
    module->mutable_options().autonomous_mode = true;
    // Autonomous mode adds ".kxfd" to the archive name and to the signature name built from it.
    EXPECT_EQ(module->archive_filename(), "/tmp/op/vm-42.kxfd");
    EXPECT_EQ(module->archive_sign_filename(), "/tmp/op/vm-42.kxfd.signature");
    // Plain concatenation: a trailing "/" doubles.
    EXPECT_EQ(module_in("/tmp/op/", "n")->snapshot_filename(), "/tmp/op//n.snap");
}

TEST(WorkFilesTest, RestoreDirectory)
{
    kx_test::TempDir dir;
    struct Case {
        std::string record, archive, to_patch;
        bool autonomous;
        int result;
        std::string directory; // relative to dir; "" = unchanged and nothing created
    };
    // When record and archive both exist in autonomous mode, the archive name decides: the field
    // after "_full_", matched in any letter case, without the extension; with no "_full_" the stem
    // itself is used, and an empty field still gives ".rest". Every refused case (a missing or
    // escaping archive to patch, no name, a slash, "..", a tab or a newline) returns 1 and creates
    // nothing.
    const std::vector<Case> cases = {
        {"17", "", "", false, 0, "17.rest"},
        {"17", "/data/web_FULL_2024-01-01.kxfd", "", true, 0, "2024-01-01.rest"},
        {"", "/data/web.kxfd", "", true, 0, "web.rest"},
        {"", "/data/a_full_", "", true, 0, ".rest"},
        {"", "x_full_mid_Full_y.kxfd", "", true, 0, "mid.rest"},
        {"17", "", "base", false, 1, ""}, // archive to patch missing: not created
        {"17", "", "../up", false, 1, ""},
        {"", "", "", false, 1, ""}, // a directory needs a name
        {"a/b", "", "", false, 1, ""},
        {"..", "", "", false, 1, ""},
        {"a\tb", "", "", false, 1, ""},
        {"", "/data/x_full_a\nb.kxfd", "", true, 1, ""},
    };
    for (const Case& c : cases) {
        const std::string label = c.record + "|" + c.archive + "|" + c.to_patch;
        // The directory is emptied before each case so the is_empty check sees only what this case
        // created.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        auto module = module_in(dir.path(), c.archive);
        module->mutable_options().record_id = c.record;
        module->mutable_options().archive_to_patch = c.to_patch;
        module->mutable_options().autonomous_mode = c.autonomous;
        EXPECT_EQ(module->define_restore_directory(), c.result) << label;
        if (c.result == 0) {
            EXPECT_EQ(module->options().tmp_operation_directory, dir / c.directory) << label;
            EXPECT_TRUE(fs::is_directory(dir / c.directory)) << label;
        } else {
            EXPECT_TRUE(fs::is_empty(dir.path())) << label;
        }
    }
    // An existing directory of an archive to patch is used, not created;
    // each call extends the directory again.
    fs::create_directories(dir / "base.rest");
    auto module = module_in(dir.path());
    module->mutable_options().archive_to_patch = "base";
    EXPECT_EQ(module->define_restore_directory(), 0);
    EXPECT_EQ(module->options().tmp_operation_directory, dir / "base.rest");
    module = module_in(dir.path());
    module->mutable_options().record_id = "17";
    // define_restore_directory replaces tmp_operation_directory with the new directory, so a
    // second call nests "17.rest" inside the first.
    ASSERT_EQ(module->define_restore_directory(), 0);
    ASSERT_EQ(module->define_restore_directory(), 0);
    EXPECT_TRUE(fs::is_directory(dir / "17.rest/17.rest"));
}

TEST(WorkFilesTest, SnapshotFilePackedAndUnpacked)
{
    kx_test::TempDir dir;
    auto backup = module_in(dir / "op", "vm-42");
    fs::create_directories(backup->snapshot_directory_path());
    kx_test::write_file(backup->meta_filename(), "meta");
    kx_test::write_file(backup->snapshot_directory_path() + "/persistent info", "module");
    // The snapshot is a tar of the snapshot directory rooted at "./"; tar_members sorts the names,
    // so the blank in "persistent info" does not affect the expected order.
    ASSERT_EQ(backup->pack_snapshot_file(), 0);
    EXPECT_EQ(tar_members(backup->snapshot_filename()),
              (std::vector<std::string>{"./", "./persistent info", "./vm-42.meta"}));

    // Unpacked into the stem + ".snap_dir" of the new operation directory,
    // replacing what was there; the file is consumed.
    fs::create_directories(dir / "rest/vm-42.snap_dir");
    kx_test::write_file(dir / "rest/vm-42.snap_dir/stale.meta", "stale");
    auto restore = module_in(dir / "rest");
    // The target directory comes from the snapshot file's stem ("vm-42.snap" gives
    // "vm-42.snap_dir") under the restoring module's operation directory; older contents there are
    // removed first and the file is deleted after unpacking.
    ASSERT_EQ(restore->unpack_snapshot_file(backup->snapshot_filename()), 0);
    EXPECT_EQ(restore->reference_directory(), dir / "rest/vm-42.snap_dir");
    EXPECT_EQ(restore->options().reference_meta_file, dir / "rest/vm-42.snap_dir/vm-42.meta");
    EXPECT_EQ(kx_test::read_file(dir / "rest/vm-42.snap_dir/persistent info"), "module");
    EXPECT_FALSE(fs::exists(dir / "rest/vm-42.snap_dir/stale.meta"));
    EXPECT_FALSE(fs::exists(backup->snapshot_filename()));

    // In autonomous mode the file stays.
    ASSERT_EQ(backup->pack_snapshot_file(), 0);
    restore = module_in(dir / "rest");
    restore->mutable_options().autonomous_mode = true;
    ASSERT_EQ(restore->unpack_snapshot_file(backup->snapshot_filename()), 0);
    EXPECT_TRUE(fs::exists(backup->snapshot_filename()));
}

TEST(WorkFilesTest, SnapshotFilesThatAreRefused)
{
    kx_test::TempDir dir;
    fs::create_directories(dir / "empty");
    const std::string no_meta = dir / "no_meta.snap";
    ASSERT_EQ(std::system(("/bin/tar czf '" + no_meta + "' -C '" + dir.path() + "/empty' .").c_str()), 0);
    kx_test::write_file(dir / "broken.snap", "not gzip");
    kx_test::write_file(dir / "ref.tar", "");
    struct Case {
        std::string file;
        int result;
    };
    // A ".meta" name is stored as the reference meta file without being opened, so even a path
    // that does not exist returns 0; every other refusal returns 12 and leaves reference_meta_file
    // empty.
    const std::vector<Case> cases = {
        {dir / "in/ref.meta", 0}, // only recorded
        {dir / "ref.tar", 12},    {no_meta, 12}, {dir / "broken.snap", 12}, {dir / "missing.snap", 12},
    };
    for (const Case& c : cases) {
        auto module = module_in(dir / "op", "new");
        EXPECT_EQ(module->unpack_snapshot_file(c.file), c.result) << c.file;
        EXPECT_EQ(module->options().reference_meta_file, c.result == 0 ? c.file : "") << c.file;
    }
    // A snapshot directory of a failed unpacking stays; the next one replaces it.
    EXPECT_TRUE(fs::is_directory(dir / "op/broken.snap_dir"));

    // A reference named like the new archive would replace the new
    // snapshot directory: refused before anything is touched.
    auto module = module_in(dir / "op", "no_meta");
    // The clash is only checked for a backup: the reference's stem "no_meta" matches the archive
    // name, so unpacking would overwrite the snapshot directory that this backup is writing.
    module->mutable_options().operation = KxModuleOperations::Backup;
    fs::create_directories(module->leveldb_directory_path());
    // (The unpacking above consumed the file before it found no meta file.)
    EXPECT_FALSE(fs::exists(no_meta));
    const std::string same = dir / "op/no_meta.snap";
    ASSERT_EQ(std::system(("/bin/tar czf '" + same + "' -C '" + dir.path() + "/empty' .").c_str()), 0);
    // The refusal comes before any change: the file stays, the leveldb directory survives and no
    // reference directory is recorded.
    EXPECT_EQ(module->unpack_snapshot_file(same), 12);
    EXPECT_TRUE(fs::exists(same));
    EXPECT_TRUE(fs::is_directory(module->leveldb_directory_path()));
    EXPECT_TRUE(module->reference_directory().empty());
}

TEST(WorkFilesTest, HostileSnapshotStaysInsideItsDirectoryWithoutOwnersOrSetIdModes)
{
    kx_test::TempDir dir;
    const std::string outside = dir / "outside";
    fs::create_directories(outside);
    const std::string snapshot = dir / "hostile.snap";
    write_hostile_snapshot(snapshot, outside);

    auto module = module_in(dir / "op");
    // tar reports the members that it refused.
    EXPECT_EQ(module->unpack_snapshot_file(snapshot), 12);
    EXPECT_TRUE(fs::is_empty(outside));
    // Nothing is written next to the operation directory, neither "../up" nor anything through the
    // link.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"hostile.snap", "op", "outside"}));
    EXPECT_EQ(entries(dir / "op"), std::vector<std::string>{"hostile.snap_dir"});
    const std::string target = dir / "op/hostile.snap_dir";
    EXPECT_EQ(kx_test::read_file(target + "/ref.meta"), "meta");
    // The absolute member lands below the directory.
    EXPECT_TRUE(fs::exists(target + outside + "/absolute"));

    // Everything unpacked belongs to the user running the module, and no
    // set-user-id or set-group-id bit survives.
    std::vector<std::string> checked{target};
    for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
        checked.push_back(it->path().string());
    }
    // The walk must find at least six paths, so the checks below cannot pass on an almost empty
    // directory.
    EXPECT_GE(checked.size(), 6u);
    for (const std::string& path : checked) {
        struct stat st {};
        // lstat reports a link itself rather than what it points to.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
        EXPECT_EQ(st.st_gid, ::getegid()) << path;
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << path;
    }
}

// Each case returns 12 and prints its refusal on standard output, naming the member without its
// "./" prefix.
TEST(WorkFilesTest, SnapshotMembersThatLeadElsewhereAreRefused)
{
    // Each would have the module or the archiving program read another file
    // by the name of one of the snapshot's own.
    kx_test::TempDir dir;
    const std::string outside = dir / "outside";
    kx_test::write_file(outside, "the client's own file");
    const Member meta{"./ref.meta"};
    const struct {
        std::string name;
        std::vector<Member> members;
        std::string refused;
    } cases[] = {
        {"persistent_info", {meta, {"./persistent_info", "2", 0777, outside}}, "persistent_info"},
        {"meta file", {{"./ref.meta", "2", 0777, outside}}, "ref.meta"},
        {"relative link", {meta, {"./dir", "5", 0755}, {"./dir/info", "2", 0777, "../ref.meta"}}, "dir/info"},
        {"pipe", {meta, {"./persistent_info", "6", 0644}}, "persistent_info"},
    };
    for (const auto& c : cases) {
        const std::string snapshot = dir / "ref.snap";
        write_snapshot(snapshot, c.members);
        auto module = module_in(dir / "op");
        // The refusal goes to standard output, which the test captures to check its wording.
        testing::internal::CaptureStdout();
        EXPECT_EQ(module->unpack_snapshot_file(snapshot), 12) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(": the snapshot file \"" + snapshot +
                                   "\" holds a member that is not a regular file or directory: \"" + c.refused + "\""))
            << c.name;
        EXPECT_TRUE(module->options().reference_meta_file.empty()) << c.name;
        // Refused before the file is consumed, as when tar fails.
        EXPECT_TRUE(fs::exists(snapshot)) << c.name;
    }
    // None of the links was followed to overwrite the file outside.
    EXPECT_EQ(kx_test::read_file(outside), "the client's own file");
}

TEST(WorkFilesTest, SnapshotDirectoryKeepsItsOwnModeWhateverTheArchiveSays)
{
    kx_test::TempDir dir;
    // With umask 022 a newly created directory gets 0755, which is what each case expects whatever
    // mode the archive gives "./", including 0.
    const mode_t previous = ::umask(022);
    for (const unsigned mode : {0700u, 0777u, 0500u, 0u}) {
        const std::string snapshot = dir / "ref.snap";
        write_snapshot(snapshot, {{"./", "5", mode}, {"./ref.meta"}});
        auto module = module_in(dir / "op");
        ASSERT_EQ(module->unpack_snapshot_file(snapshot), 0) << std::oct << mode;
        struct stat st {};
        ASSERT_EQ(::stat(module->reference_directory().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << mode;
    }
    ::umask(previous);
}

TEST(WorkFilesTest, SnapshotFileNamesWithAColonAreLocalFiles)
{
    // "remote:op/vm.snap" is a host and a file to tar unless told otherwise.
    kx_test::TempDir dir;
    // Module paths here are relative, so they resolve inside the temporary directory; leaving the
    // scope restores the previous working directory.
    const WorkingDirectory in(dir.path());
    auto backup = module_in("remote:op", "vm");
    fs::create_directories(backup->snapshot_directory_path());
    kx_test::write_file(backup->meta_filename(), "meta");
    ASSERT_EQ(backup->pack_snapshot_file(), 0);
    EXPECT_EQ(tar_members(dir / "remote:op/vm.snap"), (std::vector<std::string>{"./", "./vm.meta"}));

    auto restore = module_in("remote:rest");
    // The relative name is passed to tar as a local file, and reference_meta_file keeps the
    // relative form.
    ASSERT_EQ(restore->unpack_snapshot_file("remote:op/vm.snap"), 0);
    EXPECT_EQ(kx_test::read_file(dir / "remote:rest/vm.snap_dir/vm.meta"), "meta");
    EXPECT_EQ(restore->options().reference_meta_file, "remote:rest/vm.snap_dir/vm.meta");
}

TEST(KxfdListFileTest, WrittenSortedAndAppended)
{
    kx_test::TempDir dir;
    auto module = module_in(dir.path());
    const std::string list = dir / "a.kxfd.list";
    // The first call creates the file with its header and the entries; the second, with append
    // set, adds to it; together they must equal the golden file.
    ASSERT_TRUE(module->add_to_kxfd_list_file(list, {{"/c/b", "b"}, {"/c/a", "a"}}, false));
    ASSERT_TRUE(module->add_to_kxfd_list_file(list, {{"/c/d e", "d e"}}, true));
    EXPECT_EQ(kx_test::read_file(list), kx_test::read_file(std::string(KX_TEST_GOLDEN_DIR) + "/kxfd_list.txt"));
    // Written anew without appending.
    ASSERT_TRUE(module->add_to_kxfd_list_file(list, {}, false));
    EXPECT_EQ(kx_test::read_file(list), "KXFD file list:\n");

    // A line break would add an entry: nothing is written.
    for (const auto& entry :
         std::vector<std::pair<std::string, std::string>>{{"/c/x\n   /etc/shadow", "x"}, {"/c/x", "x\r"}}) {
        fs::remove(list);
        EXPECT_FALSE(module->add_to_kxfd_list_file(list, {{"/c/a", "a"}, entry}, false));
        EXPECT_FALSE(fs::exists(list));
    }
    // A file whose directory does not exist cannot be written, and the call returns false.
    EXPECT_FALSE(module->add_to_kxfd_list_file(dir / "missing/x.list", {{"/c/a", "a"}}, false));
}

TEST(KxfdRunnerTest, OutputLinesAndExitStatuses)
{
    struct Case {
        std::string name;
        std::string script;
        bool ok;
        std::string out, output, result;
        bool defect;
    };
    // Lines starting with "KXFD PID: ", "Packed: ", "Unpacked: " or "Transferred: " are echoed to
    // standard output, others collect in output; result takes the text after the colon. A carriage
    // return ends a line, so "\r\n" leaves an empty line in output. Only a positive number, after
    // any blanks, counts as a process number. Status 1 fails, status 100 succeeds but sets the
    // defect flag, and any other status or a signal fails.
    const std::vector<Case> cases = {
        {"lines", "printf 'KXFD PID: 4711\\nPacked: 10 files\\nsome text\\nTransferred: 2 GB'", true,
         "KXFD PID: 4711\nPacked: 10 files\n", "some text\n", "10 files", false},
        {"carriage returns", "printf 'Unpacked: 1\\r\\nx\\r'", true, "Unpacked: 1\n", "\nx\n", "1", false},
        {"process numbers", "printf 'KXFD PID: abc\\nKXFD PID: -5\\nKXFD PID: 0\\nKXFD PID:  77 more\\n'", true,
         "KXFD PID:  77 more\n", "KXFD PID: abc\nKXFD PID: -5\nKXFD PID: 0\n", "", false},
        {"error flag", "echo Transferred: x; exit 1", false, "Transferred: x\n", "", "x", false},
        {"other status", "exit 2", false, "", "", "", false},
        {"defect", "exit 100", true, "", "", "", true},
        {"signal", "echo KXFD PID: $$; kill -9 $$", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        auto module = module_in("/tmp");
        KxfdCommand command;
        command.add("sh script", {"/bin/sh", "-c", c.script});
        std::string output;
        std::string result;
        testing::internal::CaptureStdout();
        const bool ok = module->run_kxfd_command(command, output, module->archiving_pid(), result);
        const std::string out = without_log_lines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(ok, c.ok) << c.name;
        // The killed shell prints its own process number, which is not known beforehand, so only
        // the start of the line is checked.
        if (c.name != "signal") {
            EXPECT_EQ(out, c.out) << c.name;
        } else {
            EXPECT_EQ(out.rfind("KXFD PID: ", 0), 0u) << out;
        }
        EXPECT_EQ(output, c.output) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(module->archiving_defect(), c.defect) << c.name;
        // Nothing is signalled once the run is over.
        EXPECT_EQ(module->archiving_pid().load(), 0) << c.name;
    }
    auto module = module_in("/tmp");
    KxfdCommand missing;
    missing.add("missing", {"/nonexistent/kxfd"});
    std::string output;
    std::string result;
    // A program that cannot be started makes the call return false.
    EXPECT_FALSE(module->run_kxfd_command(missing, output, module->archiving_pid(), result));
}

TEST(KxfdRunnerTest, CompressionNames)
{
    // clang-format off
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {1, "None"}, {2, "fast"}, {3, "optimal"}, {4, "best"},
        {0, "Wrong or deprecated compression type: 0"}, {7, "Wrong or deprecated compression type: 7"}};
    // clang-format on
    for (const auto& [level, name] : cases) {
        EXPECT_EQ(KxTestModule::compress_mode_str(level), name);
    }
}

TEST(ClientDefinedStorageTest, ArchiveNames)
{
    struct Case {
        std::string text;
        bool ok;
        int type, id;
        std::string name;
    };
    // The text is type, "@", id, "@", name; the name is everything after the second "@", so it may
    // hold "@" itself. "default#3" stands for type 3, local-directory is 1 and s3 is 2. A missing
    // or non-numeric id, a missing or empty name, or an unknown type is rejected.
    const std::vector<Case> cases = {
        {"local-directory@7@vm-42_full_1", true, 1, 7, "vm-42_full_1"},
        {"default#3@a@b", true, 3, 3, "a@b"},
        {"s3@12@x", true, 2, 12, "x"},
        {"s3", false, 0, 0, ""},
        {"local-directory@", false, 0, 0, ""},
        {"local-directory@x@name", false, 0, 0, ""},
        {"local-directory@7", false, 0, 0, ""},
        {"local-directory@7@", false, 0, 0, ""},
        {"ftp@1@x", false, 0, 0, ""},
    };
    auto module = module_in("/tmp");
    for (const Case& c : cases) {
        KxModuleUniversal::ClientDefinedArchiveInfo info;
        EXPECT_EQ(module->split_client_defined_archive_name(c.text, info), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(info.type, c.type) << c.text;
            EXPECT_EQ(info.id, c.id) << c.text;
            EXPECT_EQ(info.name, c.name) << c.text;
        }
    }
}

TEST(ClientDefinedStorageTest, StorageRecords)
{
    struct Case {
        std::string line;
        bool ok;
        int type, id;
        std::string param;
    };
    // The first known kind in "method" decides and other keys are skipped; s3 keeps its object as
    // compact JSON, local-directory keeps its path, and an empty method gives type 3 with an empty
    // parameter. A string id, a missing or non-object method, a top-level array or cut-off JSON is
    // rejected.
    const std::vector<Case> cases = {
        {R"({"id": 7, "method": {"local-directory": "/backups/a b"}})", true, 1, 7, "/backups/a b"},
        {R"({"id": 8, "method": {"other": 1, "s3": {"bucket": "b", "key": "k"}}})", true, 2, 8,
         R"({"bucket":"b","key":"k"})"},
        {R"({"id": 9, "method": {}})", true, 3, 9, ""},
        {R"({"id": 9, "method": {"ftp": "x"}})", false, 0, 0, ""},
        {R"({"id": "9", "method": {}})", false, 0, 0, ""},
        {R"({"id": 9})", false, 0, 0, ""},
        {R"({"id": 9, "method": []})", false, 0, 0, ""},
        {R"([1])", false, 0, 0, ""},
        {R"({"id": 9, "method": {"s3": {"secret": "pw")", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        KxModuleUniversal::ClientDefinedStorageInfo info;
        EXPECT_EQ(KxTestModule::split_client_defined_storage_record(c.line, info, 1), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(info.type, c.type) << c.line;
            EXPECT_EQ(info.id, c.id) << c.line;
            EXPECT_EQ(info.param, c.param) << c.line;
        }
    }
}

TEST(ClientDefinedStorageTest, DeletionRequests)
{
    using List = std::vector<std::pair<int, std::string>>;
    struct Case {
        std::string json;
        bool ok;
        List list;
    };
    // An empty object still yields the default entry (3, ""). Each value of a known type with text
    // after "@" gives its type and that text, in key order; any other value is skipped. A
    // top-level array or broken JSON returns false and leaves the list empty.
    const std::vector<Case> cases = {
        {"{}", true, {{3, ""}}},
        // Empty values, other kinds and values without an archive are passed over.
        {R"({"a": "local-directory@7@arch", "b": "s3@9@x", "c": "", "d": "ftp@1@y", "e": "local-directory",
             "f": "s3@"})",
         true,
         {{1, "7@arch"}, {2, "9@x"}}},
        {"[]", false, {}},
        {"{", false, {}},
    };
    auto module = module_in("/tmp");
    for (const Case& c : cases) {
        List list;
        EXPECT_EQ(module->parse_json_of_client_defined_storage(c.json, list), c.ok) << c.json;
        EXPECT_EQ(list, c.list) << c.json;
    }
}

TEST(RestoreCheckTest, SparseFilesAreIncomplete)
{
    kx_test::TempDir dir;
    auto module = module_in(dir.path());
    const std::string full = dir / "full.img";
    kx_test::write_file(full, std::string(8192, 'x'));
    EXPECT_EQ(module->check_file_to_restore_for_sparse(full), 0);
    // A file that cannot be examined is not held against the restore.
    EXPECT_EQ(module->check_file_to_restore_for_sparse(dir / "missing.img"), 0);

    const std::string sparse = dir / "sparse.img";
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    // ftruncate stretches the file to 10 MiB without allocating blocks, so only the first block or
    // so holds data and the file counts as sparse, which returns 7.
    ASSERT_EQ(ftruncate(fd, 10 * 1024 * 1024), 0);
    close(fd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(module->check_file_to_restore_for_sparse(sparse), 7);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Error: int KxModuleUniversal::check_file_to_restore_for_sparse(const string&) const: "
                               "file \"" +
                               sparse +
                               "\" is a sparse file, i.e. it doesn't contain all the data "
                               "required for restore. Probably it is not enough free space in a \"" +
                               dir.path() + "\" folder. Free space is: "));
    // The share of free space changes while the test runs: only its form.
    EXPECT_THAT(out, ::testing::ContainsRegex("Free space is: [0-9]+\\.[0-9]{6}% "));
}

} // namespace
