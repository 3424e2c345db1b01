#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/diagnostics/tracing/trace_context.h"

namespace common::diagnostics::tracing {

// The scoped trace of one operation: an entry line now, an exit line when it goes
// out of scope (also by an exception), message lines in between. Costs one virtual
// call per line in a disabled domain.
class Trace {
public:
    Trace(details::TraceContext& context, std::string function, bool timed);
    ~Trace();

    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void message(const std::string& message);
    // The text is built only when the domain is enabled.
    void message(std::function<std::string()> message);
    // Adds the time since the start when the trace is timed.
    void timed_message(const std::string& message);

private:
    details::TraceContext& m_context;
    std::string m_function;
    bool m_timed;
    std::chrono::system_clock::time_point m_start;
};

}  // namespace common::diagnostics::tracing
