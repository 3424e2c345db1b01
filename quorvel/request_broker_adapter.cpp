/*
 * Turns each request-broker operation into a call that returns a bool and never throws, so the
 * engine can read failures as data. The three public calls hand a lambda to invoke, which first
 * clears the stored ErrorState, runs the lambda, and on an exception stores a ConnectionError code
 * with the exception's text, then traces it. The error state is shared across calls: error_state()
 * describes only the most recent call, because every call clears it first.
 */
#include "quorvel/request_broker_adapter.h"

#include "ipc_tools/broker_errors.h"
#include "ipc_tools/message.h"

#include <zmq.hpp>

#include <exception>
#include <sstream>
#include <system_error>

namespace quorvel {

// Only opens a trace for the construction; the broker and the error state are built as members.
RequestBrokerAdapter::RequestBrokerAdapter() { auto trace = create_trace("RequestBrokerAdapter"); }

bool RequestBrokerAdapter::prepare_connection(const std::string& address,
                                              uint32_t timeout_ms) noexcept {
    // The lambda captures by reference and runs at once inside invoke, so the caller's arguments
    // outlive it.
    return invoke([&] { m_request_broker.prepare_connection(address, timeout_ms); });
}

bool RequestBrokerAdapter::send_request(ipc_tools::Message& request,
                                        ipc_tools::Message& reply) noexcept {
    return invoke([&] { m_request_broker.send_request(request, reply); });
}

bool RequestBrokerAdapter::ping_server_if_quiet(const std::string& client_id) noexcept {
    return invoke([&] { m_request_broker.ping_server_if_quiet(client_id); });
}

template <typename Operation>
bool RequestBrokerAdapter::invoke(Operation&& operation) noexcept {
    // Cleared before every call, so a true result always leaves the empty state that error_state()
    // then reports.
    m_error_state = ErrorState{};
    try {
        // The inner try maps the operation's failures; the outer one catches a failure while
        // building the error text or the trace.
        try {
            operation();
            return true;
        } catch (const ipc_tools::BadReply& e) {
            m_error_state = {ConnectionError::bad_reply, e.what()};
        } catch (const ipc_tools::BadRequest& e) {
            m_error_state = {ConnectionError::bad_request, e.what()};
        } catch (const ipc_tools::TimeoutError& e) {
            m_error_state = {ConnectionError::timed_out, e.what()};
        } catch (const ipc_tools::InvalidResponse& e) {
            m_error_state = {ConnectionError::invalid_response, e.what()};
        } catch (const std::system_error& e) {
            // The error_code is streamed as its category name and value, so the text keeps which
            // layer failed.
            std::ostringstream text;
            text << "std::system_error[" << e.code() << "] : " << e.what();
            m_error_state = {ConnectionError::failed, text.str()};
        } catch (const zmq::error_t& e) {
            m_error_state = {ConnectionError::failed, std::string("zmq::error_t : ") + e.what()};
        } catch (const std::exception& e) {
            // Resource exhaustion and the like: the channel is no longer
            // trustworthy, so the caller ends this connection.
            m_error_state = {ConnectionError::failed, e.what()};
        } catch (...) {
            m_error_state = {ConnectionError::failed, "unknown exception"};
        }
        // Traced only on failure: a successful operation has already returned true.
        write_hftrace("invoke", [this] { return to_string(m_error_state); });
    } catch (...) {
        // Building the error text itself failed (out of memory); still report.
        m_error_state.code = ConnectionError::failed;
    }
    // Reached after any caught exception, with m_error_state set to a failure code.
    return false;
}

}  // namespace quorvel
