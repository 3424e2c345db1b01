/*
 * Checks that format_pretty_function cuts the signature held in a record's "Function" value down
 * to a qualified name, using a table of signatures with the text expected for each. The helper
 * builds a record view from attribute values, runs the formatter into a string-backed stream and
 * returns what was written. Further tests cover records whose "Function" value is missing or not a
 * string, and the attribute name helper.
 */
#include "common/logging/format_pretty_function.h"

#include <string>

#include <boost/log/utility/formatting_ostream.hpp>
#include <gtest/gtest.h>

#include "common/logging/function_attribute_name.h"
#include "logging/record_maker.h"

namespace common::logging::expressions::detail {
namespace {

// One row of the table: the text stored as "Function" and the exact text expected back; for
// example "int ns::f" has no "(" yet still loses its return type and blank, giving "ns::f".
struct Case {
    char const* signature;
    char const* printed;
};

// The examples are signatures as GCC spells them for functions of this system.
Case const CASES[] = {
    {"void common::{anonymous}::default_exception_handler(const std::exception&)",
     "common::{anonymous}::default_exception_handler"},
    {"virtual void ContextBuilder::initialise()", "ContextBuilder::initialise"},
    {"void common::logging::LoggerGroup::updateStreamSink(common::logging::Loggers, common::logging::SinkOptions&&)",
     "common::logging::LoggerGroup::updateStreamSink"},
    {"virtual quorvel::RequestBrokerAdapter* quorvel::ConnectionProtocol::establish_server_connection(const "
     "ipc_tools::ConnectionInfo&, uint32_t)",
     "quorvel::ConnectionProtocol::establish_server_connection"},
    {"quorvel::ClientConnectionState::ClientConnectionState()::<lambda(const std::exception&)>",
     "quorvel::ClientConnectionState::ClientConnectionState"},
    {"{anonymous}::ActiveTraceContext::<lambda(const std::string&)>", "{anonymous}::ActiveTraceContext::<lambda"},
    // Edge cases.
    {"int ns::f", "ns::f"},                                  // no "(": not cut
    {"(void)", ""},                                           // begins with "("
    {"void ns::Functor::operator()(int) const", "ns::Functor::operator"},
    {"bool ns::operator<(const ns::A&, const ns::A&)", "ns::operator<"},  // "<" without ">"
    {"void ns::operator<<(int)", "ns::operator<<"},
    {"std::vector<int> ns::A<T>::f() [with T = int]", "std::vector<>::f"},
    {"void ns::Queue<T>::push(T&&) [with T = std::pair<int, int>]", "ns::Queue<>::push"},
    {"std::map<int, int> ns::g()", "ns::g"},
    {"ns::X::operator bool() const", "bool"},
    {"std::function<void(int)> ns::f()", "std::function<void"},
    {"void ns::a>b<c", "ns::a>b<"},  // last ">" before first "<": the rest goes
    {"void ns::f<int> ", ""},         // ends in a blank
    {"", ""},
};

// The stream is flushed before returning so that everything the formatter wrote has reached out.
std::string format(quorvel_test::AttributeValues const& values) {
    boost::log::record_view view = quorvel_test::make_record_view(values);
    std::string out;
    boost::log::formatting_ostream stream(out);
    format_pretty_function(view, stream);
    stream.flush();
    return out;
}

// Each failure is tagged with its signature, so a broken row can be found in the table directly.
TEST(FormatPrettyFunctionTest, shortens_signatures) {
    for (auto const& c : CASES) {
        EXPECT_EQ(format({quorvel_test::value("Function", std::string(c.signature))}), c.printed) << c.signature;
    }
}

// An empty value set and an int stored as "Function" both give empty output: only a std::string
// value is printed.
TEST(FormatPrettyFunctionTest, writes_nothing_without_a_string_value) {
    EXPECT_EQ(format({}), "");
    EXPECT_EQ(format({quorvel_test::value("Function", 42)}), "");
}

// Two calls compare equal, and the name reads "Function", the same name the records in these tests
// use.
TEST(FormatPrettyFunctionTest, attribute_name_is_registered_once) {
    EXPECT_EQ(attributes::names::function(), attributes::names::function());
    EXPECT_EQ(attributes::names::function().string(), "Function");
}

}  // namespace
}  // namespace common::logging::expressions::detail
