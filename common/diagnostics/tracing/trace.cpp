/*
 * Implements the scoped trace. The constructor writes the entry line at once and the destructor
 * writes the exit line, both through the context's virtual calls.
 */
#include "common/diagnostics/tracing/trace.h"

namespace common::diagnostics::tracing {

Trace::Trace(details::TraceContext& context, std::string function, bool timed)
    : m_context(context), m_function(std::move(function)), m_timed(timed) {
    if (m_timed) {
        // m_start is set only for a timed trace, and an untimed one never reads it.
        m_start = std::chrono::system_clock::now();
    }
    m_context.write_entry(m_function);
}

Trace::~Trace() {
    if (m_timed) {
        m_context.write_exit(m_function, std::chrono::system_clock::now() - m_start);
    } else {
        m_context.write_exit(m_function);
    }
}

void Trace::message(const std::string& message) {
    m_context.write_message(m_function, message);
}

void Trace::message(std::function<std::string()> message) {
    m_context.write_message(m_function, std::move(message));
}

void Trace::timed_message(const std::string& message) {
    // An untimed trace falls back to the plain message, with no elapsed time.
    if (m_timed) {
        m_context.write_message(m_function, message, std::chrono::system_clock::now() - m_start);
    } else {
        m_context.write_message(m_function, message);
    }
}

}  // namespace common::diagnostics::tracing
