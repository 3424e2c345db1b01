/*
 * Supplies the context for every domain the rules leave off. Each write drops its arguments, and
 * the lazy message overload never calls its function, so a disabled domain costs only the virtual
 * call.
 */
#pragma once

#include "common/diagnostics/tracing/trace_context.h"

namespace common::diagnostics::tracing::details {

// Shared by every disabled domain: one virtual call, no formatting.
class DisabledTraceContext final : public TraceContext {
public:
    void write_entry(const std::string&) override {}
    void write_exit(const std::string&) override {}
    void write_exit(const std::string&, std::chrono::nanoseconds) override {}
    void write_message(const std::string&, const std::string&) override {}
    void write_message(const std::string&, std::function<std::string()>) override {}
    void write_message(const std::string&, const std::string&, std::chrono::nanoseconds) override {}
    bool is_active() const override { return false; }
};

}  // namespace common::diagnostics::tracing::details
