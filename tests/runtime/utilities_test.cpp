/*
 * Tests small helpers from common: ISO-8601 time shifting, removal of a trailing carriage return
 * and a leading byte-order mark, whitespace removal, and printf-style formatting. It also covers
 * path canonicalisation, the running program's path, thread-safe time breakdown and qualified type
 * names. Each test stands alone; MakeCanonicalPath changes the working directory and restores it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include <filesystem>

#include "common/utilities/class_name.h"
#include "common/utilities/path_utilities.h"
#include "common/utilities/string_utilities.h"
#include "common/utilities/time_utilities.h"

namespace outer::inner {
struct Widget {};
template <typename T>
class Box {};
}  // namespace outer::inner

namespace {

// Any offset is folded into UTC and written "+00:00", "Z" input stays "Z", fractional seconds are
// dropped, and unparsable or empty text counts as the epoch. For example, 23:59:59.750+01:00 is
// 22:59:59.750 UTC, and adding 2 s gives 23:00:01+00:00.
TEST(AdjustTime, ShiftsAndRewritesInTheFormThatMatched) {
    struct Case {
        const char* input;
        long seconds;
        const char* expected;
    };
    const Case cases[] = {
        {"2024-01-31T23:59:59.750+01:00", 2, "2024-01-31T23:00:01+00:00"},
        {"2024-01-31T23:59:59Z", 2, "2024-02-01T00:00:01Z"},
        {"2024-02-28T23:59:59Z", 1, "2024-02-29T00:00:00Z"},
        {"2024-01-01T00:00:00-02:30", 0, "2024-01-01T02:30:00+00:00"},
        {"2024-01-01T00:00:10Z", -20, "2023-12-31T23:59:50Z"},
        {"not a time", 5, "1970-01-01T00:00:05Z"},
        {"", 0, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::adjust_time(c.input, c.seconds), c.expected) << c.input;
    }
}

TEST(CleanString, RemovesOneCarriageReturnThenOneByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string input;
        std::string expected;
    };
    // Only one '\r' is removed from the end, then only one mark from the start. The two-byte
    // prefix of a mark is left untouched.
    const Case cases[] = {
        {"", ""},
        {"\r", ""},
        {bom + "\r", ""},
        {"a\r\r", "a\r"},
        {bom + "a\tb\r", "a\tb"},
        {bom + bom + "x", bom + "x"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::clean_string(c.input), c.expected);
    }
}

TEST(Trim, RemovesWhiteSpaceEverywhere) {
    // Whitespace inside the text is removed too, not only at the ends.
    EXPECT_EQ(common::trim(" a b\t c\n"), "abc");
    EXPECT_EQ(common::trim(" \t\r\n"), "");
    EXPECT_EQ(common::trim("abc"), "abc");
}

TEST(Sprintf, FormatsAroundTheStackBufferBoundary) {
    // Lengths 1023 to 1025 sit on the stack-buffer boundary and 5000 lies well past it; each must
    // come back whole.
    for (std::size_t length : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
        const std::string body(length, 'x');
        const std::string text = common::Sprintf("%s", body.c_str());
        EXPECT_EQ(text.size(), length);
        EXPECT_EQ(text, body);
    }
    EXPECT_EQ(common::Sprintf("%d-%s-%.2f", 42, "ab", 1.5), "42-ab-1.50");
    const std::string long_tail(1500, 'y');
    EXPECT_EQ(common::Sprintf("%05d%s", 7, long_tail.c_str()), "00007" + long_tail);
}

TEST(MakeCanonicalPath, ResolvesRelativePathsAndKeepsOthers) {
    // An empty path, an absolute path to nothing, and an absolute path containing ".." all come
    // back unchanged.
    EXPECT_EQ(common::make_canonical_path(""), "");
    EXPECT_EQ(common::make_canonical_path("/no/such/file/anywhere"), "/no/such/file/anywhere");
    EXPECT_EQ(common::make_canonical_path("/tmp/../tmp"), "/tmp/../tmp");

    const auto folder = std::filesystem::temp_directory_path() / ("canon_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "file.txt") << "x";
    const auto saved = std::filesystem::current_path();
    // Relative paths resolve against the working directory, so the test switches to its own folder
    // and switches back afterwards.
    std::filesystem::current_path(folder);
    EXPECT_EQ(common::make_canonical_path("./sub/../sub/file.txt"),
              std::filesystem::canonical(folder / "sub" / "file.txt").string());
    try {
        common::make_canonical_path("missing.txt");
        ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& e) {
        // A relative path to a missing file throws with the path and the system's error text.
        EXPECT_STREQ(e.what(), "Error while converting relative path missing.txt to file: No such file or directory");
    }
    std::filesystem::current_path(saved);
    std::filesystem::remove_all(folder);
}

TEST(ExecutablePath, NamesThisTestProgram) {
    const auto path = common::executable_path();
    EXPECT_TRUE(path.is_absolute());
    // The name the test binary is built under.
    EXPECT_EQ(path.filename().string(), "runtime_utilities_test");
}

TEST(BrokenDownTime, ConvertsWithoutSharedState) {
    // 86400 + 3661 seconds is one day, one hour, one minute and one second after the epoch:
    // 1970-01-02 01:01:01 UTC.
    const time_t when = 86400 + 3661;
    const std::tm utc = common::gmtime_threadsafe(&when);
    EXPECT_EQ(utc.tm_year, 70);
    EXPECT_EQ(utc.tm_mday, 2);
    EXPECT_EQ(utc.tm_hour, 1);
    EXPECT_EQ(utc.tm_min, 1);
    EXPECT_EQ(utc.tm_sec, 1);
    const std::tm local = common::localtime_threadsafe(&when);
    // Local time depends on the zone, so only the minute modulo 15 is checked, which holds in
    // zones offset by multiples of 15 minutes.
    EXPECT_EQ(local.tm_min % 15, 1 % 15);
}

TEST(ClassName, GivesTheQualifiedNameWithoutKeywords) {
    // Names keep their full namespaces, template arguments included, and built-in types give their
    // plain name.
    EXPECT_EQ(common::ClassName<outer::inner::Widget>::class_name(), "outer::inner::Widget");
    EXPECT_EQ(common::ClassName<outer::inner::Box<outer::inner::Widget>>::class_name(),
              "outer::inner::Box<outer::inner::Widget>");
    EXPECT_EQ(common::ClassName<int>::class_name(), "int");
}

}  // namespace
