/*
 * Checks CreateLogFormatters across all 32 combinations of the five show_ flags of
 * FormatterSettings. settings_of turns a five-bit index into flags, and Parts::line builds the
 * expected text for the same index from one piece per decoration, so each case yields one expected
 * line per layout. The cases cover a full record, no values, values of the wrong types, and an
 * out-of-range severity with a wide message; a second test pins a few whole lines.
 */
#include "common/logging/log_formatters.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/detail/thread_id.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <gtest/gtest.h>

#include "common/logging/severity_level.h"
#include "logging/record_maker.h"

namespace common::logging {
namespace {

using attributes::SeverityLevel;
using quorvel_test::value;

// A new formatter is built for each call, the record is written into a string-backed stream, and
// the stream is flushed before the line is read.
std::string format(FormatterSettings const& settings, quorvel_test::AttributeValues const& values) {
    auto const formatter = CreateLogFormatters(settings);
    auto const record = quorvel_test::make_record_view(values);
    std::string line;
    boost::log::formatting_ostream stream(line);
    formatter(record, stream);
    stream.flush();
    return line;
}

// Bits from high to low are time, channel, severity, function and thread; index 10 is 8 + 2, so
// only channel and function are shown.
FormatterSettings settings_of(unsigned index) {
    FormatterSettings settings;
    settings.show_timestamp = (index & 16) != 0;
    settings.show_channel = (index & 8) != 0;
    settings.show_severity = (index & 4) != 0;
    settings.show_function = (index & 2) != 0;
    settings.show_thread_id = (index & 1) != 0;
    return settings;
}

// The texts of the five decorations for one record, in line order; a layout
// is the concatenation of the parts its flags switch on, then the message.
struct Parts {
    std::string time, channel, severity, function, thread, message;

    // Uses the same bit meanings as settings_of, and concatenates in line order with the message
    // last.
    std::string line(unsigned index) const {
        return ((index & 16) ? time : "") + ((index & 8) ? channel : "") + ((index & 4) ? severity : "") +
               ((index & 2) ? function : "") + ((index & 1) ? thread : "") + message;
    }
};

// Formats the native id as 0x followed by 16 zero-padded hex digits, so a native id of 255 gives
// 0x00000000000000ff.
std::string thread_text(boost::log::attributes::current_thread_id::value_type const& id) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016" PRIxMAX, static_cast<std::uintmax_t>(id.native_id()));
    return text;
}

TEST(LogFormattersTest, the_32_layouts) {
    // A real id of the running thread, so the expected thread text can be computed with
    // thread_text.
    auto const thread = boost::log::aux::this_thread::get_id();
    auto const time = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 2),
                                               boost::posix_time::time_duration(3, 4, 5) +
                                                   boost::posix_time::microseconds(123));
    // The 123 microseconds appear as the .000123 fraction in the expected time text.
    quorvel_test::AttributeValues const full = {
        value("TimeStamp", time),
        value("Channel", std::string("info")),
        value("Severity", SeverityLevel::info),
        value("Function", std::string("void quorvel::Client::worker_loop()")),
        value("ThreadID", thread),
        value("Message", std::string("hello")),
    };
    // Every value here has a type other than the one it has in the full record.
    quorvel_test::AttributeValues const wrong_types = {
        value("TimeStamp", std::string("2024")),  value("Channel", 8),
        value("Severity", 4),                     value("Function", 2),
        value("ThreadID", std::string("0x1")),    value("Message", 1),
    };

    struct Case {
        char const* what;
        quorvel_test::AttributeValues values;
        Parts parts;
    };
    Case const cases[] = {
        {"every value present",
         full,
         {"2024-01-02 03:04:05.000123 ", "[zol/info] ", "{info} ", "quorvel::Client::worker_loop: ",
          "(thread: " + thread_text(thread) + ") ", "hello"}},
        // A missing or mistyped value leaves the literals around it standing;
        // only the time stamp vanishes with its blank.
        {"no attributes", {}, {"", "[zol/] ", "{} ", ": ", "(thread: ) ", ""}},
        {"values of other types", wrong_types, {"", "[zol/] ", "{} ", ": ", "(thread: ) ", ""}},
        {"level outside the scale and wide message",
         {value("Severity", static_cast<SeverityLevel>(9)), value("Message", std::wstring(L"wide"))},
         {"", "[zol/] ", "{unknown} ", ": ", "(thread: ) ", "wide"}},
    };
    // Four cases times 32 layouts gives 128 checks, each labelled with its case and layout number.
    for (auto const& c : cases) {
        for (unsigned index = 0; index < 32; ++index) {
            EXPECT_EQ(format(settings_of(index), c.values), c.parts.line(index)) << c.what << ", layout " << index;
        }
    }
}

// These values have no ThreadID, so layout 31 still prints "(thread: ) " with nothing inside, and
// a time of whole seconds prints the fraction .000000.
TEST(LogFormattersTest, full_line_reads_as_documented) {
    auto const time = boost::posix_time::ptime(boost::gregorian::date(2024, 12, 31),
                                               boost::posix_time::time_duration(23, 59, 59));
    quorvel_test::AttributeValues const values = {
        value("TimeStamp", time),
        value("Channel", std::string("error")),
        value("Severity", SeverityLevel::error),
        value("Function", std::string("void ns::f(int)")),
        value("Message", std::string("text")),
    };
    EXPECT_EQ(format(settings_of(31), values),
              "2024-12-31 23:59:59.000000 [zol/error] {error} ns::f: (thread: ) text");
    // Layout 0 shows no decorations, only the message; layout 10 shows channel and function.
    EXPECT_EQ(format(settings_of(0), values), "text");
    EXPECT_EQ(format(settings_of(10), values), "[zol/error] ns::f: text");
}

}  // namespace
}  // namespace common::logging
