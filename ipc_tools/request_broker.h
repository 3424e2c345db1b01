#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "common/diagnostics/tracing/trace_domain.h"
#include "ipc_tools/broker_errors.h"
#include "ipc_tools/message.h"

namespace ipc_tools {

// The largest reply a channel takes unless told otherwise: what the replies
// that carry no reads need (configurations, the alignment indices' SAM
// headers, statistics, the server's state). Their size follows the
// references a server has loaded, not the reads: the SAM header of a
// reference of a million contigs is about 40 MiB, and a shared server lists
// every index it holds, so this leaves room for several such references,
// some six million contigs in all, which no server loads in practice. A
// larger reply ends the connection before any of it is held, and the request
// fails with ReplyTooLarge, naming the limit.
constexpr std::uint64_t DEFAULT_MAX_REPLY_SIZE = std::uint64_t(256) << 20;

// One request/reply channel to a basecall server over a ZeroMQ REQ socket.
// Every failure is an exception (see broker_errors.h, plus zmq::error_t and
// std::system_error). The broker never reconnects by itself: after a failure
// the caller calls prepare_connection again, which replaces the socket.
// Used from one thread at a time; neither copied nor moved.
class RequestBroker : private common::diagnostics::tracing::TraceDomain<RequestBroker> {
public:
    // Owns a new ZeroMQ context of its own.
    RequestBroker();
    // Shares `context`, which must not be null (std::invalid_argument).
    explicit RequestBroker(std::shared_ptr<zmq::context_t> context);
    RequestBroker(const RequestBroker&) = delete;
    RequestBroker& operator=(const RequestBroker&) = delete;
    virtual ~RequestBroker();

    // Connects a fresh socket and proves the server with one heartbeat. This
    // is the only place a socket is made: every later request of the
    // connection goes out on it. Throws TimeoutError when the heartbeat
    // fails, SocketUnavailable when the socket cannot be made or connected
    // (out of file descriptors, say).
    void prepare_connection(const std::string& address, unsigned timeout_ms);

    // Sends `request` (always left empty and UNSET) and leaves the reply in
    // `reply`. Returns only with a reply that is none of UNSET,
    // INVALID_PROTOCOL, BAD_REQUEST and CLIENT_NOT_RECOGNISED. Throws
    // SocketUnavailable, sending nothing, without a socket or while it
    // awaits an earlier reply.
    void send_request(Message& request, Message& reply);

    // Sends a heartbeat when nothing has been sent for a second or more.
    void ping_server_if_quiet(const std::string& client_id);

    // The largest reply the socket of the next prepare_connection takes. The
    // transport fixes it when it makes a socket, and a server may tie a
    // connection to the socket that made it, so a socket keeps its limit for
    // life: a larger one takes a new connection. The transport drops the
    // connection on a larger reply without holding it, and the request fails
    // with ReplyTooLarge.
    void set_max_reply_size(std::uint64_t bytes);
    // The limit of the current socket, once one is made; until then the one
    // the next socket will get.
    std::uint64_t socket_max_reply_size() const { return m_socket ? m_socket_max_reply_size : m_max_reply_size; }

    // The socket sent a request whose reply never came (a time-out, a reply
    // the transport refused): it takes no other request until
    // prepare_connection makes a new one.
    bool awaiting_reply() const { return m_awaiting_reply; }

    // The longest one request waits for its reply: every poll of the reply
    // time-out.
    std::chrono::milliseconds longest_reply_wait() const;

    // "ipc://" and "inproc://" addresses stay as they are; anything else with
    // a colon is host:port over TCP; anything without is a local port.
    static std::string generate_server_address(std::string address);

private:
    void reset();
    void close_sockets();
    void fetch_and_validate_reply(const std::string& request_name, Message& reply);
    void do_ping_server(const std::string& client_id);
    enum class Drop { none, lost, refused };
    // Whether the connection dropped since the last call (or since the socket
    // was made), from what the socket's monitor reported: `lost` when the
    // transport then set about connecting again (the server went away),
    // `refused` when it gave the connection up after a handshake had
    // succeeded, which it does for a reply over the limit.
    // `drop` is what earlier events of the same wait told.
    Drop connection_dropped(Drop drop = Drop::none);
    // `drop`, or `lost` once the transport shows it is connecting again
    // after a drop that looked like a refused reply.
    Drop settled_drop(Drop drop);
    [[noreturn]] void throw_refused(const std::string& request_name);
    // A line in the ordinary domain, under the name of the operation.
    static void trace_line(const char* function, const std::string& text);
    // A scoped trace in the high-frequency domain.
    static common::diagnostics::tracing::Trace create_hftrace(const char* function);

    std::shared_ptr<zmq::context_t> m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    // The events of m_socket that tell a dropped connection.
    std::unique_ptr<zmq::socket_t> m_monitor;
    std::uint64_t m_max_reply_size = DEFAULT_MAX_REPLY_SIZE;
    // The limit m_socket was made with.
    std::uint64_t m_socket_max_reply_size = 0;
    // A handshake succeeded on m_socket and no drop followed yet.
    bool m_handshaken = false;
    // m_socket sent a request and has not received its reply.
    bool m_awaiting_reply = false;
    std::string m_server_address;
    std::uint32_t m_timeout_ms = 0;
    std::chrono::steady_clock::time_point m_last_send{};
};

// "num events: N. zmq::pollitem_t: socket[...], fd[...], events[...], revents[...]"
std::string poll_result_as_string(int events, zmq_pollitem_t item);

}  // namespace ipc_tools
