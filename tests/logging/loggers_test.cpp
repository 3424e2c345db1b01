/*
 * Tests the channel loggers and QUORVEL_LOG macros by attaching a capturing sink to the Boost.Log
 * core. It inspects each record's Channel, Severity, function and Message values. The fixture adds
 * the sink and enables the core before each test. Afterwards it detaches the sink and re-enables
 * the core, because one test switches the core off.
 */
#include "common/logging/loggers.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <gtest/gtest.h>

namespace common::logging {
namespace {

using attributes::SeverityLevel;

struct Captured {
    std::string channel;
    // -1 marks a record that carried no Severity value.
    int severity = -1;
    std::string function;
    std::string message;
};

// Keeps the attribute values of every record it is handed.
class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    // A value is taken only if it is present with the expected type; otherwise the field keeps its
    // default. Only the push is done under the lock.
    void consume(boost::log::record_view const& record) {
        Captured c;
        if (auto v = boost::log::extract<std::string>("Channel", record)) c.channel = v.get();
        if (auto v = boost::log::extract<SeverityLevel>("Severity", record)) c.severity = static_cast<int>(v.get());
        if (auto v = boost::log::extract<std::string>(attributes::names::function(), record)) c.function = v.get();
        if (auto v = boost::log::extract<std::string>("Message", record)) c.message = v.get();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(c));
    }
    // Returns a copy under the lock, so the caller never reads the vector while a consume call is
    // appending.
    std::vector<Captured> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::vector<Captured> m_records;
};

class LoggersTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_backend = boost::make_shared<CaptureBackend>();
        m_sink = boost::make_shared<boost::log::sinks::synchronous_sink<CaptureBackend>>(m_backend);
        boost::log::core::get()->add_sink(m_sink);
        // The core is enabled here so records reach the sink even if something left it off.
        boost::log::core::get()->set_logging_enabled(true);
    }
    void TearDown() override {
        boost::log::core::get()->remove_sink(m_sink);
        // Restores the core for later tests, since disabled_core_builds_nothing switches it off.
        boost::log::core::get()->set_logging_enabled(true);
    }

    boost::shared_ptr<CaptureBackend> m_backend;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<CaptureBackend>> m_sink;
};

void log_from_a_named_function(int value) {
    // Logging from a named function lets the test check that the function attribute holds the
    // caller's full signature.
    QUORVEL_LOG_WARNING << "value " << value;
}

TEST_F(LoggersTest, each_logger_writes_its_channel_level_and_function) {
    log_from_a_named_function(7);
    QUORVEL_LOG_ERROR << "e";
    QUORVEL_LOG_INFO << "i";
    QUORVEL_LOG_VERBOSE << "v";
    QUORVEL_LOG(message, SeverityLevel::message) << "m";

    auto const records = m_backend->records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].channel, "warning");
    EXPECT_EQ(records[0].severity, 4);
    EXPECT_EQ(records[0].function, "void common::logging::{anonymous}::log_from_a_named_function(int)");
    EXPECT_EQ(records[0].message, "value 7");
    struct Expected {
        char const* channel;
        int severity;
    };
    // Listed in logging order, with their expected channels and severities.
    Expected const expected[] = {{"error", 5}, {"info", 3}, {"verbose", 1}, {"message", 2}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i + 1].channel, expected[i].channel);
        EXPECT_EQ(records[i + 1].severity, expected[i].severity);
        // Records logged directly in the test body carry TestBody in their function name.
        EXPECT_NE(records[i + 1].function.find("TestBody"), std::string::npos);
    }
}

TEST_F(LoggersTest, default_severities_follow_the_channel) {
    struct Case {
        BoostLoggerWrapper& logger;
        char const* channel;
        int severity;
    };
    Case const cases[] = {{verbose::get(), "verbose", 1}, {info::get(), "info", 3},     {custom::get(), "custom", 0},
                          {error::get(), "error", 5},     {warning::get(), "warning", 4}, {message::get(), "message", 2}};
    for (auto const& c : cases) {
        // Opening records without the macros shows that each logger supplies its own default
        // channel and severity; custom defaults to 0, which is trace.
        auto record = c.logger.open_record();
        ASSERT_TRUE(record) << c.channel;
        c.logger.push_record(std::move(record));
    }
    auto const records = m_backend->records();
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(records[i].channel, cases[i].channel);
        EXPECT_EQ(records[i].severity, cases[i].severity) << cases[i].channel;
    }
    // get returns the same object on every call.
    EXPECT_EQ(&error::get(), &error::get());
}

TEST_F(LoggersTest, disabled_core_builds_nothing) {
    boost::log::core::get()->set_logging_enabled(false);
    bool built = false;
    auto side_effect = [&] {
        built = true;
        return "text";
    };
    // With the core disabled, open_record yields no record, so the streamed expression is never
    // evaluated.
    QUORVEL_LOG_ERROR << side_effect();
    EXPECT_FALSE(built);
    EXPECT_TRUE(m_backend->records().empty());
}

TEST_F(LoggersTest, concurrent_records_stay_whole) {
    constexpr int PER_THREAD = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                QUORVEL_LOG_INFO << "thread " << t << " record " << i;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto const records = m_backend->records();
    ASSERT_EQ(records.size(), 4u * PER_THREAD);
    // next[t] holds the index expected next from thread t, so records of one thread must arrive in
    // order.
    std::vector<int> next(4, 0);
    for (auto const& r : records) {
        int t = -1, i = -1;
        // Both numbers must parse, so a message made of pieces from two records would fail here.
        ASSERT_EQ(std::sscanf(r.message.c_str(), "thread %d record %d", &t, &i), 2) << r.message;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(r.channel, "info");
    }
}

}  // namespace
}  // namespace common::logging
