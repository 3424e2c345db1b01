/*
 * Appends records to a caller-owned list. Each value becomes one record. A child section brackets
 * whatever is appended while it lives, between a begin record written by its constructor and an
 * end record written by its destructor. Sections write into the parent's list, so records logged
 * through the parent while a child is alive also land inside the child.
 */
#include "common/diagnostics/state/state_logger.h"

#include "common/diagnostics/tracing/trace_domain.h"

namespace common::diagnostics::state {

// Trace domains of the loggers, named like the classes they stand for.
struct StateLoggerTrace {};
struct StateLoggerChildSectionTrace {};

StateLogger::StateLogger(std::vector<StateRecord>& records) : m_records(records) {
    tracing::TraceDomain<StateLoggerTrace>::get_trace_context()->write_message("StateLogger", std::string());
}

// Sections use this constructor, so only a top-level logger writes the StateLogger trace message.
StateLogger::StateLogger(std::vector<StateRecord>& records, Silent) : m_records(records) {}

void StateLogger::log(std::string key, bool value) {
    m_records.push_back({StateRecord::VALUE, std::move(key), value});
}

void StateLogger::log(std::string key, double value) {
    m_records.push_back({StateRecord::VALUE, std::move(key), value});
}

void StateLogger::log(std::string key, long value) {
    m_records.push_back({StateRecord::VALUE, std::move(key), value});
}

void StateLogger::log(std::string key, unsigned long value) {
    m_records.push_back({StateRecord::VALUE, std::move(key), value});
}

void StateLogger::log(std::string key, std::string value) {
    m_records.push_back({StateRecord::VALUE, std::move(key), std::move(value)});
}

void StateLogger::log(std::string key, const char* value) {
    log(std::move(key), std::string(value));
}

StateLogger::ChildSection StateLogger::create_child_section(std::string name) {
    return ChildSection(m_records, std::move(name));
}

StateLogger::ChildSection::ChildSection(std::vector<StateRecord>& records, std::string name)
    : StateLogger(records, Silent{}), m_name(std::move(name)) {
    tracing::TraceDomain<StateLoggerChildSectionTrace>::get_trace_context()->write_message("ChildSection", m_name);
    m_records.push_back({StateRecord::SECTION_BEGIN, m_name, {}});
}

StateLogger::ChildSection::ChildSection(ChildSection&& other) noexcept
    : StateLogger(other.m_records, Silent{}), m_name(std::move(other.m_name)) {
    // Clearing the name makes the moved-from section's destructor write nothing, so the end record
    // is written once.
    other.m_name.clear();
}

StateLogger::ChildSection::~ChildSection() {
    // A moved-from section has no name and closes nothing.
    if (!m_name.empty()) {
        // Destruction order decides nesting: an inner section must be destroyed before its outer
        // one for the begin and end records to match.
        m_records.push_back({StateRecord::SECTION_END, m_name, {}});
    }
}

}  // namespace common::diagnostics::state
