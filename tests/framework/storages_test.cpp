// The task's client-defined storage records as the module program loads
// them: the task secret, the encrypted records file, the choice of the
// storage and what it changes on the roads.
#include "framework_fixture.h"
#include "kx_kuznyechik.h"
#include "standins.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using kx_fw_test::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;
using Strings = std::vector<std::string>;

// The records file as the backup client writes it: the text enciphered
// with Kuznyechik in counter mode; the key is the task secret cut or padded
// with zero bytes to 32 bytes, the counter "Ko" followed by 14 zero bytes.
std::string encrypted_records(const std::string& secret, const std::string& text)
{
    std::string counter(16, '\0');
    counter[0] = 'K';
    counter[1] = 'o';
    return korvax::crypto::ctr_apply(korvax::crypto::key_from_text(secret),
                                     korvax::crypto::counter_from_text(counter, 16), text);
}

class StoragesTest : public FrameworkTest {
protected:
    StoragesTest() : dir_(work_ / "op") { fs::create_directories(dir_ + "/x"); }

    void write_task(const std::string& task, const std::optional<std::string>& secret_file,
                    const std::optional<std::string>& records) const
    {
        fs::create_directories(root_ / "var/tasks");
        fs::remove(root_ / ("var/tasks/task_secret_" + task));
        fs::remove(root_ / ("var/tasks/" + task + ".client_defined_storages"));
        if (secret_file) {
            kx_test::write_file(root_ / ("var/tasks/task_secret_" + task), *secret_file, 0600);
        }
        if (records) {
            const std::string secret = secret_file->substr(0, secret_file->find('\n'));
            kx_test::write_file(root_ / ("var/tasks/" + task + ".client_defined_storages"),
                                encrypted_records(secret, *records), 0600);
        }
    }

    Strings backup(const std::string& task) const
    {
        Strings args{"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"};
        if (!task.empty()) {
            args.insert(args.end(), {"-T", task});
        }
        return args;
    }

    std::string dir_;
};

TEST_F(StoragesTest, RecordsOfTheTask)
{
    const std::string long_secret(40, 's');
    const std::string load = "bool KxModuleUniversal::load_client_defined_storages(): ";
    const std::string record = "static bool KxModuleUniversal::split_client_defined_storage_record(const string&, "
                               "KxModuleUniversal::ClientDefinedStorageInfo&): ";
    const std::string not_supported = "Info: The module doesn't support client defined storage type: ";
    struct Case {
        std::string name;
        std::string task;
        std::optional<std::string> secret;
        std::optional<std::string> records;
        int status; // 2: init succeeded and the road went on
        Strings err;
        std::string out;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"no task", "", std::nullopt, std::nullopt, 2, {}, ""},
        {"no secret file", "t2", std::nullopt, std::nullopt, 14,
         {load + "task secret file doesn't exist: " + root_ / "var/tasks//task_secret_t2",
          "bool KxModuleUniversal::init(int, char**): Can't load cliend defined storages info"},
         ""},
        {"empty secret", "t1", std::string("\nsecond line\n"), std::nullopt, 2, {load + "task secret is empty"}, ""},
        {"no records", "t1", std::string("secret\n"), std::nullopt, 2, {}, ""},
        {"local directory", "t1", std::string("secret\n"), std::string(R"({"id": 7, "method": {"local-directory": "/b"}})" "\n"),
         14, {"bool KxModuleUniversal::init(int, char**): can't prepare the module to work with client defined storage"},
         not_supported + "1"},
        {"s3 with a long secret", "t1", long_secret + "\n", std::string("\n" R"({"id": 8, "method": {"s3": {}}})"), 14,
         {}, not_supported + "2"},
        {"default, text ends at its zero byte", "t1", std::string("secret"),
         std::string(R"({"id": 9, "method": {}})" "\n") + std::string(1, '\0') + "{garbage", 14, {},
         not_supported + "3"},
        {"malformed records named by number", "t1", std::string("secret\n"),
         std::string(R"({"id": 1, "method": {"s3": {"secret": "hunter2"})" "\n"
                     R"({"id": 2, "method": {"ftp": "hunter3"}})" "\n"),
         14, {": record 1", record + "can't parse client defined storage json string: record 2",
              load + "no usable storage record in " + root_ / "var/tasks/t1.client_defined_storages"},
         ""},
        {"task with a slash", "a/b", std::nullopt, std::nullopt, 14,
         {load + "the task ID \"a/b\" is not a plain name"}, ""},
        {"task going up", "..", std::nullopt, std::nullopt, 14, {load + "the task ID \"..\" is not a plain name"},
         ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        if (!c.task.empty() && c.task.find('/') == std::string::npos && c.task != "..") {
            write_task(c.task, c.secret, c.records);
        }
        fs::remove(log_file());
        const Outcome outcome = run(backup(c.task), "load_module_config=fail");
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        for (const std::string& text : c.err) {
            EXPECT_THAT(outcome.err, HasSubstr(text)) << c.name;
        }
        if (!c.out.empty()) {
            EXPECT_THAT(outcome.out, HasSubstr(c.out + "\n")) << c.name;
        }
        // Records may hold credentials; the log never shows them.
        const std::string everything = outcome.out + outcome.err + kx_test::read_file(log_file());
        EXPECT_THAT(everything, Not(HasSubstr("hunter"))) << c.name;
        EXPECT_THAT(everything, Not(HasSubstr("garbage"))) << c.name;
    }
}

TEST_F(StoragesTest, RecordsWithoutAUsableSecretStopTheTask)
{
    // The task names its storages, but they cannot be deciphered: the
    // archive must not go to the media server instead.
    const std::string load = "Error: bool KxModuleUniversal::load_client_defined_storages(): ";
    const std::string secret = root_ / "var/tasks//task_secret_t1";
    const std::string records = root_ / "var/tasks/t1.client_defined_storages";
    const std::string refused =
        load + "the storage records " + records + " cannot be deciphered without the task secret file " + secret;
    struct Case {
        std::string name;
        bool directory; // a directory in place of the secret file: it cannot be read
        bool with_records;
        int status; // 2: init succeeded and the road went on
    };
    const std::vector<Case> cases = {
        {"empty secret", false, true, 14},
        {"unreadable secret", true, true, 14},
        {"unreadable secret without records", true, false, 2},
    };
    for (const Case& c : cases) {
        write_task("t1", std::string("\nhunter-secret\n"),
                   c.with_records ? std::optional<std::string>(R"({"id": 5, "method": {}})") : std::nullopt);
        if (c.directory) {
            fs::remove(secret);
            fs::create_directories(secret);
        }
        const Outcome outcome = run(backup("t1"), "load_module_config=fail");
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        if (c.with_records) {
            EXPECT_THAT(outcome.err, HasSubstr(refused)) << c.name;
            EXPECT_THAT(outcome.err, HasSubstr("Can't load cliend defined storages info")) << c.name;
        } else {
            EXPECT_THAT(outcome.err, Not(HasSubstr(refused))) << c.name;
        }
        EXPECT_THAT(outcome.err, HasSubstr(load + "task secret is empty")) << c.name;
        EXPECT_THAT(outcome.out + outcome.err + kx_test::read_file(log_file()), Not(HasSubstr("hunter"))) << c.name;
        fs::remove_all(secret);
    }
}

TEST_F(StoragesTest, RecordsThatCannotBeReadOrUsedStopTheTask)
{
    // The task names storages, but none can be taken from its file: the
    // archive must not go to the media server instead.
    const std::string load = "Error: bool KxModuleUniversal::load_client_defined_storages(): ";
    const std::string records = root_ / "var/tasks/t1.client_defined_storages";
    const std::string good = R"({"id": 5, "method": {}})";
    struct Case {
        std::string name;
        std::string file; // the bytes of the records file
        bool unreadable;
        int status; // 2: init succeeded and the road went on
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unreadable", encrypted_records("secret", good), true, 14, load + "can't open: " + records},
        {"of another secret", encrypted_records("another secret", good), false, 14,
         load + "no usable storage record in " + records},
        {"blank lines only", encrypted_records("secret", "\n\n"), false, 14,
         load + "no usable storage record in " + records},
        // An empty file names no storage.
        {"empty", "", false, 2, ""},
    };
    for (const Case& c : cases) {
        write_task("t1", std::string("secret\n"), std::nullopt);
        kx_test::write_file(records, c.file, c.unreadable ? 0 : 0600);
        Strings args = argv(backup("t1"));
        if (c.unreadable && geteuid() == 0) {
            // Without these capabilities root too is refused a file of mode 0.
            args.insert(args.begin(), {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
        }
        kx_test::ChildProcess child(args[0], args, env("load_module_config=fail"), work_.path());
        const Outcome outcome = child.wait();
        EXPECT_EQ(outcome.status, c.status) << c.name << "\n" << outcome.err;
        if (c.status == 14) {
            EXPECT_THAT(outcome.err, HasSubstr(c.error)) << c.name;
            EXPECT_THAT(outcome.err, HasSubstr("Can't load cliend defined storages info")) << c.name;
        } else {
            EXPECT_THAT(outcome.err, Not(HasSubstr(load))) << c.name;
        }
        fs::remove(records);
    }
}

TEST_F(StoragesTest, TaskThatIsNotAPlainNameStopsReplicas)
{
    // Replicas load no storage records; the task still names a file.
    kx_test::write_file(dir_ + "/x.meta", "meta");
    const std::vector<std::pair<Strings, int>> cases = {
        {{"-A", "vm", "-d", dir_, "-n", "arch", "-m", "ms", "-T", "../t"}, 6},
        {{"-R", "9", "-d", dir_, "-m", "ms", "-T", "../t", "-M", dir_ + "/x.meta"}, 7},
    };
    for (const auto& [args, status] : cases) {
        const Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, status) << args[0];
        EXPECT_THAT(outcome.err, HasSubstr(": the task ID \"../t\" is not a plain name")) << args[0];
    }
}

TEST_F(StoragesTest, SupportedStoragesChangeTheRoads)
{
    kx_test::install_standins(root_.path());
    const std::string storage = work_ / "storage";
    fs::create_directories(storage);
    const std::string source = work_ / "source";
    kx_test::write_file(source + "/disk.img", "disk");
    const std::map<std::string, std::string> env{
        {"KX_TEST_STORAGE_TYPES", "1,3"}, {"KX_TEST_PROPERTIES", "autonomous"}, {"KX_TEST_SOURCE", source}};

    // The first local directory that exists takes the archive, in
    // autonomous mode; the client learns the storage from the result lines.
    write_task("t1", std::string("secret\n"),
               std::string(R"({"id": 6, "method": {"local-directory": ")" + work_ / "missing" +
                           R"("}})"
                           "\n"
                           R"({"id": 7, "method": {"local-directory": ")" +
                           storage +
                           R"("}})"
                           "\n"));
    Outcome outcome = run(backup("t1"), "", env);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Error: " + work_ / "missing" + " doen't exist"));
    EXPECT_THAT(outcome.out, HasSubstr("CLIENT DEFINED STORAGE:local-directory@7\n"
                                       "MAIN ARCHIVE FILENAME:" +
                                       storage +
                                       "/arch.kxfd\n"
                                       "MAIN SNAPSHOT FILENAME:" +
                                       storage +
                                       "/arch.snap\n"
                                       "MAIN ARCHIVE SIGN FILENAME:" +
                                       storage + "/arch.kxfd.signature\n"));
    EXPECT_TRUE(fs::exists(storage + "/arch.kxfd"));
    // The archive holds whole resources: readable by its owner only.
    EXPECT_EQ(fs::status(storage + "/arch.kxfd").permissions(), fs::owner_read | fs::owner_write);
    EXPECT_TRUE(fs::is_empty(dir_ + "/x"));

    // No local directory exists: no storage is good.
    write_task("t1", std::string("secret\n"),
               std::string(R"({"id": 6, "method": {"local-directory": ")" + work_ / "missing" + R"("}})"));
    outcome = run(backup("t1"), "", env);
    EXPECT_EQ(outcome.status, 14);
    EXPECT_THAT(outcome.err, HasSubstr("Error: There is no good client defined storage"));

    // The module's default storage keeps the archive itself: a restore
    // from it runs no archiving program.
    write_task("t1", std::string("secret\n"), std::string(R"({"id": 5, "method": {}})"));
    fs::remove(kx_test::kxfd_journal_file(root_.path()));
    outcome = run({"-r", "17", "-d", dir_, "-m", "ms", "-T", "t1", "--client-archive", "default@5@arch.kxfd"}, "", env);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("Info: Module default storage. Skipping kxfd run.\n"));
    EXPECT_TRUE(kx_test::journal_lines(kx_test::kxfd_journal_file(root_.path())).empty());
}

} // namespace
