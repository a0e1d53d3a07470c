// Shared set-up of the logging tests: a private root and fresh logging state.
#pragma once

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kx_log_test {

// Logging state as a fresh process has it, inside a private root.
class LogTest : public ::testing::Test {
protected:
    LogTest() { reset(); }
    ~LogTest() override { reset(); }

    static void reset()
    {
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::m_logging_enabled = true;
        KxLogStream::read_config_ = true;
        KxLogStream::tag_.clear();
        KxLogStream::default_loggers_.clear();
        KxLogStream::log_level_mask_default_loggers_.clear();
        KxDestination::FileLogger::max_size_ = 1_MB;
        KxDestination::FileLogger::max_rotate_ = 10;
    }

    // Skips the reading of the configuration file and enables `mask`.
    static void configured(std::uint32_t mask)
    {
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = mask;
    }

    kx_test::TempRoot root_;
};

// Removes the time stamp "[YYYY-MM-DD HH:MM:SS] " that begins every written
// text; fails the test when a text does not begin with one.
inline std::string without_stamps(const std::string& written)
{
    static const std::regex stamp(R"((^|\n)\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )");
    if (!written.empty()) {
        EXPECT_TRUE(std::regex_search(written, stamp, std::regex_constants::match_continuous)) << written;
    }
    return std::regex_replace(written, stamp, "$1");
}

} // namespace kx_log_test
