#pragma once

#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/request_broker.h"
#include "quorvel/error_state.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ipc_tools {
class Message;
}

namespace quorvel {

// The engine's request channel: the broker's operations, each reporting its
// failure as an ErrorState instead of an exception.
class RequestBrokerAdapter : private common::diagnostics::tracing::TraceDomain<RequestBrokerAdapter> {
public:
    RequestBrokerAdapter();

    RequestBrokerAdapter(const RequestBrokerAdapter&) = delete;
    RequestBrokerAdapter& operator=(const RequestBrokerAdapter&) = delete;

    bool prepare_connection(const std::string& address, uint32_t timeout_ms) noexcept;
    // The request is consumed either way; on true, reply holds a usable reply.
    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply) noexcept;
    bool ping_server_if_quiet(const std::string& client_id) noexcept;
    // For the socket of the next prepare_connection (request_broker.h).
    void set_max_reply_size(uint64_t bytes) noexcept { m_request_broker.set_max_reply_size(bytes); }
    // The largest reply the connection takes: fixed when it was prepared.
    uint64_t connection_reply_limit() const noexcept { return m_request_broker.socket_max_reply_size(); }
    // The last request's reply never came: nothing more can go out on this
    // connection.
    bool awaiting_reply() const noexcept { return m_request_broker.awaiting_reply(); }
    std::chrono::milliseconds longest_reply_wait() const noexcept { return m_request_broker.longest_reply_wait(); }

    // Meaningful after a false result; no_error after a true one.
    const ErrorState& error_state() const { return m_error_state; }

private:
    template <typename Operation>
    bool invoke(Operation&& operation) noexcept;

    ipc_tools::RequestBroker m_request_broker;
    ErrorState m_error_state;
};

}  // namespace quorvel
