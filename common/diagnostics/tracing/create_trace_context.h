#pragma once

#include <memory>
#include <string>

#include "common/diagnostics/tracing/trace_context.h"

namespace common::diagnostics::tracing::details {

// Prefix of the high-frequency twin of a domain; such domains need an exact rule.
constexpr char HFTRACE_PREFIX[] = "hftrace::";

// The context the trace rules assign to `domain`: the shared disabled one, or a new
// enabled one with its output mode. Callers decide once per domain and keep it.
std::shared_ptr<TraceContext> create_trace_context(std::string domain);

}  // namespace common::diagnostics::tracing::details
