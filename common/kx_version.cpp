/*
 * Builds the version texts once at program start from version_current, and decides which version
 * may directly follow another.
 */
#include "kx_version.h"

namespace korvax {

const std::string version_current_string = std_string_from<char>(version_current);
const std::wstring version_current_wstring = std_string_from<wchar_t>(version_current);

std::string Version::to_string() const
{
    return std_string_from<char>(*this);
}

std::wstring Version::to_wstring() const
{
    return std_string_from<wchar_t>(*this);
}

namespace {

// b == a + 1, without wrapping at the largest value.
bool is_next(std::uint32_t b, std::uint32_t a)
{
    // Widening to 64 bits keeps a = 4294967295 from wrapping to b = 0.
    return static_cast<std::uint64_t>(b) == static_cast<std::uint64_t>(a) + 1;
}

} // namespace

bool Version::is_accessible_from(const Version& other) const
{
    // With `other` at 2.1.0, the versions 2.1.0, 2.1.1, 2.2.0 and 3.0.0 are accepted, while 2.1.2
    // and 2.2.1 are refused.
    if (major == other.major && minor == other.minor) {
        return patch == other.patch || is_next(patch, other.patch);
    }
    if (major == other.major && is_next(minor, other.minor)) {
        return patch == 0;
    }
    if (is_next(major, other.major)) {
        return minor == 0 && patch == 0;
    }
    return false;
}

} // namespace korvax
