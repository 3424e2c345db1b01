/*
 * Tests the barcode naming helpers. One builds an id from a printf-like pattern with a single
 * integer conversion. Another combines two names into a dual external/internal name, and a third
 * splits such a name back, with or without a pattern to rebuild the parts. Refused input either
 * throws or returns false and leaves the outputs unchanged.
 */
#include "plim/util/barcode_naming.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace plim::util::barcode_naming {
namespace {

// The flag adds a trailing a for 12 but not for 11, and the width is only a minimum: 123 overflows
// %02i, -5 fills BC%2i exactly, and %12i pads with spaces.
TEST(BarcodeNaming, NormalisedIds) {
    struct Case {
        char const* pattern;
        int index;
        bool flag;
        char const* name;
    };
    Case const cases[] = {
        {"barcode%02i", 1, false, "barcode01"},  {"barcode%02i", 12, false, "barcode12"},
        {"barcode%02i", 12, true, "barcode12a"}, {"barcode%02i", 11, true, "barcode11"},
        {"barcode%02i", 123, false, "barcode123"}, {"%i", 7, false, "7"},
        {"BC%i-x", 3, false, "BC3-x"},           {"BC%2i", -5, false, "BC-5"},
        {"BC%12i", 1, false, "BC           1"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(generate_normalised_id(c.pattern, c.index, c.flag), c.name) << c.pattern << " " << c.index;
    }
}

// Only a single %i is accepted, with an optional 0 flag and a width of at most two digits; the
// exception message repeats the whole pattern.
TEST(BarcodeNaming, MalformedPatternsThrow) {
    // Three width digits are refused: a pattern could otherwise ask for an
    // arbitrarily wide field.
    for (std::string pattern : {"", "abc", "BC%d", "BC%-2i", "BC%2.0i", "abc%", "100%%%i", "BC%123i",
                                "BC%999999999i", "%i%s", "%s"}) {
        try {
            generate_normalised_id(pattern, 1, false);
            ADD_FAILURE() << "accepted '" << pattern << "'";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid normalised pattern: " + pattern);
        }
    }
}

// Takes the last two characters of each name, so barcode12a gives 2a; a name shorter than two
// characters throws out_of_range.
TEST(BarcodeNaming, DualNames) {
    EXPECT_EQ(generate_dual_normalised_id("barcode07", "barcode11"), "barcode_external07_internal11");
    EXPECT_EQ(generate_dual_normalised_id("barcode12a", "x11"), "barcode_external2a_internal11");
    EXPECT_THROW(generate_dual_normalised_id("7", "barcode11"), std::out_of_range);
    EXPECT_THROW(generate_dual_normalised_id("barcode07", ""), std::out_of_range);
}

// Without a pattern the parts are returned as found, even external0x. With a pattern they are
// rebuilt from their numbers, and the inner trailing a is dropped (05a gives barcode05) while the
// outer one keeps it.
TEST(BarcodeNaming, ExtractDualBarcodes) {
    std::string const pattern = "barcode%02i";
    std::string outer;
    std::string inner;
    ASSERT_TRUE(extract_dual_barcodes("barcode_external07_internal11", nullptr, outer, inner));
    EXPECT_EQ(outer, "external07");
    EXPECT_EQ(inner, "internal11");
    ASSERT_TRUE(extract_dual_barcodes("barcode_external07_internal11", &pattern, outer, inner));
    EXPECT_EQ(outer, "barcode07");
    EXPECT_EQ(inner, "barcode11");
    ASSERT_TRUE(extract_dual_barcodes("barcode_external12a_internal05a", &pattern, outer, inner));
    EXPECT_EQ(outer, "barcode12a");
    EXPECT_EQ(inner, "barcode05");
    ASSERT_TRUE(extract_dual_barcodes("barcode_external0x_internal11", nullptr, outer, inner));
    EXPECT_EQ(outer, "external0x");
}

// Each name strays from the barcode_external<digits>_internal<digits> shape or has a part the
// pattern cannot rebuild. A pattern that is itself invalid throws, and outer still keeps its old
// value.
TEST(BarcodeNaming, UnrecognisedDualNamesLeaveOutputs) {
    std::string const pattern = "barcode%02i";
    for (char const* name :
         {"barcode_external_internal11", "barcode_external07", "bc_external07_internal11",
          "barcode_external07_internal11_x", "barcode__external07_internal11", "barcode_external0x_internal11",
          "barcode_external07_internal-", "barcode_external99999999999_internal11",
          "barcode_externala_internal11"}) {
        std::string outer = "o";
        std::string inner = "i";
        EXPECT_FALSE(extract_dual_barcodes(name, &pattern, outer, inner)) << name;
        EXPECT_EQ(outer, "o");
        EXPECT_EQ(inner, "i");
    }
    std::string outer = "o";
    std::string inner = "i";
    std::string const bad = "bad";
    EXPECT_THROW(extract_dual_barcodes("barcode_external07_internal11", &bad, outer, inner), std::runtime_error);
    EXPECT_EQ(outer, "o");
}

}  // namespace
}  // namespace plim::util::barcode_naming
