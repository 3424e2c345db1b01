/*
 * Checks how trace rules decide a domain's mode: exact names, "prefix*" patterns, "hftrace::"
 * domains that need an exact rule, the exclude keyword, the default mode for rules with no
 * keyword, and verbose_log, which depends on the logging core. Each case first calls configure,
 * which sets the default mode and loads rules from a stream. It then calls decide, which builds a
 * fresh context for the domain and reads its mode. The rules live in one process-wide
 * configuration, so every test configures before it decides.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/enabled_trace_context.h"
#include "common/diagnostics/tracing/testability.h"
#include "common/diagnostics/tracing/trace_configuration.h"
#include "common/logging/attribute_keywords.h"
#include "log_capture.h"

namespace {

namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;

// The mode a domain would get, none when disabled.
TraceMode decide(const std::string& domain) {
    // A new context is created on each call, so the current rules apply rather than a decision
    // kept for a type.
    auto context = tracing::details::create_trace_context(domain);
    if (!context->is_active()) return TraceMode::none;
    // An active context must be an EnabledTraceContext whose name is the domain with "::"
    // appended, ready for a method name.
    auto* enabled = dynamic_cast<tracing::details::EnabledTraceContext*>(context.get());
    EXPECT_NE(enabled, nullptr);
    EXPECT_EQ(enabled->name(), domain + "::");
    return enabled->mode();
}

// custom is the default so that a rule without a keyword is distinguishable from the explicit
// modes the table checks.
void configure(const std::string& text, TraceMode default_mode = TraceMode::custom) {
    tracing::testability::set_default_trace_mode(default_mode);
    std::istringstream input(text);
    tracing::testability::configure_trace_domains(input);
}

// default_mode is the mode a rule without a keyword receives; it is custom unless a case sets it.
struct Case {
    const char* name;
    const char* rules;
    const char* domain;
    TraceMode expected;
    TraceMode default_mode = TraceMode::custom;
};

class RulePrecedence : public ::testing::TestWithParam<Case> {};

TEST_P(RulePrecedence, DecidesTheDomain) {
    const auto& c = GetParam();
    configure(c.rules, c.default_mode);
    EXPECT_EQ(decide(c.domain), c.expected) << c.rules;
}

// A prefix rule and an exact rule that both match "quorvel::Client". They show that the exact rule
// wins while the prefix still covers other names.
const char* const NESTED = "quorvel::* stderr\nquorvel::Client trace_file\n";

// The cases establish these rules: an exact rule beats a prefix, and a longer prefix beats a
// shorter one whatever their order. A later exact rule replaces an earlier one, and an exclude on
// a matching prefix or exact name disables. '*' works only as the final character, and a bare "*"
// covers every domain except hftrace ones. Keywords are case-sensitive, and an unknown one
// disables. '#' as the second token leaves the default mode, and tokens after the second are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, RulePrecedence,
    ::testing::Values(
        Case{"no_rules", "", "quorvel::Client", TraceMode::none},
        Case{"no_rules_verbose_default", "", "quorvel::Client", TraceMode::none, TraceMode::verbose_log},
        Case{"exact_beats_prefix", NESTED, "quorvel::Client", TraceMode::trace_file},
        Case{"prefix_covers_sibling", NESTED, "quorvel::ReadBuffer", TraceMode::stderr},
        Case{"hftrace_needs_exact", NESTED, "hftrace::quorvel::Client", TraceMode::none},
        Case{"star_alone_enables_all", "* stdout\n", "ipc_tools::RequestBroker", TraceMode::stdout},
        Case{"star_alone_skips_hftrace", "* stdout\n", "hftrace::quorvel::Client", TraceMode::none},
        Case{"exact_hftrace", "* stdout\nhftrace::quorvel::Client stderr\n", "hftrace::quorvel::Client",
             TraceMode::stderr},
        Case{"star_as_second_token", "quorvel::Client *\n", "quorvel::Client", TraceMode::none},
        Case{"no_keyword_uses_default", "quorvel::Client\n", "quorvel::Client", TraceMode::custom},
        Case{"no_keyword_default_none", "quorvel::Client\n", "quorvel::Client", TraceMode::none, TraceMode::none},
        Case{"third_token_ignored", "quorvel::Client stdout # note\n", "quorvel::Client", TraceMode::stdout},
        Case{"comment_as_second_token", "  quorvel::Client   #stdout  \n", "quorvel::Client", TraceMode::custom},
        Case{"keyword_case_matters", "quorvel::Client Stdout\n", "quorvel::Client", TraceMode::none},
        Case{"excluded_prefix_beats_exact", "quorvel::* exclude\nquorvel::Client stdout\n", "quorvel::Client",
             TraceMode::none},
        Case{"excluded_exact", "quorvel::* stdout\nquorvel::Client exclude\n", "quorvel::Client", TraceMode::none},
        Case{"excluded_exact_leaves_sibling", "quorvel::* stdout\nquorvel::Client exclude\n", "quorvel::Other",
             TraceMode::stdout},
        Case{"last_exact_wins", "quorvel::Client stdout\nquorvel::Client stderr\n", "quorvel::Client",
             TraceMode::stderr},
        Case{"longer_prefix_first", "quorvel::* stderr\nquorvel::Cl* stdout\n# comment\n", "quorvel::Client",
             TraceMode::stdout},
        Case{"inner_star_is_literal", "quor*vel::Client stdout\n", "quorvel::Client", TraceMode::none},
        Case{"comment_line", "# quorvel::Client stdout\n", "quorvel::Client", TraceMode::none},
        Case{"crlf_and_blanks", "\r\n   \n\tquorvel::Client\twin_dbg_out\r\n", "quorvel::Client",
             TraceMode::win_dbg_out}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TraceConfiguration, LongestPrefixWithModeNoneDisables) {
    configure("quorvel::* stdout\n");
    // A longer prefix added with mode none takes precedence over "quorvel::*", disabling only
    // names under "quorvel::Cl".
    tracing::details::TraceConfiguration::instance().add_trace_domain_mode("quorvel::Cl*", TraceMode::none);
    EXPECT_EQ(decide("quorvel::Client"), TraceMode::none);
    EXPECT_EQ(decide("quorvel::Other"), TraceMode::stdout);
}

TEST(TraceConfiguration, EnabledDomainListIsTrimmedAndSkipsEmptyItems) {
    tracing::testability::set_default_trace_mode(TraceMode::stderr);
    // Each comma-separated item is trimmed and empty items are dropped. The listed domains get the
    // default mode, stderr here, and match exactly, so " a::B" with a leading space stays
    // disabled.
    tracing::testability::set_enabled_trace_domains("  a::B , ,c::* ,");
    EXPECT_EQ(decide("a::B"), TraceMode::stderr);
    EXPECT_EQ(decide("c::Anything"), TraceMode::stderr);
    EXPECT_EQ(decide("a::C"), TraceMode::none);
    EXPECT_EQ(decide(" a::B"), TraceMode::none);
}

TEST(TraceConfiguration, UnreadablePathLogsAndClearsTheRules) {
    configure("a::B stdout\n");
    runtime_test::LogCapture capture;
    // A path that cannot be read logs one info line and leaves no rules, so the earlier "a::B"
    // rule stops applying.
    tracing::testability::configure_trace_domains(std::string("/no/such/domains.txt"));
    EXPECT_EQ(decide("a::B"), TraceMode::none);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "info|3|void common::diagnostics::tracing::testability::configure_trace_domains(const std::string&)|"
              "Could not read trace configuration file: /no/such/domains.txt");
    // An empty path changes nothing.
    configure("a::B stdout\n");
    tracing::testability::configure_trace_domains(std::string());
    EXPECT_EQ(decide("a::B"), TraceMode::stdout);
}

TEST(TraceConfiguration, VerboseLogDomainFollowsTheVerboseLogger) {
    namespace attrs = common::logging::attributes;
    configure("on::Domain verbose_log\noff::Domain verbose_log\n");
    EXPECT_EQ(decide("on::Domain"), TraceMode::verbose_log);
    // With verbose records filtered out, a verbose_log domain decides to none even though its rule
    // names a mode; the same holds with logging switched off. Filter and enable state are restored
    // afterwards for later tests.
    boost::log::core::get()->set_filter(attrs::severity != attrs::SeverityLevel::verbose);
    EXPECT_EQ(decide("off::Domain"), TraceMode::none);
    boost::log::core::get()->reset_filter();
    boost::log::core::get()->set_logging_enabled(false);
    EXPECT_EQ(decide("off::Domain"), TraceMode::none);
    boost::log::core::get()->set_logging_enabled(true);
}

}  // namespace
