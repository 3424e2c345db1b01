/*
 * Test helper that, while an instance lives, adds a synchronous sink to the global logging core
 * and turns each record into one string. The backend appends to its owner's vector under the
 * owner's mutex. lines() returns a copy under the same mutex, so reading and logging from
 * different threads never overlap.
 */
#pragma once

// Collects the records of the logging core as "channel|severity|function|message"
// lines while alive, so tests can see what the runtime logged.

#include <mutex>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "common/logging/attribute_keywords.h"
#include "common/logging/severity_level.h"

namespace runtime_test {

class LogCapture {
public:
    // The backend holds a raw pointer to this instance; copying and assignment are deleted so no
    // second object ends up tied to this sink.
    LogCapture() {
        auto backend = boost::make_shared<Backend>(this);
        m_sink = boost::make_shared<Sink>(backend);
        boost::log::core::get()->add_sink(m_sink);
    }
    // Removing the sink first stops new records from reaching the backend before its owner goes
    // away.
    ~LogCapture() {
        boost::log::core::get()->remove_sink(m_sink);
        m_sink->flush();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    public:
        explicit Backend(LogCapture* owner) : m_owner(owner) {}
        void consume(const boost::log::record_view& record) {
            namespace attrs = common::logging::attributes;
            std::string line;
            if (auto channel = record[attrs::log_channel]) line += *channel;
            line += '|';
            auto level = record[attrs::severity];
            // A missing attribute leaves its field empty, except the severity, which becomes - and
            // is otherwise printed as its integer value.
            line += level ? std::to_string(static_cast<int>(*level)) : "-";
            line += '|';
            if (auto function = record[attrs::function]) line += *function;
            line += '|';
            line += *record[boost::log::expressions::smessage];
            std::lock_guard<std::mutex> lock(m_owner->m_mutex);
            m_owner->m_lines.push_back(std::move(line));
        }

    private:
        LogCapture* m_owner;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    boost::shared_ptr<Sink> m_sink;
};

}  // namespace runtime_test
