// The version number of the module framework.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace korvax {

// major.minor.patch, a plain value.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    std::string to_string() const;
    std::wstring to_wstring() const;

    // True when this version is `other` itself or its immediate successor:
    // the next patch, the next minor version with patch 0, or the next major
    // version with minor and patch 0.
    bool is_accessible_from(const Version& other) const;
};

template <typename CharT, typename Traits>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& out, const Version& version)
{
    out << version.major << out.widen('.') << version.minor << out.widen('.') << version.patch;
    return out;
}

template <typename CharT>
std::basic_string<CharT> std_string_from(const Version& version)
{
    std::basic_ostringstream<CharT> out;
    out << version;
    return out.str();
}

inline constexpr Version version_current{2, 1, 0};
inline constexpr Version version_unknown{0, 0, 0};

// The text of version_current, "2.1.0".
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

} // namespace korvax
