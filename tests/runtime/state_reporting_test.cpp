/*
 * Tests the state formatters and the process-wide provider registry. StateLogger appends typed
 * records, with begin and end markers for child sections, to a vector. JsonFormatter and
 * IndentationFormatter each turn such a vector into text that starts with a line feed, and they
 * throw on unbalanced sections or unsupported value types. The registry calls report_state on each
 * registered provider inside a section named after it, sorts sections by name and writes any
 * exception as text. Registration tokens remove their provider when reset or destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/diagnostics/state/indentation_formatter.h"
#include "common/diagnostics/state/json_formatter.h"
#include "common/diagnostics/state/state_logger.h"
#include "common/diagnostics/state/state_logging.h"
#include "common/diagnostics/state/state_provider.h"

namespace {

namespace state = common::diagnostics::state;
using state::StateRecord;

// Each helper builds a new formatter and applies it to the records.
std::string json(const std::vector<StateRecord>& records) { return state::JsonFormatter()(records); }
std::string indented(const std::vector<StateRecord>& records) { return state::IndentationFormatter()(records); }

TEST(StateFormatters, EmptyList) {
    // With no records, JSON still prints an empty object, while the indented form is only the
    // leading line feed.
    EXPECT_EQ(json({}), "\n{}");
    EXPECT_EQ(indented({}), "\n");
}

TEST(StateFormatters, ExactTextOfNestedState) {
    std::vector<StateRecord> records;
    state::StateLogger logger(records);
    // long, unsigned long, double, bool and string literals are all accepted value types.
    logger.log("signed", 5L);
    logger.log("unsigned", 5UL);
    logger.log("ratio", 0.5);
    logger.log("flag", true);
    logger.log("text", "x");
    {
        // The section writes its begin marker now and its end marker when it leaves scope, so the
        // inner section with nothing in it still appears as {}.
        auto section = logger.create_child_section("buffer");
        section.log("queued", 3);
        auto inner = section.create_child_section("empty");
    }
    // A second value under the same key is added as another record: the indented text lists both,
    // while the JSON object keeps the key's first position with the later value.
    logger.log("signed", -7L);  // replaces in place
    // A record with an empty value prints as null in JSON and as nothing after the colon when
    // indented.
    records.push_back({StateRecord::VALUE, "nothing", {}});

    EXPECT_EQ(json(records),
              "\n{\n"
              "    \"signed\": -7,\n"
              "    \"unsigned\": 5,\n"
              "    \"ratio\": 0.5,\n"
              "    \"flag\": true,\n"
              "    \"text\": \"x\",\n"
              "    \"buffer\": {\n"
              "        \"queued\": 3,\n"
              "        \"empty\": {}\n"
              "    },\n"
              "    \"nothing\": null\n"
              "}");
    // Doubles are indented with six decimals, 0.500000, but written in JSON in short form, 0.5;
    // sections are bare names with their contents indented four spaces.
    EXPECT_EQ(indented(records),
              "\n"
              "signed: 5\n"
              "unsigned: 5\n"
              "ratio: 0.500000\n"
              "flag: true\n"
              "text: x\n"
              "buffer\n"
              "    queued: 3\n"
              "    empty\n"
              "signed: -7\n"
              "nothing: \n");
}

TEST(StateFormatters, NonFiniteDoublesAreNullAndBigUnsignedStaysUnsigned) {
    std::vector<StateRecord> records;
    state::StateLogger logger(records);
    logger.log("nan", std::nan(""));
    logger.log("inf", std::numeric_limits<double>::infinity());
    logger.log("max", std::numeric_limits<unsigned long>::max());
    // Non-finite doubles become null, and the largest unsigned long is written in full rather than
    // as a negative number.
    EXPECT_EQ(json(records), "\n{\n    \"nan\": null,\n    \"inf\": null,\n    \"max\": 18446744073709551615\n}");
}

TEST(StateFormatters, MalformedListsAndUnsupportedTypesThrow) {
    struct Case {
        std::vector<StateRecord> records;
        const char* json_error;
        const char* indent_error;
    };
    // A section opened but never closed, or closed without being opened, makes each formatter
    // throw its own message.
    const Case cases[] = {
        {{{StateRecord::SECTION_BEGIN, "open", {}}}, "malformed state_table", "Malformed state_table"},
        {{{StateRecord::SECTION_END, "close", {}}}, "malformed state_table",
         "Malformed StateTable detected while formatting."},
    };
    for (const auto& c : cases) {
        try {
            json(c.records);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.json_error);
        }
        try {
            indented(c.records);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.indent_error);
        }
    }
    // float is not an accepted value type, and the message ends with the typeid name the
    // implementation gives it.
    const std::vector<StateRecord> odd{{StateRecord::VALUE, "k", 1.5f}};
    const std::string expected = std::string("invalid type held as state record value: ") + typeid(float).name();
    for (auto* formatter : {&json, &indented}) {
        try {
            (*formatter)(odd);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    // Records of an unknown kind are skipped.
    EXPECT_EQ(json({{9, "skip", 1L}}), "\n{}");
}

TEST(StateFormatters, EmptySectionNameLeavesTheListUnbalanced) {
    std::vector<StateRecord> records;
    state::StateLogger logger(records);
    { auto section = logger.create_child_section(""); }
    // An empty section name leaves the list unbalanced, so JSON formatting throws.
    EXPECT_THROW(json(records), std::runtime_error);
}

class Provider : public state::StateProvider {
public:
    explicit Provider(long value, bool fail = false, bool fail_oddly = false)
        : m_value(value), m_fail(fail), m_fail_oddly(fail_oddly) {}
    // The value is logged before any throw, so it stays in the output ahead of the error text.
    void report_state(state::StateLogger& logger) const override {
        logger.log("value", m_value);
        if (m_fail) throw std::runtime_error("broken");
        if (m_fail_oddly) throw 5;
    }

private:
    long m_value;
    bool m_fail;
    bool m_fail_oddly;
};

// Matches how the registry tells apart providers sharing a name: it appends the decimal value of
// each provider's address.
std::string address(const void* p) { return std::to_string(reinterpret_cast<std::uintptr_t>(p)); }

TEST(StateRegistry, SectionsPerProviderAndErrorsRecorded) {
    Provider single(1);
    Provider twin_a(2);
    Provider twin_b(3);
    Provider failing(4, true);
    Provider odd(5, false, true);
    auto t1 = state::context::register_provider(&single, "b_single");
    auto t2 = state::context::register_provider(&twin_a, "c_twins");
    auto t3 = state::context::register_provider(&twin_b, "c_twins");
    auto t4 = state::context::register_provider(&failing, "a_failing");
    auto t5 = state::context::register_provider(&odd, "d_odd");

    // Sections are sorted by name; a name registered once is used as it is, while each c_twins
    // provider gets its address appended; a std::exception shows its what() text, anything else
    // shows unknown.
    const std::string text = state::context::request_state(state::IndentationFormatter());
    EXPECT_EQ(text, "\n"
                    "a_failing\n"
                    "    value: 4\n"
                    "    exception reporting state: broken\n"
                    "b_single\n"
                    "    value: 1\n"
                    "c_twins_" + address(&twin_a) + "\n"
                    "    value: 2\n"
                    "c_twins_" + address(&twin_b) + "\n"
                    "    value: 3\n"
                    "d_odd\n"
                    "    value: 5\n"
                    "    error reporting state: unknown\n");
    // A null formatter ends up in a call of an empty std::function, which throws
    // bad_function_call.
    EXPECT_THROW(state::context::request_state(nullptr), std::bad_function_call);
}

TEST(StateRegistry, TokensUnregisterAndMoveAssignmentExchanges) {
    Provider first(1);
    Provider second(2);
    {
        auto holder = state::context::register_provider(&first, "tok_first");
        auto other = state::context::register_provider(&second, "tok_second");
        // Move assignment exchanges the registrations, so the one holder owned before stays alive
        // inside other, as the next check shows.
        holder = std::move(other);  // holder now has "tok_second", other keeps "tok_first"
        EXPECT_EQ(state::context::request_state(state::IndentationFormatter()),
                  "\ntok_first\n    value: 1\ntok_second\n    value: 2\n");
        // Resetting a token unregisters only its own provider.
        other.reset();
        EXPECT_EQ(state::context::request_state(state::IndentationFormatter()), "\ntok_second\n    value: 2\n");
        // Move construction leaves holder empty, so resetting it afterwards does not touch
        // tok_second.
        state::context::RegisteredProviderToken moved(std::move(holder));
        holder.reset();  // empty now: nothing happens
        EXPECT_EQ(state::context::request_state(state::IndentationFormatter()), "\ntok_second\n    value: 2\n");
    }
    // The names stay in the registry with no providers, and produce no section.
    EXPECT_EQ(state::context::request_state(state::JsonFormatter()), "\n{}");
}

}  // namespace
