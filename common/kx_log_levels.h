// Log levels, enabling masks and their names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace KxLogLvl {

// One level per bit. A message is written when its level shares a bit with
// the process-wide enabling mask.
enum Level : std::uint32_t {
    Error = 1,
    Warning = 2,
    Info = 4,
    Debug = 8,
    Debug1 = 16,
    Debug2 = 32,
    Debug3 = 64,
    Debug4 = 128,
    FuncBase = 256,
    FuncDetail = 512,
    FuncCycle = 1024,
    FuncAny = 2048,
    Measure = 65536,
    SqlReq = 131072,
};

// Enabling masks: each level together with every more important one.
enum MaskLevel : std::uint32_t {
    ErrorMask = 1,
    WarningMask = 3,
    InfoMask = 7,
    DebugMask = 15,
    Debug1Mask = 31,
    Debug2Mask = 63,
    Debug3Mask = 127,
    Debug4Mask = 255,
    FuncAll = 3840,
};

// Value -> name of every level and mask (22 entries; value 1 is "Error").
// Built once, at its first use.
const std::map<std::uint32_t, std::string>& log_levels_info_();

// The name of a level or mask, "Unknown" for any other value.
std::string to_string(Level level);

// Looks the exact name up; stores its value and returns true when found,
// leaves `level` unchanged and returns false otherwise.
bool from_string(const std::string& text, Level& level);

// The enabling mask of a single level; any other value is returned as it is.
Level get_mask(Level level);

} // namespace KxLogLvl

// Sizes: n kilobytes and n megabytes in bytes.
constexpr std::uint64_t operator"" _KB(unsigned long long n)
{
    return static_cast<std::uint64_t>(n) << 10;
}

constexpr std::uint64_t operator"" _MB(unsigned long long n)
{
    return static_cast<std::uint64_t>(n) * (1_KB * 1024);
}
