#pragma once

// A class becomes traceable by deriving privately from TraceDomain of itself:
//
//   class Client : private common::diagnostics::tracing::TraceDomain<Client> {
//       void connect() {
//           auto trace = create_trace("connect");
//           trace.message("attempt " + std::to_string(n));
//           write_hftrace("pass_read", [&] { return std::to_string(tag); });
//       }
//   };
//
// The domain is named after the class ("quorvel::Client"); its high-frequency twin
// ("hftrace::quorvel::Client") is off unless a rule names it exactly.

#include <functional>
#include <memory>
#include <string>

#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/trace.h"
#include "common/diagnostics/tracing/trace_context.h"
#include "common/utilities/class_name.h"

namespace common::diagnostics::tracing {

template <typename T>
class TraceDomain {
public:
    // Decided on first use and kept (never destroyed, as threads may trace during exit).
    static const std::shared_ptr<details::TraceContext>& get_trace_context() {
        static const auto* context =
            new std::shared_ptr<details::TraceContext>(details::create_trace_context(ClassName<T>::class_name()));
        return *context;
    }

    static const std::shared_ptr<details::TraceContext>& get_hftrace_context() {
        static const auto* context = new std::shared_ptr<details::TraceContext>(
            details::create_trace_context(details::HFTRACE_PREFIX + ClassName<T>::class_name()));
        return *context;
    }

    static Trace create_trace(std::string function) { return Trace(*get_trace_context(), std::move(function), false); }

    static void write_hftrace(const std::string& function, std::function<std::string()> message) {
        get_hftrace_context()->write_message(function, std::move(message));
    }
};

// For namespace-level operation groups: an empty tag type names the domain.
template <typename T>
class TraceDomainHelper : private TraceDomain<T> {
public:
    using TraceDomain<T>::create_trace;
};

}  // namespace common::diagnostics::tracing
