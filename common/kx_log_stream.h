// One log message: KxLogStream(KxLogLvl::Error) << "text" << 42 << std::endl;
//
// The temporary collects the text; its destructor writes it to the chosen
// destinations when the level is enabled. Nothing escapes the destructor.
#pragma once

#include "kx_destinations.h"
#include "kx_log_levels.h"

#include <atomic>
#include <cstdint>
#include <ios>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

class KxLogStream {
public:
    using LoggerList = std::list<std::unique_ptr<KxDestination::KxLogger>>;

    // Starts a message; further arguments are destinations used for this
    // message only (std::unique_ptr to KxDestination::KxLogger).
    template <typename... Destinations>
    explicit KxLogStream(KxLogLvl::Level level, Destinations&&... destinations) : level_(level)
    {
        (own_loggers_.push_back(std::forward<Destinations>(destinations)), ...);
        begin_message();
    }

    ~KxLogStream();

    KxLogStream(const KxLogStream&) = delete;
    KxLogStream& operator=(const KxLogStream&) = delete;

    template <typename T>
    KxLogStream& operator<<(T&& value)
    {
        if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
            // The text stops at the first NUL character.
            stream_ << value.c_str();
        } else {
            stream_ << std::forward<T>(value);
        }
        return *this;
    }

    // std::endl and other stream manipulators.
    KxLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&));
    // std::hex, std::dec and other base-field manipulators.
    KxLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

    // Replaces the destinations used for every level without an entry of
    // its own.
    template <typename... Destinations>
    static void set_default_loggers(Destinations&&... destinations)
    {
        LoggerList loggers;
        (loggers.push_back(std::forward<Destinations>(destinations)), ...);
        default_loggers_ = std::move(loggers);
    }

    // Replaces (or adds) the destinations of one level.
    template <typename... Destinations>
    static void set_log_level_logger(KxLogLvl::Level level, Destinations&&... destinations)
    {
        LoggerList loggers;
        (loggers.push_back(std::forward<Destinations>(destinations)), ...);
        log_level_mask_default_loggers_[static_cast<KxLogLvl::MaskLevel>(level)] = std::move(loggers);
    }

    // While it lives, the messages of `levels` that this thread writes also
    // go to standard error, in the same text, unless one of their
    // destinations already is standard error. The destination tables stay
    // as they are, and the messages of other threads are not affected.
    class StderrEcho {
    public:
        explicit StderrEcho(std::uint32_t levels);
        ~StderrEcho();
        StderrEcho(const StderrEcho&) = delete;
        StderrEcho& operator=(const StderrEcho&) = delete;

    private:
        std::uint32_t previous_;
    };

    // Reads the logger configuration file and applies it; false when the
    // file or one of its keys is missing.
    static bool load_properties();
    // Applies the three settings and writes the configuration file anew.
    static void set_properties(KxLogLvl::Level level, unsigned long max_size_mb, unsigned long max_rotate);

    // Process-wide state. The enabling mask and the switch of the first read
    // of the configuration are atomic: the first messages of several threads
    // may meet, and each of them must see the configured mask. The others
    // are set before a second thread exists and read unlocked.
    static std::atomic<std::uint32_t> global_log_level_;
    static bool m_logging_enabled;
    static std::atomic<bool> read_config_;
    static std::string tag_;
    static LoggerList default_loggers_;
    static std::map<KxLogLvl::MaskLevel, LoggerList> log_level_mask_default_loggers_;

private:
    // Loads the logger configuration at the first message of the process;
    // a message that meets the loading on another thread waits for it.
    static void load_configuration_once();
    void begin_message();
    void write_message();

    std::ostringstream stream_;
    KxLogLvl::Level level_;
    LoggerList own_loggers_;
};
