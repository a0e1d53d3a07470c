// The log file destination: size limit, rotated copies and their retention,
// and several writers on one file.
#include "log_test_support.h"

#include "kx_log_rotation.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using kx_log_test::LogTest;
using kx_log_test::without_stamps;
using kx_test::read_file;
using kx_test::write_file;

namespace {

// Names of every entry in the directory, whatever its type, without descending into
// subdirectories.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// File names of the log's rotated copies, as get_files_by_mask finds them with the destination's
// own pattern; the times paired with them are dropped.
std::set<std::string> rotated_copies(const std::string& dir, const std::string& log_name)
{
    std::set<std::string> copies;
    for (const auto& [time, path] :
         KxDestination::FileLogger::get_files_by_mask(dir, KxDestination::rotated_files_pattern(log_name))) {
        copies.insert(path.filename().string());
    }
    return copies;
}

// The modification time is set after writing, because writing would set it to now, and rotation
// judges age by it.
void write_file_at(const std::string& path, const std::string& content, std::time_t mtime)
{
    write_file(path, content);
    fs::last_write_time(path, mtime);
}

} // namespace

TEST(LogRotationNames, SuffixHasNoLeadingZeros)
{
    using boost::posix_time::time_from_string;
    // The suffix is a dot, then year, month and day, then H, then hours, minutes and seconds, each
    // without leading zeros: 09:03:07 on 2024-05-01 gives .2024-5-1H9-3-7.
    const std::pair<const char*, const char*> rows[] = {
        {"2024-05-01 09:03:07", ".2024-5-1H9-3-7"},
        {"2024-12-31 23:59:59", ".2024-12-31H23-59-59"},
        {"2025-01-10 00:00:00", ".2025-1-10H0-0-0"},
    };
    for (const auto& [time, suffix] : rows) {
        EXPECT_EQ(KxDestination::rotation_suffix(time_from_string(time)), suffix) << time;
    }
}

// Only regular files whose whole name is the log file's name and a suffix
// are rotated copies; characters of the name match only themselves.
TEST(LogRotationNames, FindsExactlyTheCopiesOfOneLogFile)
{
    kx_test::TempDir dir;
    // Parentheses, plus and dot are regular-expression characters, so the pattern must escape the
    // name. A name with X in place of the dot, or one without the plus, must not match. Neither
    // may a .gz ending or a suffix missing its seconds.
    const std::string name = "kx_module(1)+.log";
    for (const char* file :
         {"kx_module(1)+.log.2024-5-1H9-3-7", "kx_module(1)+.log.2024-12-31H23-59-59",
          "kx_module(1)+.log.2024-5-1H9-3-7.gz", "kx_module(1)+Xlog.2024-5-1H9-3-7", "kx_module(1).log.2024-5-1H9-3-7",
          "kx_module(1)+.log.2024-5-1H9-3", "kx_module(1)+.log"}) {
        write_file(dir / file, "x");
    }
    // A directory with a copy's name is not counted, while the symbolic link to the log file,
    // which is a regular file, is counted.
    fs::create_directory(dir / "kx_module(1)+.log.2024-6-1H9-3-7");
    fs::create_symlink(dir / "kx_module(1)+.log", dir / "kx_module(1)+.log.2024-7-1H9-3-7");
    EXPECT_EQ(rotated_copies(dir.path(), name),
              (std::set<std::string>{"kx_module(1)+.log.2024-5-1H9-3-7", "kx_module(1)+.log.2024-12-31H23-59-59",
                                     "kx_module(1)+.log.2024-7-1H9-3-7"}));
    // A missing directory, or a path that is a file, gives an empty result rather than an error.
    EXPECT_TRUE(KxDestination::FileLogger::get_files_by_mask(dir / "missing", ".*").empty());
    EXPECT_TRUE(KxDestination::FileLogger::get_files_by_mask(dir / "kx_module(1)+.log", ".*").empty());
}

TEST_F(LogTest, RotatesOnlyAboveTheMaximumSize)
{
    // max_size_ is in bytes when set directly, while set_max_size below takes MB. A file of
    // exactly 64 bytes is kept, and one of 65 is rotated before the new line is written.
    KxDestination::FileLogger::max_size_ = 64;
    const std::string dir = root_ / "log";
    const std::string log = dir + "/size.log";
    for (std::size_t size : {std::size_t{64}, std::size_t{65}}) {
        SCOPED_TRACE(size);
        fs::remove_all(dir);
        fs::create_directory(dir);
        const std::string old(size, 'o');
        write_file(log, old);
        KxDestination::FileLogger logger(log);
        // write_log returns 0 on success; a failed rotation returns its errno instead.
        EXPECT_EQ(logger.write_log("new\n"), 0);
        const auto copies = rotated_copies(dir, "size.log");
        if (size <= 64) {
            EXPECT_TRUE(copies.empty());
            // Without rotation the new line follows the old bytes, so skipping them leaves only
            // the stamped new line.
            EXPECT_EQ(without_stamps(read_file(log).substr(size)), "new\n");
        } else {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(read_file(dir + "/" + *copies.begin()), old);
            EXPECT_EQ(without_stamps(read_file(log)), "new\n");
        }
    }

    // A maximum of 0 MB rotates a file that holds any byte, not an empty one.
    KxDestination::FileLogger::set_max_size(0);
    fs::remove_all(dir);
    fs::create_directory(dir);
    // An empty file has size 0, which is not above a maximum of 0, so no copy is made.
    write_file(log, "");
    KxDestination::FileLogger(log).write_log("x\n");
    EXPECT_TRUE(rotated_copies(dir, "size.log").empty());
}

// The newest copies are kept; other files of the directory are not touched.
TEST_F(LogTest, KeepsTheNewestCopies)
{
    // The 14-byte log content is above 8 bytes, so the first write rotates it.
    KxDestination::FileLogger::max_size_ = 8;
    const std::string dir = root_ / "log";
    const std::string log = dir + "/app.log";
    const std::vector<std::string> old_copies = {"app.log.2020-1-1H0-0-1", "app.log.2020-1-1H0-0-2",
                                                 "app.log.2020-1-1H0-0-3", "app.log.2020-1-1H0-0-4"};
    const std::vector<std::string> others = {"app.log.2020-1-1H0-0-5.gz", "appXlog.2020-1-1H0-0-6",
                                             "other.log.2020-1-1H0-0-7"};
    struct Row {
        std::uint64_t max_rotate;
        std::set<std::string> old_kept;
        bool new_kept;
    };
    // max_rotate counts the copies kept, the new one included: 0 removes even the new copy, 1
    // keeps only it, 2 adds the newest old copy, and 10 keeps all four old ones.
    const Row rows[] = {
        {0, {}, false},
        {1, {}, true},
        {2, {"app.log.2020-1-1H0-0-4"}, true},
        {10, {old_copies.begin(), old_copies.end()}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.max_rotate);
        fs::remove_all(dir);
        fs::create_directory(dir);
        // The names say nothing: the modification time decides the age.
        std::time_t mtime = 1000000000;
        // The old copies get modification times 60, 120, 180 and 240 seconds after the base, so
        // 0-0-4 is the newest. The other files get time 1, the oldest of all, and survive only
        // because they are not copies of app.log.
        for (const auto& name : old_copies) {
            write_file_at(dir + "/" + name, name, mtime += 60);
        }
        for (const auto& name : others) {
            write_file_at(dir + "/" + name, name, 1);
        }
        write_file(log, "full log file\n");

        KxDestination::FileLogger::max_rotate_ = row.max_rotate;
        EXPECT_EQ(KxDestination::FileLogger(log).write_log("line\n"), 0);

        std::set<std::string> expected = row.old_kept;
        expected.insert(others.begin(), others.end());
        expected.insert("app.log");
        std::set<std::string> present = names_in(dir);
        std::size_t new_copies = 0;
        for (auto it = present.begin(); it != present.end();) {
            // The copy made now is the entry starting with app.log. but not with app.log.2020-,
            // which every prepared copy has.
            const bool is_new = it->rfind("app.log.2020-", 0) != 0 && it->rfind("app.log.", 0) == 0;
            if (is_new) {
                ++new_copies;
                EXPECT_EQ(read_file(dir + "/" + *it), "full log file\n");
                it = present.erase(it);
            } else {
                ++it;
            }
        }
        EXPECT_EQ(present, expected);
        EXPECT_EQ(new_copies, row.new_kept ? 1u : 0u);
        // After rotation the log holds only the new line.
        EXPECT_EQ(without_stamps(read_file(log)), "line\n");
    }
}

// A copy made earlier in the same second is never replaced: the line goes
// into the oversized file and a later write rotates it.
TEST_F(LogTest, RotationNeverReplacesAnExistingCopy)
{
    KxDestination::FileLogger::max_size_ = 8;
    const std::string dir = root_ / "log";
    const std::string log = dir + "/same.log";
    // Copies are made for this second and the next two, so a rotation during the test finds its
    // name already taken.
    const auto now = boost::posix_time::second_clock::local_time();
    std::vector<std::string> taken;
    for (int s = 0; s < 3; ++s) {
        taken.push_back(log + KxDestination::rotation_suffix(now + boost::posix_time::seconds(s)));
        write_file(taken.back(), "earlier copy\n");
    }
    write_file(log, "full log file\n");
    EXPECT_EQ(KxDestination::FileLogger(log).write_log("line\n"), 0);
    for (const auto& copy : taken) {
        EXPECT_EQ(read_file(copy), "earlier copy\n");
    }
    // The first 14 characters are the old content; the line was appended to the oversized file.
    EXPECT_EQ(without_stamps(read_file(log).substr(14)), "line\n");
    // Still three copies: the rotation added none.
    EXPECT_EQ(rotated_copies(dir, "same.log").size(), 3u);
}

// When the file cannot be moved aside the line is lost for this file, the
// caller learns nothing, and the next line tries again.
TEST_F(LogTest, FailedRotationLosesOnlyTheLine)
{
    configured(KxLogLvl::InfoMask);
    KxDestination::FileLogger::max_size_ = 8;
    // The name is valid, but the name of its copy would be too long.
    const std::string log = root_ / "log/" + std::string(236, 'n') + ".log";
    write_file(log, "full log file\n");
    // Called directly, write_log returns the error of the failed move.
    EXPECT_EQ(KxDestination::FileLogger(log).write_log("direct\n"), ENAMETOOLONG);

    const std::string other = root_ / "log/other.log";
    // The message goes to two file destinations. The one that cannot rotate loses the line without
    // a word on standard error, and the other still gets it.
    KxLogStream::set_default_loggers(KxDestination::File(log), KxDestination::File(other));
    testing::internal::CaptureStderr();
    KxLogStream(KxLogLvl::Error) << "through the message" << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(log), "full log file\n");
    EXPECT_EQ(without_stamps(read_file(other)), "\033[1;31mError: through the message \033[0m\n");
}

// The entry point's three file destinations on one file, used from several
// threads while the file rotates: every line arrives once and whole.
TEST_F(LogTest, ConcurrentWritersOnOneFile)
{
    // With 2048-byte files and room for 1000 copies, the file rotates many times and no copy is
    // deleted, so every line stays somewhere in the directory.
    configured(KxLogLvl::InfoMask);
    KxDestination::FileLogger::max_size_ = 2048;
    KxDestination::FileLogger::max_rotate_ = 1000;
    const std::string dir = root_ / "log";
    const std::string log = dir + "/busy.log";
    // The default destination and the Error and Warning ones all name the same file. The levels
    // below cycle Error, Warning, Info, so each destination writes a third of the lines.
    KxLogStream::set_default_loggers(KxDestination::File(log));
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log));
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(log));

    constexpr int threads = 8;
    constexpr int lines = 300;
    const KxLogLvl::Level levels[] = {KxLogLvl::Error, KxLogLvl::Warning, KxLogLvl::Info};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &levels] {
            for (int n = 0; n < lines; ++n) {
                KxLogStream(levels[n % 3]) << "t" << t << "-" << n << std::endl;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    // A line is a bracketed stamp, an optional colour code 31 or 33, the level, and the thread and
    // line tag captured as group 3; Info lines carry no colour.
    static const std::regex line_form("\\[[0-9-]+ [0-9:]+\\] (\033\\[1;3[13]m)?(Error|Warning|Info): "
                                      "(t[0-9]+-[0-9]+)( \033\\[0m)?");
    std::multiset<std::string> seen;
    for (const auto& name : names_in(dir)) {
        std::istringstream content(read_file(dir + "/" + name));
        std::string line;
        while (std::getline(content, line)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, line_form)) << name << ": " << line;
            seen.insert(match[3]);
        }
    }
    // 8 threads times 300 lines give 2400 tags, and the set holds as many distinct ones, so each
    // line arrived exactly once and whole.
    EXPECT_EQ(seen.size(), std::size_t{threads * lines});
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// Several processes of the backup system write one log file. A process that
// finds the file moved aside by another one writes its line into the new
// file instead of losing it.
TEST_F(LogTest, ConcurrentProcessesOnOneFile)
{
    // 256-byte files with room for 1000 copies make the processes rotate often without losing
    // copies.
    KxDestination::FileLogger::max_size_ = 256;
    KxDestination::FileLogger::max_rotate_ = 1000;
    const std::string dir = root_ / "log";
    const std::string log = dir + "/shared.log";
    constexpr int processes = 4;
    // Long enough to cross a second boundary, where a rotation can happen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);

    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child writes through its own FileLogger until the shared deadline, then leaves with
        // _exit so that no test teardown runs in it.
        if (pid == 0) {
            KxDestination::FileLogger logger(log);
            int n = 0;
            while (std::chrono::steady_clock::now() < until) {
                logger.write_log("p" + std::to_string(p) + "-" + std::to_string(n++) + "\n");
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            // The number of lines written, for the parent to count.
            write_file(dir + "/count" + std::to_string(p), std::to_string(n));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // The count files are summed rather than read as log lines; every other file is the log or one
    // of its copies.
    std::size_t expected = 0;
    std::multiset<std::string> seen;
    for (const auto& name : names_in(dir)) {
        const std::string content = read_file(dir + "/" + name);
        if (name.rfind("count", 0) == 0) {
            expected += std::stoul(content);
            continue;
        }
        std::istringstream lines(without_stamps(content));
        std::string line;
        while (std::getline(lines, line)) {
            seen.insert(line);
        }
    }
    // At least one rotation happened, so the processes wrote across a file being moved aside.
    EXPECT_GT(rotated_copies(dir, "shared.log").size(), 0u);
    // Every written line is found once: none lost across rotations and none duplicated.
    EXPECT_EQ(seen.size(), expected);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}
