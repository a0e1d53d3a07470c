/*
 * Checks how korvax::Version is printed as narrow and wide text, and which other versions it may
 * be opened from.
 */
#include "kx_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

using korvax::Version;

TEST(Version, TextForms)
{
    EXPECT_EQ(korvax::version_current.to_string(), "2.1.0");
    EXPECT_EQ(korvax::version_unknown.to_string(), "0.0.0");
    EXPECT_EQ(korvax::version_current_string, "2.1.0");
    EXPECT_EQ(korvax::version_current_wstring, L"2.1.0");

    // 4294967295 is the largest std::uint32_t, so the printed forms must show the major number in
    // full.
    const Version big{4294967295u, 10, 7};
    EXPECT_EQ(big.to_wstring(), L"4294967295.10.7");
    std::ostringstream narrow;
    narrow << big << "!";
    EXPECT_EQ(narrow.str(), "4294967295.10.7!");
    std::wostringstream wide;
    wide << korvax::version_current;
    EXPECT_EQ(wide.str(), L"2.1.0");
}

TEST(Version, AccessibleOnlyFromItselfOrItsPredecessor)
{
    struct Case {
        Version self;
        Version other;
        bool expected;
    };
    const std::uint32_t max = 4294967295u;
    // The expected values follow one rule. A version accepts itself, or the version just before
    // it. For example, 2.1.1 follows 2.1.0, 2.2.0 follows any 2.1.x, and 3.0.0 follows any 2.x.y.
    // Gaps and backward steps are refused.
    const std::vector<Case> cases{
        {{2, 1, 0}, {2, 1, 0}, true},
        {{2, 1, 1}, {2, 1, 0}, true},
        {{2, 1, 2}, {2, 1, 0}, false},
        {{2, 1, 0}, {2, 1, 1}, false},
        {{2, 2, 0}, {2, 1, 7}, true},
        {{2, 2, 1}, {2, 1, 7}, false},
        {{2, 3, 0}, {2, 1, 0}, false},
        {{2, 0, 0}, {2, 1, 0}, false},
        {{3, 0, 0}, {2, 9, 9}, true},
        {{3, 1, 0}, {2, 9, 9}, false},
        {{3, 0, 1}, {2, 9, 9}, false},
        {{4, 0, 0}, {2, 1, 0}, false},
        {{1, 0, 0}, {2, 0, 0}, false},
        // The largest numbers have no successor: no wrap to 0.
        {{2, 1, 0}, {2, 1, max}, false},
        {{2, 0, 0}, {2, max, 3}, false},
        {{0, 0, 0}, {max, 0, 0}, false},
        {{2, 1, max}, {2, 1, max - 1}, true},
    };
    for (const auto& c : cases) {
        // Streaming both versions names the failing case in the message.
        EXPECT_EQ(c.self.is_accessible_from(c.other), c.expected) << c.self << " from " << c.other;
    }
}
