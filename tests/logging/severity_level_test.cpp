/*
 * Checks the SeverityLevel text mapping in both directions: numbers to names across the scale, and
 * exact-name lookup that throws std::runtime_error quoting the input.
 */
#include "common/logging/severity_level.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace common::logging::attributes {
namespace {

TEST(SeverityLevelTest, texts_cover_the_scale_and_unknown_values) {
    struct Case {
        unsigned value;
        char const* text;
    };
    // Values 6 and 255 lie beyond the named scale and both map to "unknown".
    Case const cases[] = {{0, "trace"}, {1, "verbose"}, {2, "message"},  {3, "info"},
                          {4, "warning"}, {5, "error"}, {6, "unknown"}, {255, "unknown"}};
    for (auto const& c : cases) {
        EXPECT_STREQ(to_string(static_cast<SeverityLevel>(c.value)), c.text) << c.value;
        // Only levels 0 to 5 round-trip; "unknown" is never looked up.
        if (c.value <= 5) {
            EXPECT_EQ(get_severity_by_name(c.text), static_cast<SeverityLevel>(c.value));
        }
    }
}

TEST(SeverityLevelTest, lookup_by_name_is_exact) {
    // Lookup is case-sensitive and does not trim or match prefixes.
    for (char const* bad : {"Warning", "", "warning ", "err"}) {
        try {
            get_severity_by_name(bad);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unable to find severity for string: ") + bad);
        }
    }
}

}  // namespace
}  // namespace common::logging::attributes
