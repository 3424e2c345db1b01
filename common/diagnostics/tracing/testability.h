#pragma once

#include <functional>
#include <istream>
#include <string>

#include "common/diagnostics/tracing/trace_mode.h"

// Hooks for test programs; nothing in the library calls them. Changing rules while
// other threads create trace contexts is safe, but a domain keeps the decision it
// got on first use.
namespace common::diagnostics::tracing::testability {

bool environment_config_exists();
void set_default_trace_mode(TraceMode mode);
// Replaces every rule by the comma-separated domains, each with the default mode.
void set_enabled_trace_domains(const std::string& list);
// Replace every rule by those of a trace-domains file.
void configure_trace_domains(std::istream& input);
void configure_trace_domains(const std::string& path);
// Installs the writer of mode custom and makes custom the default mode.
void set_custom_trace_writer(std::function<void(const std::string&)> writer);

}  // namespace common::diagnostics::tracing::testability
