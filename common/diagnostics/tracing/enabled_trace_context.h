/*
 * Declares the context handed out for a domain the rules enable. It holds only the label prefix
 * and the output mode chosen when the domain was decided, and both stay fixed for its whole life.
 */
#pragma once

#include <string>

#include "common/diagnostics/tracing/trace_context.h"
#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing::details {

// Formats each line on the calling thread and posts it to the trace writer.
class EnabledTraceContext final : public TraceContext {
public:
    // `name` is the domain followed by "::".
    EnabledTraceContext(std::string name, TraceMode mode);

    void write_entry(const std::string& function) override;
    void write_exit(const std::string& function) override;
    void write_exit(const std::string& function, std::chrono::nanoseconds elapsed) override;
    void write_message(const std::string& function, const std::string& message) override;
    void write_message(const std::string& function, std::function<std::string()> message) override;
    void write_message(const std::string& function, const std::string& message,
                       std::chrono::nanoseconds elapsed) override;
    // Always true, the opposite of the disabled context.
    bool is_active() const override { return true; }

    const std::string& name() const { return m_name; }
    TraceMode mode() const { return m_mode; }

private:
    // Prepended unchanged to every function name, so it must already end in "::".
    std::string m_name;
    TraceMode m_mode;
};

}  // namespace common::diagnostics::tracing::details
