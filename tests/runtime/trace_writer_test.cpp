/*
 * Tests the trace line layout and the writer that delivers lines from a queue. The suite routes
 * every widgets domain, plus Gadget's exact hftrace domain, to a custom writer that appends lines
 * to g_collected under its mutex. take calls flush first so posted lines have arrived, then moves
 * them out, and each test drains it before starting. The cases cover entry, message and exit
 * layouts, traces that close during unwinding, lazily built messages, decisions kept per type,
 * failing writers and per-thread ordering.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/enabled_trace_context.h"
#include "common/diagnostics/tracing/flush.h"
#include "common/diagnostics/tracing/testability.h"
#include "common/diagnostics/tracing/trace_configuration.h"
#include "common/diagnostics/tracing/trace_domain.h"

namespace quorvel {
// A class with no exact hftrace rule, so its high-frequency domain stays disabled.
class ReadBuffer {};
}  // namespace quorvel

namespace widgets {
// A traced class and a tag type, as the library's own classes use them.
class Gadget : private common::diagnostics::tracing::TraceDomain<Gadget> {
public:
    void work(bool fail) {
        // The returned trace writes an entry line now and a leave line when it leaves scope,
        // including when the throw below unwinds it.
        auto trace = create_trace("work");
        trace.message("halfway");
        if (fail) throw std::runtime_error("failed");
    }
    void per_read(std::atomic<int>& built) {
        // The builder runs only when the hftrace domain is active; built counts how often it ran.
        write_hftrace("per_read", [&built] {
            ++built;
            return std::string("read");
        });
    }
};
struct Ops {};
}  // namespace widgets

namespace {

namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;
using tracing::details::ActiveTraceContext;
using std::chrono::nanoseconds;

// Lines the custom writer received.
struct Collected {
    // Guards lines, which the custom writer fills and take empties.
    std::mutex mutex;
    std::vector<std::string> lines;
};
Collected g_collected;

class TraceWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Installed once for the whole suite. The lambda is called by the writer while take reads
        // from other code, so both lock the mutex.
        tracing::testability::set_custom_trace_writer([](const std::string& line) {
            std::lock_guard<std::mutex> lock(g_collected.mutex);
            g_collected.lines.push_back(line);
        });
        // Every domain of these tests goes to the custom writer, except the
        // high-frequency ones, which need an exact rule.
        std::istringstream rules("widgets::* custom\nsilent::* win_dbg_out\nhftrace::widgets::Gadget custom\n");
        tracing::testability::configure_trace_domains(rules);
    }
    void SetUp() override { take(); }

    static std::vector<std::string> take() {
        tracing::flush();
        std::lock_guard<std::mutex> lock(g_collected.mutex);
        // Clearing after the move leaves the vector in a known empty state, since a moved-from
        // vector's contents are otherwise unspecified.
        auto lines = std::move(g_collected.lines);
        g_collected.lines.clear();
        return lines;
    }

    // The thread field of each line is the pthread id printed as an unsigned number.
    static std::string thread_part() {
        return "thread:" + std::to_string(static_cast<unsigned long>(pthread_self()));
    }
};

TEST(TraceTimestamp, MillisecondsAndThreeDigitsOfMicroseconds) {
    // Nanoseconds print as whole milliseconds, a dot, three truncated microsecond digits and a
    // space. For example, 12,345,678 ns is 12 ms and 345,678 ns, giving "12.345ms ". 999 ns is
    // under a microsecond, giving "0.000ms ".
    const std::pair<long long, const char*> cases[] = {
        {12345678, "12.345ms "}, {1000, "0.001ms "}, {999, "0.000ms "}, {0, "0.000ms "},
        {2000000, "2.000ms "},   {1000000000123456, "1000000000.123ms "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActiveTraceContext::create_timestamp(nanoseconds(c.first)), c.second);
    }
}

TEST_F(TraceWriter, EntryExitAndMessageLinesHaveTheirLayout) {
    // The context name already ends in "::", so each method name is appended directly.
    tracing::details::EnabledTraceContext context("quorvel::Client::", TraceMode::custom);
    context.write_entry("connect");
    context.write_message("connect", "hello");
    context.write_message("connect", std::function<std::string()>([] { return std::string("built"); }));
    context.write_message("connect", "timed", nanoseconds(2000000));
    context.write_exit("connect", nanoseconds(12345678));
    context.write_exit("connect");
    const auto lines = take();
    ASSERT_EQ(lines.size(), 6u);
    // Every line starts with the timestamp, two spaces, the thread field and the qualified method
    // name followed by a space.
    const std::string prefix = "^[0-9]+\\.[0-9]{3}ms  " + thread_part() + " quorvel::Client::connect ";
    // A tag is followed by two spaces and the message. A timed message or exit appends its
    // duration and a trailing space, and a plain exit ends right after "[LEAVE] ".
    const char* tails[] = {
        "\\[ENTER\\] $",
        "\\[TRACE\\]  hello$",
        "\\[TRACE\\]  built$",
        "\\[TRACE\\]  timed 2\\.000ms $",
        "\\[LEAVE\\]  12\\.345ms $",
        "\\[LEAVE\\] $",
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_THAT(lines[i], ::testing::ContainsRegex(prefix + tails[i]));
    }
}

TEST_F(TraceWriter, ScopedTraceWritesExitAlsoOnException) {
    widgets::Gadget gadget;
    EXPECT_THROW(gadget.work(true), std::runtime_error);
    const auto lines = take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" widgets::Gadget::work [ENTER] "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" widgets::Gadget::work [TRACE]  halfway"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" widgets::Gadget::work [LEAVE] "), std::string::npos) << lines[2];

    {
        // TraceDomainHelper gives the same scoped trace for a type that does not derive from
        // TraceDomain. Its three lines are entry, the lazy message and leave.
        auto trace = tracing::TraceDomainHelper<widgets::Ops>::create_trace("op");
        trace.message(std::function<std::string()>([] { return std::string("lazy"); }));
    }
    const auto helper_lines = take();
    ASSERT_EQ(helper_lines.size(), 3u);
    EXPECT_NE(helper_lines[1].find(" widgets::Ops::op [TRACE]  lazy"), std::string::npos) << helper_lines[1];
}

TEST_F(TraceWriter, TimedTraceAddsElapsedTime) {
    auto context = tracing::details::create_trace_context("widgets::Timed");
    {
        // The third argument turns timing on, so the message and the leave line then carry an
        // elapsed time.
        tracing::Trace trace(*context, "step", true);
        trace.timed_message("mid");
    }
    {
        // Without timing, the same calls give bare message and leave lines.
        tracing::Trace trace(*context, "plain", false);
        trace.timed_message("mid");
    }
    const auto lines = take();
    // Two traces of entry, message and leave give six lines. Indices 1 and 2 belong to the timed
    // trace, and 4 and 5 to the plain one.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[1], ::testing::ContainsRegex("step \\[TRACE\\]  mid [0-9]+\\.[0-9]{3}ms $"));
    EXPECT_THAT(lines[2], ::testing::ContainsRegex("step \\[LEAVE\\]  [0-9]+\\.[0-9]{3}ms $"));
    EXPECT_THAT(lines[4], ::testing::ContainsRegex("plain \\[TRACE\\]  mid$"));
    EXPECT_THAT(lines[5], ::testing::ContainsRegex("plain \\[LEAVE\\] $"));
}

TEST_F(TraceWriter, HighFrequencyDomainIsNamedAfterTheClassAndBuildsLazily) {
    // An hftrace domain name is HFTRACE_PREFIX followed by the class's qualified name.
    EXPECT_EQ(std::string(tracing::details::HFTRACE_PREFIX) + common::ClassName<quorvel::ReadBuffer>::class_name(),
              "hftrace::quorvel::ReadBuffer");
    // Not listed exactly: disabled, and the builder never runs.
    EXPECT_FALSE(tracing::TraceDomain<quorvel::ReadBuffer>::get_hftrace_context()->is_active());
    std::atomic<int> built{0};
    // The context is disabled, so the builder is never called and built stays 0.
    tracing::TraceDomain<quorvel::ReadBuffer>::write_hftrace("x", [&built] {
        ++built;
        return std::string();
    });
    EXPECT_EQ(built.load(), 0);

    widgets::Gadget gadget;
    // Gadget's hftrace domain has an exact rule, so its builder runs once and writes one line.
    gadget.per_read(built);
    EXPECT_EQ(built.load(), 1);
    const auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" hftrace::widgets::Gadget::per_read [TRACE]  read"), std::string::npos) << lines[0];
}

TEST_F(TraceWriter, DomainDecisionIsKeptAfterRulesChange) {
    struct Late {};
    // The context is decided once per type and then kept. The rule added afterwards changes
    // nothing, and later calls return the same object.
    auto& context = tracing::TraceDomain<Late>::get_trace_context();
    EXPECT_FALSE(context->is_active());
    tracing::details::TraceConfiguration::instance().add_trace_domain_mode(common::ClassName<Late>::class_name(),
                                                                            TraceMode::custom);
    EXPECT_FALSE(tracing::TraceDomain<Late>::get_trace_context()->is_active());
    EXPECT_EQ(&context, &tracing::TraceDomain<Late>::get_trace_context());
}

TEST_F(TraceWriter, WinDbgOutAndFailingWritersLoseOnlyTheirLines) {
    // win_dbg_out counts as active, yet as the captures show it writes to neither stdout nor
    // stderr here.
    auto silent = tracing::details::create_trace_context("silent::Domain");
    ASSERT_TRUE(silent->is_active());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    silent->write_message("f", "nowhere");
    tracing::flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A throwing or empty custom writer must not take the worker down.
    auto& writer = ActiveTraceContext::instance();
    // A writer that throws loses its line, and with no writer set the line is dropped. The next
    // line still reaches the restored writer, showing that delivery continued.
    writer.set_custom_writer([](const std::string&) { throw std::runtime_error("writer failed"); });
    // post_message passes the raw text without timestamp or decoration, as the "kept" check shows.
    writer.post_message(TraceMode::custom, "lost");
    writer.set_custom_writer(nullptr);
    writer.post_message(TraceMode::custom, "lost too");
    writer.set_custom_writer([](const std::string& line) {
        std::lock_guard<std::mutex> lock(g_collected.mutex);
        g_collected.lines.push_back(line);
    });
    writer.post_message(TraceMode::custom, "kept");
    EXPECT_EQ(take(), std::vector<std::string>{"kept"});
}

TEST_F(TraceWriter, LinesOfManyThreadsAllArriveAndKeepTheirOrderPerThread) {
    constexpr int THREADS = 8;
    constexpr int LINES = 500;  // more than the queue holds, so senders wait for room
    auto context = tracing::details::create_trace_context("widgets::Busy");
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread writes under its own method name, t0 to t7, with the numbers 0 to 499 as
        // text.
        threads.emplace_back([&context, t] {
            for (int i = 0; i < LINES; ++i) context->write_message("t" + std::to_string(t), std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = take();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    std::vector<int> next(THREADS, 0);
    const std::string domain = "widgets::Busy::t";
    const std::string decoration = " [TRACE]  ";
    // Lines of different threads may interleave, but each thread's numbers must arrive in order;
    // next tracks the expected number per thread.
    for (const auto& line : lines) {
        const auto at = line.find(domain);
        const auto text = line.find(decoration);
        ASSERT_TRUE(at != std::string::npos && text != std::string::npos) << line;
        // stoi reads the digits after "t" and stops at the following space.
        const int t = std::stoi(line.substr(at + domain.size()));
        EXPECT_EQ(std::stoi(line.substr(text + decoration.size())), next[t]++);
    }
}

TEST(DisabledTraceContext, NeverBuildsMessages) {
    // A name that no rule matches gives an inactive context.
    auto context = tracing::details::create_trace_context("nobody::Listed");
    ASSERT_FALSE(context->is_active());
    bool built = false;
    // Neither write_message nor a Trace on a disabled context calls the builder, so no message
    // text is built when tracing is off.
    context->write_message("f", std::function<std::string()>([&built] {
        built = true;
        return std::string();
    }));
    tracing::Trace trace(*context, "g", true);
    trace.message(std::function<std::string()>([&built] {
        built = true;
        return std::string();
    }));
    EXPECT_FALSE(built);
}

}  // namespace
