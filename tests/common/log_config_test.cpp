// The logger configuration file: read at the first message, written anew
// with the defaults when it or one of its keys is missing.
#include "log_test_support.h"

#include "kx_paths.h"

#include <atomic>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kx_log_test::LogTest;
using kx_test::read_file;
using kx_test::write_file;

namespace {

// Compared byte for byte with what the logger writes when it falls back to its defaults: three
// comment lines and three keys in this order, with level Info, size 1 and rotation count 10. Any
// change to that text or order must be made here too.
const std::string default_file = "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
                                 "log_level Info\n"
                                 "#Maximum size of log file in Mb\n"
                                 "log_file_max_size 1\n"
                                 "#Number of stored log file rotations, log file itself is not included\n"
                                 "log_file_max_rotate 10\n";

std::string config_path()
{
    return korvax::paths::logger_config_file();
}

// The first message of the process, filtered out by every mask.
void first_message()
{
    KxLogStream(KxLogLvl::SqlReq) << "first" << std::endl;
}

} // namespace

TEST_F(LogTest, MissingFileIsWrittenWithDefaults)
{
    // Both values are first set away from the defaults, so the checks below show that the defaults
    // were loaded and not merely left in place.
    KxLogStream::global_log_level_ = KxLogLvl::Debug4Mask;
    KxDestination::FileLogger::max_rotate_ = 3;
    // The warning about the absent file goes to standard error, so capture starts before the first
    // message triggers the read.
    testing::internal::CaptureStderr();
    first_message();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: KxLogStream config file is absent: Can't open file '" + config_path() + "'\n");
    EXPECT_EQ(read_file(config_path()), default_file);
    EXPECT_EQ(KxLogStream::global_log_level_, KxLogLvl::InfoMask);
    EXPECT_EQ(KxDestination::FileLogger::max_size_, 1_MB);
    EXPECT_EQ(KxDestination::FileLogger::max_rotate_, 10u);
    // The flag is cleared once the file has been read, so later messages do not read it again; the
    // thread test sets it back to true to force a new read.
    EXPECT_FALSE(KxLogStream::read_config_);
}

// One missing key resets all three settings and replaces the whole file.
TEST_F(LogTest, MissingKeyRewritesTheFileWithDefaults)
{
    // The file has log_level and log_file_max_size but not log_file_max_rotate, so its Debug and 4
    // are discarded: the level returns to Info and the size to 1 MB.
    write_file(config_path(), "# mine\nlog_level Debug\nlog_file_max_size 4\n");
    testing::internal::CaptureStderr();
    first_message();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: KxLogStream config variable is absent: log_file_max_rotate\n");
    EXPECT_EQ(read_file(config_path()), default_file);
    EXPECT_EQ(KxLogStream::global_log_level_, KxLogLvl::InfoMask);
    EXPECT_EQ(KxDestination::FileLogger::max_size_, 1_MB);
}

TEST_F(LogTest, ConfiguredValues)
{
    // The size that a huge megabyte count saturates to instead of wrapping.
    constexpr auto all = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* level;
        const char* size;
        const char* rotate;
        std::uint32_t mask;
        std::uint64_t max_size;
        std::uint64_t max_rotate;
    };
    // Each row holds the level, size and rotation count as written, then the expected mask, size
    // in bytes and count. Masks grow one bit per level (Error 1, Warning 3, Info 7, Debug 15,
    // Debug1 31), and an unknown name falls back to Info's 7. Size and count take their leading
    // digits, so 5MB gives 5 MB. 2^44 MB times 2^20 bytes is 2^64, which would wrap to 0, so it
    // must give the maximum.
    const Row rows[] = {
        {"Debug1", "2", "3", 31, 2_MB, 3},
        {"Debug \t", "1", "0", 15, 1_MB, 0}, // trailing white space is dropped
        {"debug", "1", "1", 7, 1_MB, 1},     // names are case-sensitive
        {"ErrorMask", "1", "1", 7, 1_MB, 1}, // not a known name
        {"Error", "1", "1", 1, 1_MB, 1},
        {"WarningMask", "1", "1", 3, 1_MB, 1},
        {"FuncDetail", "1", "1", 3840, 1_MB, 1},
        {"Measure", "1", "1", 65536, 1_MB, 1},
        {"Info", "abc", "x", 7, 0, 0}, // no digits give 0
        {"Info", "5MB", "7 copies", 7, 5_MB, 7},
        {"Info", "17592186044416", "1", 7, all, 1}, // 2^44 MB does not wrap to 0
        {"Info", "99999999999999999999999", "1", 7, all, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.level) + "|" + row.size + "|" + row.rotate);
        reset();
        const std::string content = std::string("log_level ") + row.level + "\nlog_file_max_size " + row.size +
                                    "\nlog_file_max_rotate " + row.rotate + "\n";
        write_file(config_path(), content);
        testing::internal::CaptureStderr();
        // load_properties is called directly, without a message, and returns true for a complete
        // file without printing anything.
        EXPECT_TRUE(KxLogStream::load_properties());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(KxLogStream::global_log_level_, row.mask);
        EXPECT_EQ(KxDestination::FileLogger::max_size_, row.max_size);
        EXPECT_EQ(KxDestination::FileLogger::max_rotate_, row.max_rotate);
        EXPECT_EQ(read_file(config_path()), content); // a good file is left alone
    }
}

// The file is read once, at the first message, even when that message is
// not written.
TEST_F(LogTest, ReadOnceAtTheFirstMessage)
{
    const std::string log = root_ / "log/once.log";
    KxLogStream::set_default_loggers(KxDestination::File(log));
    write_file(config_path(), "log_level Error\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    // The Info message is filtered, yet it still causes the file to be read, so the level becomes
    // Error.
    KxLogStream(KxLogLvl::Info) << "filtered" << std::endl;
    EXPECT_EQ(KxLogStream::global_log_level_, KxLogLvl::ErrorMask);

    // The file now asks for Debug, but it is not read again, so Info stays filtered and only the
    // Error line reaches the log.
    write_file(config_path(), "log_level Debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    KxLogStream(KxLogLvl::Info) << "still filtered" << std::endl;
    KxLogStream(KxLogLvl::Error) << "written" << std::endl;
    // Error lines are wrapped in a red colour escape with a space before the reset; without_stamps
    // removes the time stamp.
    EXPECT_EQ(kx_log_test::without_stamps(read_file(log)), "\033[1;31mError: written \033[0m\n");
}

TEST_F(LogTest, WrittenSettingsReadBack)
{
    KxLogStream::set_properties(KxLogLvl::Debug2, 5, 3);
    EXPECT_EQ(read_file(config_path()), "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
                                        "log_level Debug2\n"
                                        "#Maximum size of log file in Mb\n"
                                        "log_file_max_size 5\n"
                                        "#Number of stored log file rotations, log file itself is not included\n"
                                        "log_file_max_rotate 3\n");

    reset();
    testing::internal::CaptureStderr();
    // After reset the next first message reads back what was written, with no warning, giving
    // Debug2's mask and 5 MB.
    first_message();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(KxLogStream::global_log_level_, KxLogLvl::Debug2Mask);
    EXPECT_EQ(KxDestination::FileLogger::max_size_, 5_MB);
    EXPECT_EQ(KxDestination::FileLogger::max_rotate_, 3u);
}

// The first messages of several threads meet: every one of them waits for
// the configuration and is filtered by the configured mask.
TEST_F(LogTest, FirstMessagesOfSeveralThreadsSeeTheConfiguredLevel)
{
    write_file(config_path(), "log_level Error\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    const std::string log = root_ / "log/threads.log";
    KxLogStream::set_default_loggers(KxDestination::File(log));
    constexpr int threads = 8;
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        // Each round forces a new read and starts from the Info mask. A thread whose Info message
        // got past before the Error level was applied would therefore leave a filtered line in the
        // log.
        KxLogStream::read_config_ = true;
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&ready] {
                ++ready;
                // Spin until all threads are running, so that their first messages meet.
                while (ready.load() < threads) {}
                KxLogStream(KxLogLvl::Info) << "filtered" << std::endl;
                KxLogStream(KxLogLvl::Error) << "written" << std::endl;
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
    }
    std::istringstream lines(kx_log_test::without_stamps(read_file(log)));
    int written = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line, "\033[1;31mError: written \033[0m");
        ++written;
    }
    // Exactly one line per thread and round; any filtered line would already have failed the check
    // above.
    EXPECT_EQ(written, threads * rounds);
    EXPECT_EQ(KxLogStream::global_log_level_, KxLogLvl::ErrorMask);
}
