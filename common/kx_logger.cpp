// Log levels and the log message.
#include "kx_log_stream.h"

#include "config_file.h"
#include "kx_paths.h"
#include "kx_quoting.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace KxLogLvl {

const std::map<std::uint32_t, std::string>& log_levels_info_()
{
    static const std::map<std::uint32_t, std::string> table = [] {
        static const char names[] = "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, "
                                    "FuncDetail, FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, WarningMask, "
                                    "InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll";
        static const std::uint32_t values[] = {Error,      Warning,    Info,       Debug,       Debug1,    Debug2,
                                               Debug3,     Debug4,     FuncBase,   FuncDetail,  FuncCycle, FuncAny,
                                               Measure,    SqlReq,     ErrorMask,  WarningMask, InfoMask,  DebugMask,
                                               Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask,  FuncAll};
        std::map<std::uint32_t, std::string> result;
        std::istringstream words(names);
        std::string word;
        for (std::uint32_t value : values) {
            if (!(words >> word)) {
                break;
            }
            word.erase(std::remove(word.begin(), word.end(), ','), word.end());
            result.emplace(value, word); // the first name of a value wins
        }
        return result;
    }();
    return table;
}

std::string to_string(Level level)
{
    const auto& table = log_levels_info_();
    auto it = table.find(level);
    return it == table.end() ? std::string("Unknown") : it->second;
}

bool from_string(const std::string& text, Level& level)
{
    for (const auto& [value, name] : log_levels_info_()) {
        if (name == text) {
            level = static_cast<Level>(value);
            return true;
        }
    }
    return false;
}

Level get_mask(Level level)
{
    static const std::uint32_t single_levels[] = {Error,  Warning,  Info,       Debug,     Debug1,  Debug2,  Debug3,
                                                  Debug4, FuncBase, FuncDetail, FuncCycle, FuncAny, Measure, SqlReq};
    static const std::uint32_t masks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                                          Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};
    const std::uint32_t value = level;
    if (std::find(std::begin(single_levels), std::end(single_levels), value) == std::end(single_levels)) {
        return level;
    }
    for (std::uint32_t mask : masks) {
        if (mask & value) {
            return static_cast<Level>(mask);
        }
    }
    return level;
}

} // namespace KxLogLvl

std::atomic<std::uint32_t> KxLogStream::global_log_level_{KxLogLvl::InfoMask};
bool KxLogStream::m_logging_enabled = true;
std::atomic<bool> KxLogStream::read_config_{true};
std::string KxLogStream::tag_;
KxLogStream::LoggerList KxLogStream::default_loggers_;
std::map<KxLogLvl::MaskLevel, KxLogStream::LoggerList> KxLogStream::log_level_mask_default_loggers_;

void KxLogStream::load_configuration_once()
{
    if (!read_config_.load(std::memory_order_acquire)) {
        return;
    }
    // A message written while this thread loads (none today) must neither
    // wait for itself nor load again.
    static thread_local bool loading = false;
    if (loading) {
        return;
    }
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!read_config_.load(std::memory_order_relaxed)) {
        return; // another thread has loaded it meanwhile
    }
    {
        struct Loading {
            Loading() { loading = true; }
            ~Loading() { loading = false; }
        } guard;
        try {
            if (!load_properties()) {
                set_properties(KxLogLvl::Info, 1, 10);
            }
        } catch (const std::exception& e) {
            // The message itself must still be written; keep the defaults.
            kx_unicerr() << "Warning: KxLogStream config could not be read: " << korvax::escaped_for_log(e.what())
                         << std::endl;
        }
    }
    // Publishes the mask and the file limits to every later message.
    read_config_.store(false, std::memory_order_release);
}

void KxLogStream::begin_message()
{
    load_configuration_once();
    if (!tag_.empty()) {
        stream_ << tag_ << "[" << ::getpid() << "] ";
    }
    stream_ << KxLogLvl::to_string(level_) << ": ";
}

KxLogStream& KxLogStream::operator<<(std::ostream& (*manipulator)(std::ostream&))
{
    manipulator(stream_);
    return *this;
}

KxLogStream& KxLogStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&))
{
    manipulator(stream_);
    return *this;
}

namespace {

// The levels that this thread's messages also write to standard error
// (KxLogStream::StderrEcho).
thread_local std::uint32_t stderr_echo_levels = 0;

// Adds standard error to the destinations of a message whose level this
// thread echoes there, unless it is among them already.
void add_stderr_echo(std::uint32_t level, std::vector<KxDestination::KxLogger*>& targets)
{
    const auto is_stderr = [](KxDestination::KxLogger* target) {
        return dynamic_cast<KxDestination::StderrLogger*>(target) != nullptr;
    };
    if ((level & stderr_echo_levels) == 0 || std::any_of(targets.begin(), targets.end(), is_stderr)) {
        return;
    }
    static KxDestination::StderrLogger echo;
    targets.push_back(&echo);
}

// Written with stdio, which throws nothing, so it is safe in a destructor.
// The reason (a path among them) is shown escaped; without the memory to
// escape it, the line says so instead.
void report_lost_line(const char* reason)
{
    try {
        const std::string shown = korvax::escaped_for_log(reason);
        std::fprintf(stderr, "KxLogStream: a log line was lost: %s\n", shown.c_str());
    } catch (const std::bad_alloc&) {
        std::fputs("KxLogStream: a log line was lost: out of memory\n", stderr);
    }
}

// The text of a coloured message: trimmed, inner white space reduced to its
// first character, every line wrapped in the colour and the reset sequence.
std::string coloured_text(std::string text, const std::string& colour)
{
    boost::algorithm::trim_all(text);
    boost::algorithm::replace_all(text, "\n", " \033[0m\n" + colour);
    return colour + text + " \033[0m" + "\n";
}

} // namespace

KxLogStream::StderrEcho::StderrEcho(std::uint32_t levels) : previous_(stderr_echo_levels)
{
    stderr_echo_levels |= levels;
}

KxLogStream::StderrEcho::~StderrEcho()
{
    stderr_echo_levels = previous_;
}

KxLogStream::~KxLogStream()
{
    // A lost line must never end the program: contain everything here.
    try {
        write_message();
    } catch (const std::exception& e) {
        report_lost_line(e.what());
    } catch (...) {
        report_lost_line("unknown exception");
    }
}

void KxLogStream::write_message()
{
    if (!(level_ & global_log_level_) || !m_logging_enabled) {
        return;
    }

    auto matches = [this](const auto& entry) { return (entry.first & level_) != 0; };
    auto first = std::find_if(log_level_mask_default_loggers_.begin(), log_level_mask_default_loggers_.end(), matches);
    const bool per_level = first != log_level_mask_default_loggers_.end() && !first->second.empty();

    if (own_loggers_.empty() && default_loggers_.empty() && !per_level) {
        own_loggers_.push_back(KxDestination::Stdout());
    }

    std::vector<KxDestination::KxLogger*> targets;
    auto add_all = [&targets](const LoggerList& loggers) {
        for (const auto& logger : loggers) {
            if (logger) {
                targets.push_back(logger.get());
            }
        }
    };
    if (!own_loggers_.empty()) {
        add_all(own_loggers_);
    } else if (!per_level) {
        add_all(default_loggers_);
    } else {
        for (auto it = first; it != log_level_mask_default_loggers_.end(); ++it) {
            if (matches(*it)) {
                add_all(it->second);
            }
        }
    }
    add_stderr_echo(level_, targets);

    static const std::map<KxLogLvl::Level, std::string> level_to_color = {
        {KxLogLvl::Error, "\033[1;31m"},
        {KxLogLvl::Warning, "\033[1;33m"},
        {KxLogLvl::Debug, "\033[1;97m"},
    };
    const auto colour = level_to_color.find(level_);
    const std::string text = colour == level_to_color.end() ? stream_.str()
                                                            : coloured_text(stream_.str(), colour->second);
    for (auto* target : targets) {
        // A line lost for one destination is not reported to the caller and
        // does not keep it from the other destinations.
        try {
            target->write_log(text);
        } catch (const std::exception& e) {
            report_lost_line(e.what());
        }
    }
}

bool KxLogStream::load_properties()
{
    const std::string path = korvax::paths::logger_config_file();
    try {
        const kx_config::ConfigFile config(path);
        std::string level_name = config["log_level"];
        const std::string max_size = config["log_file_max_size"];
        const std::string max_rotate = config["log_file_max_rotate"];

        boost::algorithm::trim_all(level_name);
        KxLogLvl::Level level = KxLogLvl::Info; // an unknown name gives Info
        KxLogLvl::from_string(level_name, level);
        global_log_level_ = KxLogLvl::get_mask(level);
        KxDestination::FileLogger::set_max_size(std::strtoumax(max_size.c_str(), nullptr, 10));
        KxDestination::FileLogger::set_max_rotate(std::strtoumax(max_rotate.c_str(), nullptr, 10));
        return true;
    } catch (const kx_config::VariableAbsentException& e) {
        kx_unicerr() << "Warning: KxLogStream config variable is absent: " << korvax::escaped_for_log(e.what())
                     << std::endl;
    } catch (const kx_config::WrongConfigException& e) {
        kx_unicerr() << "Warning: KxLogStream config file is absent: " << korvax::escaped_for_log(e.what())
                     << std::endl;
    }
    return false;
}

void KxLogStream::set_properties(KxLogLvl::Level level, unsigned long max_size_mb, unsigned long max_rotate)
{
    global_log_level_ = KxLogLvl::get_mask(level);
    KxDestination::FileLogger::set_max_size(max_size_mb);
    KxDestination::FileLogger::set_max_rotate(max_rotate);

    kx_config::ConfigFile config;
    config.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
    config.addVariable("log_level", KxLogLvl::to_string(level));
    config.addComment("Maximum size of log file in Mb");
    config.addVariable("log_file_max_size", std::to_string(max_size_mb));
    config.addComment("Number of stored log file rotations, log file itself is not included");
    config.addVariable("log_file_max_rotate", std::to_string(max_rotate));
    // A file that cannot be written leaves the settings in force for this
    // process; the next process tries again.
    config.save(korvax::paths::logger_config_file());
}
