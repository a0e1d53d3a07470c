// Log levels, the format of a message and the choice of destinations.
#include "log_test_support.h"

#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <csignal>
#include <functional>
#include <locale>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using kx_log_test::LogTest;
using kx_log_test::without_stamps;
using kx_test::read_file;
using kx_test::read_quietly;

namespace {

// The size suffixes multiply by 1024 per step: 1_KB is 1024 bytes and 3_MB is 3 × 1024 × 1024 =
// 3145728.
static_assert(1_KB == 1024);
static_assert(3_MB == 3145728);
// 4194304 is 2^22, so 4194304_MB is 2^22 × 2^20 = 2^42, far above 32 bits; the literal must be
// computed in a 64-bit type without wrapping.
static_assert(4194304_MB == (std::uint64_t{1} << 42));

} // namespace

// Each level must agree on name, mask and reverse lookup. The masks of Error to Debug4 grow by one
// bit each, as 1, 3, 7, 15, so a mask enables its level and every more severe one; the four Func
// levels share 3840, bits 8 to 11, and Measure and SqlReq stand alone on bits 16 and 17.
TEST(LogLevels, NamesMasksAndLookups)
{
    struct Row {
        KxLogLvl::Level level;
        const char* name;
        std::uint32_t mask;
    };
    // clang-format off
    const Row rows[] = {
        {KxLogLvl::Error, "Error", 1},           {KxLogLvl::Warning, "Warning", 3},
        {KxLogLvl::Info, "Info", 7},             {KxLogLvl::Debug, "Debug", 15},
        {KxLogLvl::Debug1, "Debug1", 31},        {KxLogLvl::Debug2, "Debug2", 63},
        {KxLogLvl::Debug3, "Debug3", 127},       {KxLogLvl::Debug4, "Debug4", 255},
        {KxLogLvl::FuncBase, "FuncBase", 3840},  {KxLogLvl::FuncDetail, "FuncDetail", 3840},
        {KxLogLvl::FuncCycle, "FuncCycle", 3840}, {KxLogLvl::FuncAny, "FuncAny", 3840},
        {KxLogLvl::Measure, "Measure", 65536},   {KxLogLvl::SqlReq, "SqlReq", 131072},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(KxLogLvl::to_string(row.level), row.name);
        EXPECT_EQ(static_cast<std::uint32_t>(KxLogLvl::get_mask(row.level)), row.mask);
        // Starts at Info, so for every row except Info's, a lookup that does not write its result
        // fails the next check.
        KxLogLvl::Level found = KxLogLvl::Info;
        EXPECT_TRUE(KxLogLvl::from_string(row.name, found));
        EXPECT_EQ(found, row.level);
    }

    // Value 1 keeps the name "Error", so "ErrorMask" is not a known name.
    EXPECT_EQ(KxLogLvl::log_levels_info_().size(), 22u);
    // The 14 level names above and these 8 mask names together match the 22 entries counted just
    // before; 3840 is named "FuncAll", not after any one Func level.
    const std::pair<std::uint32_t, const char*> masks[] = {
        {3, "WarningMask"}, {7, "InfoMask"},     {15, "DebugMask"},   {31, "Debug1Mask"},
        {63, "Debug2Mask"}, {127, "Debug3Mask"}, {255, "Debug4Mask"}, {3840, "FuncAll"},
    };
    for (const auto& [value, name] : masks) {
        SCOPED_TRACE(name);
        const auto mask = static_cast<KxLogLvl::Level>(value);
        EXPECT_EQ(KxLogLvl::to_string(mask), name);
        EXPECT_EQ(KxLogLvl::get_mask(mask), mask); // a mask stays itself
        KxLogLvl::Level found = KxLogLvl::Error;
        EXPECT_TRUE(KxLogLvl::from_string(name, found));
        EXPECT_EQ(static_cast<std::uint32_t>(found), value);
    }

    // 5 is 1 | 4: not a cumulative mask and not a level, so it has no name, and get_mask returns
    // it unchanged.
    EXPECT_EQ(KxLogLvl::to_string(static_cast<KxLogLvl::Level>(5)), "Unknown");
    EXPECT_EQ(static_cast<std::uint32_t>(KxLogLvl::get_mask(static_cast<KxLogLvl::Level>(5))), 5u);
    // The lookup is exact: wrong case, a leading or trailing blank and the empty string all fail,
    // and a failed lookup leaves the output argument as it was.
    for (const char* unknown : {"ErrorMask", "error", " Error", "Error ", ""}) {
        KxLogLvl::Level level = KxLogLvl::Debug3;
        EXPECT_FALSE(KxLogLvl::from_string(unknown, level)) << unknown;
        EXPECT_EQ(level, KxLogLvl::Debug3) << unknown;
    }
}

// What follows the time stamp, for each kind of message.
TEST_F(LogTest, MessageFormat)
{
    // All bits are set so no row is filtered, not even the unnamed level 5.
    configured(0xFFFFFFFFu);
    const std::string log = root_ / "log/format.log";
    KxLogStream::set_default_loggers(KxDestination::File(log));

    struct Row {
        const char* what;
        std::function<void()> write;
        std::string expected;
    };
    using L = KxLogLvl::Level;
    // Info, Debug1 to Debug4 and unknown levels keep the text as written. Error, Warning and Debug
    // drop leading blanks, turn each later run of blanks into its first character and end every
    // line with one blank inside the colour codes. A run that starts with a blank ("a  \n  b")
    // becomes a single blank with no line break, while a run that starts with a line break splits
    // the message. These coloured levels also end with a line break when no std::endl was given.
    const Row rows[] = {
        {"plain info", [] { KxLogStream(KxLogLvl::Info) << "hello " << 42 << std::endl; }, "Info: hello 42\n"},
        {"info keeps its blanks", [] { KxLogStream(KxLogLvl::Info) << "  a  \n  b  " << std::endl; },
         "Info:   a  \n  b  \n"},
        {"no endl, no line break", [] { KxLogStream(KxLogLvl::Info) << "open"; }, "Info: open"},
        {"error, inner line break", [] { KxLogStream(KxLogLvl::Error) << "a\n  b" << std::endl; },
         "\033[1;31mError: a \033[0m\n\033[1;31mb \033[0m\n"},
        {"error, run starting with a blank", [] { KxLogStream(KxLogLvl::Error) << "a  \n  b" << std::endl; },
         "\033[1;31mError: a b \033[0m\n"},
        {"error without text", [] { KxLogStream(KxLogLvl::Error) << std::endl; }, "\033[1;31mError: \033[0m\n"},
        {"error, tabs", [] { KxLogStream(KxLogLvl::Error) << "\tx\t\ty\t"; }, "\033[1;31mError: x\ty \033[0m\n"},
        {"warning", [] { KxLogStream(KxLogLvl::Warning) << "w" << std::endl; }, "\033[1;33mWarning: w \033[0m\n"},
        {"debug", [] { KxLogStream(KxLogLvl::Debug) << "d" << std::endl; }, "\033[1;97mDebug: d \033[0m\n"},
        {"debug1 is not coloured", [] { KxLogStream(KxLogLvl::Debug1) << " d1 " << std::endl; }, "Debug1:  d1 \n"},
        {"debug4 is not coloured", [] { KxLogStream(KxLogLvl::Debug4) << "d4" << std::endl; }, "Debug4: d4\n"},
        {"unknown level", [] { KxLogStream(static_cast<L>(5)) << "u" << std::endl; }, "Unknown: u\n"},
        {"string stops at NUL", [] { KxLogStream(KxLogLvl::Info) << std::string("ab\0cd", 5) << std::endl; },
         "Info: ab\n"},
        {"const string and char",
         [] {
             const std::string text = "t";
             KxLogStream(KxLogLvl::Info) << text << '!' << std::endl;
         },
         "Info: t!\n"},
        {"base manipulators",
         [] { KxLogStream(KxLogLvl::Info) << std::hex << 255 << " " << std::dec << 255ul << std::endl; },
         "Info: ff 255\n"},
        {"path is quoted", [] { KxLogStream(KxLogLvl::Info) << boost::filesystem::path("/a b/c\"d") << std::endl; },
         "Info: \"/a b/c&\"d\"\n"},
        {"error code",
         [] {
             // An error code is written as its category name and value: ENOENT in the system
             // category gives "system:2".
             KxLogStream(KxLogLvl::Info) << boost::system::error_code(ENOENT, boost::system::system_category())
                                         << std::endl;
         },
         "Info: system:2\n"},
    };
    // The file is emptied before each row, so what is read back is that row's output alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kx_test::write_file(log, "");
        row.write();
        EXPECT_EQ(without_stamps(read_file(log)), row.expected);
    }

    // With a tag set, each line gets "tag[pid] " before the level name.
    KxLogStream::tag_ = "kx";
    kx_test::write_file(log, "");
    KxLogStream(KxLogLvl::Info) << "tagged" << std::endl;
    EXPECT_EQ(without_stamps(read_file(log)), "kx[" + std::to_string(::getpid()) + "] Info: tagged\n");
}

namespace {

// Writes every time as "?", whatever the pattern.
struct QuestionMarkTimes : std::time_put<char> {
    // Ignores the format and the time, so any stamp built through the global locale's time_put
    // would read "?" and fail the stamp check in without_stamps.
    iter_type do_put(iter_type out, std::ios_base&, char_type, const std::tm*, char, char) const override
    {
        *out++ = '?';
        return out;
    }
};

} // namespace

TEST_F(LogTest, TimeStampDoesNotFollowTheGlobalLocale)
{
    configured(KxLogLvl::InfoMask);
    const std::string log = root_ / "log/locale.log";
    // std::locale::global returns the locale it replaces; the new one differs from the classic
    // locale only in its time_put facet.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new QuestionMarkTimes));
    KxLogStream(KxLogLvl::Info, KxDestination::File(log)) << "x" << std::endl;
    // Restored at once, so the check and the later tests run under the previous global locale.
    std::locale::global(previous);
    EXPECT_EQ(without_stamps(read_file(log)), "Info: x\n");
}

// The destinations that the entry point installs: which level reaches what.
TEST_F(LogTest, EntryPointRouting)
{
    // DebugMask (15) enables Error through Debug; Debug1 (31) needs a further bit, so its row
    // expects no output anywhere.
    configured(KxLogLvl::DebugMask);
    const std::string log = root_ / "log/module.log";
    // The defaults go to the file and standard output; Error gets the file and standard error, and
    // Warning gets the file alone.
    KxLogStream::set_default_loggers(KxDestination::File(log), KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log), KxDestination::Stderr());
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(log));

    struct Row {
        KxLogLvl::Level level;
        bool to_stdout;
        bool to_stderr;
        bool to_file;
    };
    const Row rows[] = {
        {KxLogLvl::Error, false, true, true},    {KxLogLvl::Warning, false, false, true},
        {KxLogLvl::Info, true, false, true},     {KxLogLvl::Debug, true, false, true},
        {KxLogLvl::Debug1, false, false, false}, // not enabled by DebugMask
    };
    for (const Row& row : rows) {
        // The level's name makes each probe unique, so finding it in a stream shows that this
        // message reached that stream.
        const std::string probe = "probe-" + KxLogLvl::to_string(row.level);
        SCOPED_TRACE(probe);
        // The file's length before the message, so that only the text added by this message is
        // compared with the captured streams.
        const std::size_t before = read_quietly(log).size();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        KxLogStream(row.level) << probe << std::endl;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string file = read_quietly(log);
        EXPECT_EQ(out.find(probe) != std::string::npos, row.to_stdout) << out;
        EXPECT_EQ(err.find(probe) != std::string::npos, row.to_stderr) << err;
        EXPECT_EQ(file.find(probe) != std::string::npos, row.to_file) << file;
        // Standard output and standard error get the same text as the file.
        const std::string added = without_stamps(file.substr(before));
        if (row.to_stdout) {
            EXPECT_EQ(without_stamps(out), added);
        }
        if (row.to_stderr) {
            EXPECT_EQ(without_stamps(err), added);
        }
    }
    // The four enabled messages appear in row order, and nothing of the Debug1 probe appears.
    EXPECT_EQ(without_stamps(read_file(log)), "\033[1;31mError: probe-Error \033[0m\n"
                                              "\033[1;33mWarning: probe-Warning \033[0m\n"
                                              "Info: probe-Info\n"
                                              "\033[1;97mDebug: probe-Debug \033[0m\n");
}

// Under the entry point's routing, an echo of warnings adds standard error
// to them on this thread, for its lifetime only; errors, which go there
// already, are not written twice, and the levels not named keep their way.
TEST_F(LogTest, StderrEchoOfALevel)
{
    configured(KxLogLvl::InfoMask);
    const std::string log = root_ / "log/module.log";
    KxLogStream::set_default_loggers(KxDestination::File(log), KxDestination::Stdout());
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(log), KxDestination::Stderr());
    KxLogStream::set_log_level_logger(KxLogLvl::Warning, KxDestination::File(log));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The echo lasts until the end of this block and only affects messages written on this
        // thread.
        const KxLogStream::StderrEcho echo(KxLogLvl::Warning);
        KxLogStream(KxLogLvl::Warning) << "w1" << std::endl;
        KxLogStream(KxLogLvl::Error) << "e1" << std::endl;
        KxLogStream(KxLogLvl::Info) << "i1" << std::endl;
        // The warning from another thread reaches the file but not standard error.
        std::thread([] { KxLogStream(KxLogLvl::Warning) << "other thread" << std::endl; }).join();
    }
    // Once the echo is gone, a warning goes to the file alone again.
    KxLogStream(KxLogLvl::Warning) << "w2" << std::endl;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(without_stamps(err), "\033[1;33mWarning: w1 \033[0m\n\033[1;31mError: e1 \033[0m\n");
    // Only Info reaches standard output, because the Error and Warning entries replace the
    // defaults for those levels.
    EXPECT_EQ(without_stamps(out), "Info: i1\n");
    EXPECT_EQ(without_stamps(read_file(log)),
              "\033[1;33mWarning: w1 \033[0m\n\033[1;31mError: e1 \033[0m\nInfo: i1\n"
              "\033[1;33mWarning: other thread \033[0m\n\033[1;33mWarning: w2 \033[0m\n");
}

// reset() cleared every destination; InfoMask (7) lets Error and Info through but not Debug (15).
TEST_F(LogTest, WithoutDestinationsAMessageGoesToStdout)
{
    configured(KxLogLvl::InfoMask);
    testing::internal::CaptureStdout();
    KxLogStream(KxLogLvl::Error) << "e" << std::endl;
    KxLogStream(KxLogLvl::Info) << "i" << std::endl;
    KxLogStream(KxLogLvl::Debug) << "filtered" << std::endl;
    EXPECT_EQ(without_stamps(testing::internal::GetCapturedStdout()), "\033[1;31mError: e \033[0m\nInfo: i\n");
}

TEST_F(LogTest, ChoiceOfDestinations)
{
    configured(KxLogLvl::InfoMask);
    const std::string defaults = root_ / "log/defaults.log";
    const std::string own = root_ / "log/own.log";
    const std::string error_only = root_ / "log/error.log";
    const std::string errors_and_warnings = root_ / "log/warning_mask.log";
    KxLogStream::set_default_loggers(KxDestination::File(defaults));

    // The message's own destinations replace every table.
    KxLogStream(KxLogLvl::Info, KxDestination::File(own)) << "own" << std::endl;
    EXPECT_EQ(without_stamps(read_file(own)), "Info: own\n");
    // The defaults file was never written, so it is empty or absent.
    EXPECT_EQ(read_quietly(defaults), "");

    // An empty first matching entry sends the level to the defaults, even
    // when a later matching entry has destinations.
    KxLogStream::set_log_level_logger(KxLogLvl::Error);
    // The key WarningMask (3) matches both Error and Warning messages, so Error now has two
    // matching entries, ordered by key: 1, then 3.
    KxLogStream::set_log_level_logger(static_cast<KxLogLvl::Level>(KxLogLvl::WarningMask),
                                      KxDestination::File(errors_and_warnings));
    KxLogStream(KxLogLvl::Error) << "e1" << std::endl;
    EXPECT_NE(read_file(defaults).find("e1"), std::string::npos);
    EXPECT_EQ(read_quietly(errors_and_warnings), "");

    // Every matching entry with destinations is used, in key order; the
    // defaults are not.
    KxLogStream::set_log_level_logger(KxLogLvl::Error, KxDestination::File(error_only));
    KxLogStream(KxLogLvl::Error) << "e2" << std::endl;
    KxLogStream(KxLogLvl::Warning) << "w" << std::endl;
    KxLogStream(KxLogLvl::Info) << "i" << std::endl;
    // e2 reaches both matching entries; the warning only matches key 3.
    EXPECT_EQ(without_stamps(read_file(error_only)), "\033[1;31mError: e2 \033[0m\n");
    EXPECT_EQ(without_stamps(read_file(errors_and_warnings)),
              "\033[1;31mError: e2 \033[0m\n\033[1;33mWarning: w \033[0m\n");
    // Info matches neither entry and falls back to the defaults, which also hold e1 from the
    // empty-entry case above.
    EXPECT_EQ(without_stamps(read_file(defaults)), "\033[1;31mError: e1 \033[0m\nInfo: i\n");

    // The master switch silences everything.
    KxLogStream::m_logging_enabled = false;
    // The switch drops even errors and even when destinations are set.
    KxLogStream(KxLogLvl::Error) << "off" << std::endl;
    EXPECT_EQ(read_file(error_only).find("off"), std::string::npos);
}

namespace {

// Every write throws, to check that the exception stays inside the message.
class ThrowingLogger : public KxDestination::KxLogger {
protected:
    int write_log_impl(const std::string&) override { throw std::runtime_error("disk gone"); }
};

} // namespace

// A destination that throws neither ends the program nor keeps the line
// from the other destinations.
TEST_F(LogTest, ExceptionsDoNotEscapeTheMessage)
{
    configured(KxLogLvl::InfoMask);
    const std::string log = root_ / "log/after.log";
    // The throwing destination comes first, so the file's line shows that writing goes on after a
    // destination has failed.
    KxLogStream::set_default_loggers(std::make_unique<ThrowingLogger>(), KxDestination::File(log));
    testing::internal::CaptureStderr();
    KxLogStream(KxLogLvl::Info) << "still here" << std::endl;
    // The exception's text is reported on standard error in this exact form.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KxLogStream: a log line was lost: disk gone\n");
    EXPECT_EQ(without_stamps(read_file(log)), "Info: still here\n");
}

namespace {

// Raises a signal from inside its first write, as a termination signal
// arriving while this thread is writing a log line would.
class InterruptedLogger : public KxDestination::KxLogger {
public:
    // The string is not owned and must outlive the logger; in the test it sits on the stack of the
    // child's scope.
    explicit InterruptedLogger(std::string* lines) : lines_(lines) {}

protected:
    // While nothing has been written yet, the signal is raised before the append, so the handler's
    // message is written while the outer write is still under way.
    int write_log_impl(const std::string& text) override
    {
        if (lines_->empty()) {
            ::raise(SIGUSR1);
        }
        lines_->append(text);
        return 0;
    }

private:
    std::string* lines_;
};

// Writes a full message from inside the handler, on the thread that is in the middle of writing.
void log_from_handler(int)
{
    KxLogStream(KxLogLvl::Info) << "from the handler" << std::endl;
}

} // namespace

// A handler that logs while the same thread is inside a write must not wait
// for itself; otherwise a module paused in a log line never ends on SIGTERM.
TEST_F(LogTest, HandlerLoggingDuringAWriteDoesNotHang)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the allocations of a handler that logs as unsafe";
#endif
    // The test runs in a child, so a hang or the installed handler cannot affect the test process;
    // the parent only judges the exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(5);
        configured(KxLogLvl::InfoMask);
        std::string lines;
        KxLogStream::set_default_loggers(std::make_unique<InterruptedLogger>(&lines));
        // All fields are zeroed: no flags and an empty mask, so SIGUSR1 is blocked only while the
        // handler runs.
        struct sigaction action {};
        action.sa_handler = log_from_handler;
        ::sigaction(SIGUSR1, &action, nullptr);
        KxLogStream(KxLogLvl::Info) << "outer" << std::endl;
        // Exit 0 only if both the handler's line and the outer line were written.
        const bool both = lines.find("Info: from the handler\n") != std::string::npos &&
                          lines.find("Info: outer\n") != std::string::npos;
        ::_exit(both ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A hang ends when the alarm set in the child fires five seconds later, killing the child by
    // signal, so WIFEXITED is false.
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
