/*
 * Checks MapWrapper and Metadata, maps from string keys to values held as one of a fixed set of
 * alternatives, chosen by the exact static type passed to insert. extract yields a pointer only
 * for the matching alternative. get_as_string formats numbers in fixed notation, check_type and
 * get_keys report types, and write_to_stream renders the whole map in key order. merge, validate
 * against a Schema of expected types, and the copy, move and swap members are checked for what
 * they leave in each map.
 */
#include "plim/data_wrappers/v3/metadata.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using plim::data_wrappers::v3::MapWrapper;
using plim::data_wrappers::v3::Metadata;
using plim::data_wrappers::v3::Schema;

// Captures what write_to_stream prints as a string.
std::string text_of(const MapWrapper& map) {
    std::ostringstream stream;
    map.write_to_stream(stream);
    return stream.str();
}

// Inserts value under one key and checks the alternative that check_type reports; a failure
// message names T.
template <typename T>
void expect_stored_as(const T& value, const std::type_info& expected) {
    MapWrapper map;
    map.insert("k", value);
    EXPECT_EQ(map.check_type("k"), expected) << typeid(T).name();
}

// No conversion ever happens: the alternative is the exact static type.
static_assert(!plim::data_wrappers::v3::is_value_type_v<char>);
static_assert(!plim::data_wrappers::v3::is_value_type_v<long long>);
static_assert(!plim::data_wrappers::v3::is_value_type_v<const char*>);
static_assert(!plim::data_wrappers::v3::is_value_type_v<long double>);

TEST(MetadataTest, AlternativeIsChosenByExactStaticType) {
    expect_stored_as(true, typeid(bool));
    expect_stored_as(static_cast<signed char>(-1), typeid(std::int8_t));
    expect_stored_as(static_cast<unsigned char>(1), typeid(std::uint8_t));
    expect_stored_as(static_cast<short>(1), typeid(std::int16_t));
    expect_stored_as(static_cast<unsigned short>(1), typeid(std::uint16_t));
    expect_stored_as(1, typeid(std::int32_t));
    expect_stored_as(1u, typeid(std::uint32_t));
    expect_stored_as(1L, typeid(std::int64_t));
    expect_stored_as(1UL, typeid(std::uint64_t));
    expect_stored_as(1.0f, typeid(float));
    expect_stored_as(1.0, typeid(double));
    expect_stored_as(std::string("x"), typeid(std::string));

    MapWrapper map;
    map.insert("k", 7);
    std::int64_t* wide = nullptr;
    std::uint32_t* unsigned_value = nullptr;
    // extract does no conversion: an int32 value can't be read through an int64 or a uint32
    // pointer.
    EXPECT_FALSE(map.extract("k", wide));
    EXPECT_FALSE(map.extract("k", unsigned_value));
    // An absent key reports void instead of throwing.
    EXPECT_EQ(map.check_type("absent"), typeid(void));
}

// bool prints as 1 or 0, and int8 and uint8 print as numbers rather than characters. float and
// double print with six fixed decimals, so 1e-9 comes out as 0.000000.
TEST(MetadataTest, TextFormOfEveryAlternative) {
    MapWrapper map;
    map.insert("bool_true", true);
    map.insert("bool_false", false);
    map.insert("int8", static_cast<std::int8_t>(-128));
    map.insert("uint8", static_cast<std::uint8_t>(200));
    map.insert("int16", static_cast<std::int16_t>(-32768));
    map.insert("uint16", static_cast<std::uint16_t>(65535));
    map.insert("int32", static_cast<std::int32_t>(-7));
    map.insert("uint32", static_cast<std::uint32_t>(4294967295u));
    map.insert("int64", std::numeric_limits<std::int64_t>::min());
    map.insert("uint64", std::numeric_limits<std::uint64_t>::max());
    map.insert("float", 1.5f);
    map.insert("float_small", 0.1f);
    map.insert("float_negative", -0.25f);
    map.insert("double_tiny", 1e-9);
    map.insert("string", std::string("two words"));

    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"bool_true", "1"},
        {"bool_false", "0"},
        {"int8", "-128"},
        {"uint8", "200"},
        {"int16", "-32768"},
        {"uint16", "65535"},
        {"int32", "-7"},
        {"uint32", "4294967295"},
        {"int64", "-9223372036854775808"},
        {"uint64", "18446744073709551615"},
        {"float", "1.500000"},
        {"float_small", "0.100000"},
        {"float_negative", "-0.250000"},
        {"double_tiny", "0.000000"},
        {"string", "two words"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map.get_as_string(c.key), c.text) << c.key;
    }
}

TEST(MetadataTest, LargestDoubleRendersInFull) {
    MapWrapper map;
    map.insert("max", DBL_MAX);
    map.insert("lowest", -DBL_MAX);
    const std::string max_text = map.get_as_string("max");
    // Fixed notation writes every integer digit: DBL_MAX has 309 digits before the point, and
    // ".000000" brings the total to 316 characters.
    EXPECT_EQ(max_text.size(), 316u);
    EXPECT_EQ(max_text.rfind("179769313486231570", 0), 0u);
    EXPECT_EQ(max_text.substr(max_text.size() - 7), ".000000");
    EXPECT_EQ(map.get_as_string("lowest"), "-" + max_text);
}

TEST(MetadataTest, OverwriteTakesTheNewAlternative) {
    MapWrapper map;
    map.insert("k", true);
    // Inserting an existing key replaces both the value and its alternative, so the map still has
    // one entry.
    map.insert("k", 7);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.check_type("k"), typeid(std::int32_t));
    bool sentinel = true;
    bool* flag = &sentinel;  // must be overwritten with null
    EXPECT_FALSE(map.extract("k", flag));
    EXPECT_EQ(flag, nullptr);
    EXPECT_EQ(map.get_as_string("k"), "7");
}

TEST(MetadataTest, ExtractGivesAWritablePointerAndLeavesItAloneWhenAbsent) {
    MapWrapper map;
    map.insert("n", 5);
    std::int32_t* number = nullptr;
    // The pointer aims at the stored value, so writing through it changes what get_as_string
    // prints. For an absent key the pointer is left alone, whereas a type mismatch sets it to
    // null.
    ASSERT_TRUE(map.extract("n", number));
    *number = 6;
    EXPECT_EQ(map.get_as_string("n"), "6");

    std::string sentinel;
    std::string* text = &sentinel;
    EXPECT_FALSE(map.extract("absent", text));
    EXPECT_EQ(text, &sentinel);
}

TEST(MetadataTest, EmplaceMovesTheString) {
    MapWrapper map;
    std::string value(100, 'v');
    map.emplace("s", std::move(value));
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(map.get_as_string("s"), std::string(100, 'v'));
}

TEST(MetadataTest, AbsentKeyErrorsNameTheKey) {
    MapWrapper map;
    map.insert("present", 1);
    // get_as_string and remove both throw out_of_range naming the key, and the failed remove
    // leaves the map as it was.
    try {
        map.get_as_string("x");
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Key 'x' not found.");
    }
    try {
        map.remove("depth");
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Key 'depth' not found.");
    }
    EXPECT_EQ(map.size(), 1u);
    map.remove("present");
    EXPECT_TRUE(map.empty());
}

TEST(MetadataTest, StreamTextAndKeyOrderFollowBytes) {
    MapWrapper map;
    // Entries print as (key=value) joined by ", " inside braces, and an empty map prints as {}.
    // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), and "a" comes before its
    // extension "ab".
    EXPECT_EQ(text_of(map), "{}");
    map.insert("a", 1);
    EXPECT_EQ(text_of(map), "{ (a=1) }");
    map.insert("b", 2);
    EXPECT_EQ(text_of(map), "{ (a=1), (b=2) }");

    map.clear();
    map.insert("ab", std::string("x"));
    map.insert("a", 1.0);
    map.insert("B", true);
    const auto keys = map.get_keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].name, "B");
    EXPECT_EQ(keys[0].type, std::type_index(typeid(bool)));
    EXPECT_EQ(keys[1].name, "a");
    EXPECT_EQ(keys[1].type, std::type_index(typeid(double)));
    EXPECT_EQ(keys[2].name, "ab");
    EXPECT_EQ(keys[2].type, std::type_index(typeid(std::string)));

    Metadata metadata;
    metadata.insert("z", static_cast<std::uint8_t>(9));
    std::ostringstream stream;
    // write_to_stream returns the stream, so further output can be chained onto it.
    metadata.write_to_stream(stream) << "!";
    EXPECT_EQ(stream.str(), "{ (z=9) }!");
}

TEST(MetadataTest, MergeReplacesValueAndAlternative) {
    MapWrapper source;
    source.insert("a", 1);
    source.insert("b", 2);
    MapWrapper target;
    target.insert("b", std::string("old"));
    target.insert("c", 3.5);

    // Each source entry is written into target, so b's string becomes the int32 2 while c is kept.
    // The source is left intact, and merging a map into itself changes nothing.
    target.merge(source);
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(target.get_as_string("a"), "1");
    EXPECT_EQ(target.get_as_string("b"), "2");
    EXPECT_EQ(target.check_type("b"), typeid(std::int32_t));
    EXPECT_EQ(target.get_as_string("c"), "3.500000");
    EXPECT_EQ(source.size(), 2u);

    target.merge(target);
    EXPECT_EQ(target.size(), 3u);
}

TEST(MetadataTest, ValidateReportsRejectedKeysAndErases) {
    MapWrapper map;
    map.insert("a", 1);
    map.insert("b", true);
    map.insert("u", 1u);

    // validate returns every key whose stored type differs from the schema's or that the schema
    // doesn't name, so an empty schema rejects all three. The second argument decides whether the
    // rejected keys are also erased.
    const auto all = map.validate(Schema{}, false);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(map.size(), 3u);

    // "missing" is named by the schema but absent here: not reported.
    const Schema schema{{"a", typeid(std::int32_t)},
                        {"u", typeid(std::int32_t)},
                        {"missing", typeid(bool)}};
    const auto rejected = map.validate(schema, false);
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected.at("b"), std::type_index(typeid(bool)));
    EXPECT_EQ(rejected.at("u"), std::type_index(typeid(std::uint32_t)));
    EXPECT_EQ(map.size(), 3u);

    map.validate(schema, true);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.exists("a"));
    EXPECT_FALSE(map.exists("missing"));
}

TEST(MetadataTest, BuildingFromMapAndSchema) {
    auto make = [] {
        MapWrapper map;
        map.insert("a", 1);
        map.insert("b", true);
        return map;
    };
    MapWrapper kept_source = make();
    // Building from a map moves its entries out. An empty schema keeps every entry, while a
    // non-empty schema drops the entries it doesn't accept.
    const Metadata kept(std::move(kept_source), Schema{});
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept_source.empty());

    const Metadata filtered(make(), Schema{{"a", typeid(std::int32_t)}});
    EXPECT_EQ(filtered.size(), 1u);
    EXPECT_TRUE(filtered.exists("a"));
}

TEST(MetadataTest, CopiesAreDeepAndMovedFromMapsStayUsable) {
    Metadata original;
    original.insert("s", std::string("one"));

    // Copies are deep, so changing the copy's string leaves the original as it was. Assignment
    // drops the target's old keys, and self-assignment keeps the contents. A moved-from map is
    // empty and still accepts inserts.
    Metadata copy(original);
    copy.insert("s", std::string("two"));
    EXPECT_EQ(original.get_as_string("s"), "one");

    Metadata assigned;
    assigned.insert("gone", 1);
    assigned = original;
    EXPECT_FALSE(assigned.exists("gone"));
    EXPECT_EQ(assigned.get_as_string("s"), "one");
    const Metadata& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.get_as_string("s"), "one");

    Metadata moved(std::move(copy));
    EXPECT_EQ(moved.get_as_string("s"), "two");
    EXPECT_TRUE(copy.empty());
    copy.insert("again", 1);
    EXPECT_EQ(copy.size(), 1u);

    Metadata target;
    target.insert("old", 1);
    target = std::move(moved);
    EXPECT_EQ(target.get_as_string("s"), "two");
    EXPECT_FALSE(target.exists("old"));
    EXPECT_TRUE(moved.empty());
    moved.insert("again", 2);
    EXPECT_EQ(moved.get_as_string("again"), "2");

    MapWrapper left;
    left.insert("l", 1);
    MapWrapper right;
    left.swap(right);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(right.exists("l"));
}

}  // namespace
