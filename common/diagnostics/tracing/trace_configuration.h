#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/diagnostics/tracing/trace_context.h"
#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing::details {

// The process-wide rule set that decides, once per domain, whether it traces and
// where. Filled from the file named by "ZOL_BASECALL_TRACE_CONFIG" at creation,
// else by the context builder's file, else by test hooks.
//
// Rules are kept in descending order so that, of two nested prefixes, the longer
// one is met first.
class TraceConfiguration {
public:
    static TraceConfiguration& instance();

    std::shared_ptr<TraceContext> create_trace_context(std::string domain);

    void configure_trace_domains_impl(std::istream& input);
    // Parses `input` only when no rule exists yet; returns whether it did.
    bool configure_trace_domains_if_empty(std::istream& input);
    void add_trace_domain_mode(std::string name, TraceMode mode);
    void set_enabled_trace_domains(const std::string& list);
    void clear_rules();
    void set_default_trace_mode(TraceMode mode);

private:
    TraceConfiguration();
    void configure_domains_from_env_var();
    void parse_locked(std::istream& input);
    void add_locked(std::string name, TraceMode mode);
    bool empty_locked() const;
    void clear_locked();

    // Guards the rules: the builder may add them while other threads already trace.
    mutable std::mutex m_mutex;
    std::map<std::string, TraceMode, std::greater<>> m_wildcard_rules;
    std::map<std::string, TraceMode, std::greater<>> m_exact_rules;
    std::set<std::string, std::greater<>> m_excluded_prefixes;
    std::set<std::string, std::greater<>> m_excluded_domains;
    TraceMode m_default_mode = TraceMode::verbose_log;
    std::shared_ptr<TraceContext> m_disabled_context;
};

}  // namespace common::diagnostics::tracing::details
