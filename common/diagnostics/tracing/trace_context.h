#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace common::diagnostics::tracing::details {

// The sink of one trace domain: enabled (formats lines for the trace writer) or
// disabled (does nothing, builds no message).
class TraceContext {
public:
    virtual void write_entry(const std::string& function) = 0;
    virtual void write_exit(const std::string& function) = 0;
    virtual void write_exit(const std::string& function, std::chrono::nanoseconds elapsed) = 0;
    virtual void write_message(const std::string& function, const std::string& message) = 0;
    // The message is built only in an enabled context.
    virtual void write_message(const std::string& function, std::function<std::string()> message) = 0;
    virtual void write_message(const std::string& function, const std::string& message,
                               std::chrono::nanoseconds elapsed) = 0;
    virtual bool is_active() const = 0;
    virtual ~TraceContext() = default;
};

}  // namespace common::diagnostics::tracing::details
