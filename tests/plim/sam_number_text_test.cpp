/*
 * Tests the helpers that turn numbers into SAM text and back. float_to_stripped_string writes a
 * float in fixed notation without trailing zeros. from_chars and sam_integer_from_chars read a
 * leading number and throw runtime_error with "Failed to parse: " plus the whole text when there
 * is no number or it is out of range.
 */
#include "plim/bam/sam_number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace plim::bam::util {
namespace {

// Runs the call on the text and requires that exact message, so the message must quote the input
// unchanged.
template <typename Call>
void expect_parse_failure(std::string const& text, Call call) {
    try {
        call(text);
        ADD_FAILURE() << "no failure for '" << text << "'";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to parse: " + text);
    }
}

TEST(SamNumberText, FloatTextDropsTrailingZerosButKeepsThePoint) {
    struct Case {
        float value;
        char const* text;
    };
    // Whole values keep the point, as in '2.', and large values print every digit in fixed
    // notation instead of using an exponent.
    Case const cases[] = {{1.5F, "1.5"},     {2.0F, "2."},
                          {0.0F, "0."},      {-0.25F, "-0.25"},
                          {0.1F, "0.1"},     {1e10F, "10000000000."},
                          {std::numeric_limits<float>::infinity(), "inf"},
                          {-std::numeric_limits<float>::max(),
                           "-340282346638528859811704183484516925440."}};
    for (auto const& c : cases) {
        EXPECT_EQ(float_to_stripped_string(c.value), c.text) << c.text;
    }
}

TEST(SamNumberText, IntParserReadsPrefixAndRange) {
    // Characters after the number are ignored; a leading '+', a blank, a bare sign or a letter
    // before the digits fails, and 0x1F reads as its leading 0.
    EXPECT_EQ(from_chars<int>("-7"), -7);
    EXPECT_EQ(from_chars<int>("42xyz"), 42);
    EXPECT_EQ(from_chars<int>("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(from_chars<int>("2147483647"), std::numeric_limits<int>::max());
    EXPECT_EQ(from_chars<int>("0x1F"), 0);
    for (char const* bad : {"", "-", "+1", " 1", "2147483648", "-2147483649", "x1"}) {
        expect_parse_failure(bad, [](std::string const& t) { from_chars<int>(t); });
    }
}

TEST(SamNumberText, FloatParserAcceptsDecimalFormsAndWords) {
    // Digits may be missing on either side of the point, inf, infinity and nan are accepted in any
    // case, and 1e39 fails for exceeding the float range.
    EXPECT_FLOAT_EQ(from_chars<float>("1"), 1.0F);
    EXPECT_FLOAT_EQ(from_chars<float>("1."), 1.0F);
    EXPECT_FLOAT_EQ(from_chars<float>(".5"), 0.5F);
    EXPECT_FLOAT_EQ(from_chars<float>("2.5e-3"), 0.0025F);
    EXPECT_FLOAT_EQ(from_chars<float>("-1.5x"), -1.5F);
    EXPECT_TRUE(std::isinf(from_chars<float>("INF")));
    EXPECT_TRUE(std::isinf(from_chars<float>("-Infinity")));
    EXPECT_TRUE(std::isnan(from_chars<float>("nan")));
    for (char const* bad : {"", "-", "+1", " 1", "1e39", "x", "e5"}) {
        expect_parse_failure(bad, [](std::string const& t) { from_chars<float>(t); });
    }
    // Hexadecimal input reads as its leading "0" only.
    EXPECT_EQ(from_chars<float>("0x1p3"), 0.0F);
}

TEST(SamNumberText, SamIntegerCoversInt32AndUint32) {
    // The accepted range joins int32 and uint32, from -2147483648 to 4294967295.
    EXPECT_EQ(sam_integer_from_chars("4294967295"), 4294967295LL);
    EXPECT_EQ(sam_integer_from_chars("-2147483648"), -2147483648LL);
    EXPECT_EQ(sam_integer_from_chars("12abc"), 12);
    for (char const* bad : {"", "-", "+1", "4294967296", "-2147483649", "99999999999999999999"}) {
        expect_parse_failure(bad, [](std::string const& t) { sam_integer_from_chars(t); });
    }
}

}  // namespace
}  // namespace plim::bam::util
