/*
 * Implements the enabled context. Each write joins the stored domain name and the function name
 * into one label, gets the decoration for its kind of line from the process-wide writer, and posts
 * the result under this context's mode.
 */
#include "common/diagnostics/tracing/enabled_trace_context.h"

#include <stdexcept>

#include "common/diagnostics/tracing/active_trace_context.h"

namespace common::diagnostics::tracing::details {

EnabledTraceContext::EnabledTraceContext(std::string name, TraceMode mode) : m_name(std::move(name)), m_mode(mode) {}

void EnabledTraceContext::write_entry(const std::string& function) {
    auto& writer = ActiveTraceContext::instance();
    // With m_name "quorvel::Client::" and function "connect", the label is
    // "quorvel::Client::connect". Entry and exit lines differ only in their decoration.
    writer.post_message(m_mode, writer.decorate_output(writer.enter_decoration(), m_name + function));
}

void EnabledTraceContext::write_exit(const std::string& function) {
    auto& writer = ActiveTraceContext::instance();
    writer.post_message(m_mode, writer.decorate_output(writer.leave_decoration(), m_name + function));
}

void EnabledTraceContext::write_exit(const std::string& function, std::chrono::nanoseconds elapsed) {
    auto& writer = ActiveTraceContext::instance();
    writer.post_message(m_mode, writer.decorate_output(writer.leave_decoration(), m_name + function,
                                                       ActiveTraceContext::create_timestamp(elapsed)));
}

void EnabledTraceContext::write_message(const std::string& function, const std::string& message) {
    auto& writer = ActiveTraceContext::instance();
    writer.post_message(m_mode, writer.decorate_output(writer.trace_decoration(), m_name + function, message));
}

void EnabledTraceContext::write_message(const std::string& function, std::function<std::string()> message) {
    // An empty function throws std::bad_function_call here. Otherwise it is called once, on the
    // calling thread, and its text goes through the plain overload.
    if (!message) {
        throw std::bad_function_call();
    }
    write_message(function, message());
}

void EnabledTraceContext::write_message(const std::string& function, const std::string& message,
                                        std::chrono::nanoseconds elapsed) {
    auto& writer = ActiveTraceContext::instance();
    // The elapsed time is appended to the message text after one blank, while the timed exit
    // passes it to decorate_output as a separate argument.
    writer.post_message(m_mode, writer.decorate_output(writer.trace_decoration(), m_name + function,
                                                       message + " " + ActiveTraceContext::create_timestamp(elapsed)));
}

}  // namespace common::diagnostics::tracing::details
