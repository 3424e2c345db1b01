#include "ipc_tools/request_broker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/contract/contract.h"
#include "common/logging/loggers.h"
#include "ipc_tools/zmq_context.h"

namespace ipc_tools {

namespace {

// A silent server costs at most this many reply time-outs per request.
constexpr int MAX_POLLS = 4;
constexpr auto QUIET_INTERVAL = std::chrono::nanoseconds(999'999'999);
constexpr const char* PING_CLIENT_ID = "0";
// How long a drop is watched for the transport's reconnection before it
// counts as a refused reply.
constexpr auto RECONNECT_NOTICE = std::chrono::milliseconds(200);

std::string to_string_zmq_error(int errnum) {
    return "errno[" + std::to_string(errnum) + "] : " + zmq_strerror(errnum);
}

bool has_input(int count, const zmq_pollitem_t& item) {
    return count > 0 && (item.revents & ZMQ_POLLIN) != 0 && (item.revents & ZMQ_POLLERR) == 0;
}

}  // namespace

std::string poll_result_as_string(int events, zmq_pollitem_t item) {
    std::ostringstream text;
    text << "num events: " << events << ". "
         << "zmq::pollitem_t: socket[" << item.socket << "], "
         << "fd[" << item.fd << "], "
         << "events[" << item.events << "], "
         << "revents[" << item.revents << "]";
    return text.str();
}

void RequestBroker::trace_line(const char* function, const std::string& text) {
    get_trace_context()->write_message(function, text);
}

common::diagnostics::tracing::Trace RequestBroker::create_hftrace(const char* function) {
    return common::diagnostics::tracing::Trace(*get_hftrace_context(), function, false);
}

RequestBroker::RequestBroker() : RequestBroker(get_process_zmq_context()) {}

RequestBroker::RequestBroker(std::shared_ptr<zmq::context_t> context) : m_context(std::move(context)) {
    if (!m_context) {
        throw std::invalid_argument("A request broker needs a ZeroMQ context");
    }
}

// The sockets close before the context is released, and with linger 0, so
// destroying a broker never waits for unsent requests.
RequestBroker::~RequestBroker() { close_sockets(); }

void RequestBroker::close_sockets() {
    // The transport's I/O thread reports the socket's connection events as it
    // ends them; while the socket is still monitored, an event raised as both
    // sockets close can be left in the monitor's pipe and never freed. So the
    // monitoring stops first, in this thread, then both sockets close.
    if (m_socket && m_monitor) {
        zmq_socket_monitor(m_socket->handle(), nullptr, 0);
    }
    m_monitor.reset();
    m_socket.reset();
}

std::string RequestBroker::generate_server_address(std::string address) {
    auto trace = create_trace("generate_server_address");
    if (address.rfind("ipc://", 0) == 0 || address.rfind("inproc://", 0) == 0) {
        return address;
    }
    if (address.find(':') != std::string::npos) {
        return "tcp://" + address;
    }
    return "tcp://localhost:" + address;
}

void RequestBroker::set_max_reply_size(std::uint64_t bytes) {
    // Applied when the next socket is made: never to a live connection.
    if (bytes != m_max_reply_size) {
        trace_line("set_max_reply_size", std::to_string(bytes));
        m_max_reply_size = bytes;
    }
}

std::chrono::milliseconds RequestBroker::longest_reply_wait() const {
    return std::chrono::milliseconds(std::uint64_t(m_timeout_ms) * MAX_POLLS);
}

void RequestBroker::reset() {
    auto trace = create_trace("reset");
    close_sockets();
    m_handshaken = false;
    m_awaiting_reply = false;
    try {
        auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                      m_max_reply_size, std::numeric_limits<std::int64_t>::max())));
        // The transport drops a connection that brings a reply over the limit
        // and says no more than that it dropped; the monitor lets a time-out
        // tell so, and tell it from a server that went away, after which the
        // transport connects again. Each socket has its own endpoint in the
        // (maybe shared) context.
        static std::atomic<std::uint64_t> monitors{0};
        const std::string endpoint = "inproc://quorvel-request-monitor-" + std::to_string(++monitors);
        if (zmq_socket_monitor(socket->handle(), endpoint.c_str(),
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) !=
            0) {
            throw zmq::error_t();
        }
        auto monitor = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        monitor->connect(endpoint);
        trace_line("reset", "connecting with string: " + m_server_address);
        socket->connect(m_server_address);
        m_socket = std::move(socket);
        m_monitor = std::move(monitor);
    } catch (const zmq::error_t& e) {
        // Left without a socket, the channel refuses every request until it
        // is prepared again.
        const std::string text = "Could not open a socket to the server at " + m_server_address + ": " + e.what();
        trace_line("reset", text);
        throw SocketUnavailable(text);
    }
    m_socket_max_reply_size = m_max_reply_size;
}

RequestBroker::Drop RequestBroker::connection_dropped(Drop drop) {
    if (!m_monitor) {
        return drop;
    }
    // An event is two frames: the event with its value, then the endpoint.
    zmq::message_t frame;
    while (zmq_msg_recv(frame.handle(), m_monitor->handle(), ZMQ_DONTWAIT) != -1) {
        if (frame.size() >= sizeof(std::uint16_t)) {
            std::uint16_t event = 0;
            std::memcpy(&event, frame.data(), sizeof(event));
            if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                m_handshaken = true;
            } else if (event == ZMQ_EVENT_DISCONNECTED) {
                drop = m_handshaken ? Drop::refused : Drop::lost;
                m_handshaken = false;
            } else if (event == ZMQ_EVENT_CONNECT_RETRIED && drop == Drop::refused) {
                drop = Drop::lost;
            }
        }
        while (frame.more() && zmq_msg_recv(frame.handle(), m_monitor->handle(), ZMQ_DONTWAIT) != -1) {
        }
    }
    return drop;
}

RequestBroker::Drop RequestBroker::settled_drop(Drop drop) {
    // The transport sets about connecting again within a turn or two of its
    // I/O thread after it lost a server; a loss that has not shown that yet
    // must not pass for a refused reply.
    const auto deadline = std::chrono::steady_clock::now() + RECONNECT_NOTICE;
    while (drop == Drop::refused) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        zmq_pollitem_t item{m_monitor->handle(), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, static_cast<long>(left.count())) == -1 && zmq_errno() != EINTR) {
            break;
        }
        drop = connection_dropped(drop);
    }
    return drop;
}

void RequestBroker::throw_refused(const std::string& request_name) {
    const std::string text = "Reply to request: " + request_name + " refused: larger than the " +
                             std::to_string(m_socket_max_reply_size) +
                             " bytes this client takes, or not framed as the transport frames";
    trace_line("send_request", text);
    throw ReplyTooLarge(text);
}

void RequestBroker::prepare_connection(const std::string& address, unsigned timeout_ms) {
    auto trace = create_trace("prepare_connection");
    m_server_address = generate_server_address(address);
    m_timeout_ms = timeout_ms;
    reset();
    try {
        do_ping_server(PING_CLIENT_ID);
    } catch (const ReplyTooLarge&) {
        throw;
    } catch (...) {
        const std::string text = "Failed to establish connection with address: " + m_server_address;
        trace_line("prepare_connection", text);
        throw TimeoutError(text);
    }
}

void RequestBroker::send_request(Message& request, Message& reply) {
    auto trace = create_hftrace("send_request");
    QUORVEL_CONTRACT_MSG(!request.empty() && request.get_type() != UNSET, "invalid request");

    const std::string request_name = message_type_as_string(request.get_type());
    trace.message([&] { return request_name; });
    zmq::message_t payload;
    request.transfer_to_zmq(payload);
    // Every request of a connection goes on the socket that made it: a
    // server may tie the connection to that socket. A REQ socket whose last
    // request got no reply takes no other, so the request is not sent at all.
    if (!m_socket) {
        throw SocketUnavailable("No connection to the server for request: " + request_name);
    }
    if (m_awaiting_reply) {
        throw SocketUnavailable("Request: " + request_name +
                                " not sent: the connection still awaits the reply to an earlier request");
    }

    // A drop before this request is no news about its reply.
    connection_dropped();
    m_last_send = std::chrono::steady_clock::now();
    while (zmq_msg_send(payload.handle(), m_socket->handle(), 0) == -1) {
        const int errnum = zmq_errno();
        if (errnum == EINTR) {
            continue;
        }
        if (errnum == EAGAIN) {
            trace_line("send_request", "Client zmq_msg_send failed. " + to_string_zmq_error(errnum));
            throw std::system_error(errnum, std::system_category(), "Client zmq_msg_send failed");
        }
        throw zmq::error_t();
    }
    m_awaiting_reply = true;

    // The monitor is polled too: a reply the transport refused ends the wait
    // at once, rather than after every poll.
    zmq_pollitem_t items[2] = {{m_socket->handle(), 0, ZMQ_POLLIN, 0}, {m_monitor->handle(), 0, ZMQ_POLLIN, 0}};
    zmq_pollitem_t& item = items[0];
    Drop drop = Drop::none;
    int polls = 0;
    const auto poll_time = std::chrono::milliseconds(m_timeout_ms);
    auto poll_end = std::chrono::steady_clock::now() + poll_time;
    while (true) {
        item.revents = 0;
        items[1].revents = 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(poll_end - std::chrono::steady_clock::now());
        // Never negative: -1 would mean "wait forever".
        const int polled = zmq_poll(items, 2, std::max<long>(0, static_cast<long>(left.count())));
        if (polled == -1) {
            const int errnum = zmq_errno();
            if (errnum == EINTR) {
                continue;
            }
            const zmq::error_t error;
            trace_line("send_request", "zmq::poll exception. " + to_string_zmq_error(errnum));
            throw error;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            drop = settled_drop(connection_dropped(drop));
            if (drop == Drop::refused) {
                throw_refused(request_name);
            }
            // Only the monitor spoke: the same poll goes on.
            if ((item.revents & ZMQ_POLLIN) == 0 && std::chrono::steady_clock::now() < poll_end) {
                continue;
            }
        }
        const int count = item.revents != 0 ? 1 : 0;
        ++polls;
        poll_end = std::chrono::steady_clock::now() + poll_time;
        trace.message([&] { return poll_result_as_string(count, item); });
        if (polls < MAX_POLLS) {
            if (has_input(count, item)) {
                break;
            }
            continue;
        }
        if ((item.revents & ZMQ_POLLIN) == 0) {
            drop = settled_drop(connection_dropped(drop));
            if (drop == Drop::refused) {
                throw_refused(request_name);
            }
            std::string text = "Timeout waiting for reply to request: " + request_name;
            if (drop == Drop::lost) {
                text += " (the connection ended while the reply was awaited: the server went away)";
            }
            trace_line("send_request", text);
            throw TimeoutError(text);
        }
        if (count == 0) {
            trace_line("send_request", poll_result_as_string(count, item) +
                                               " Polling ambiguity waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {zero events}: " + request_name);
        }
        if ((item.revents & ZMQ_POLLERR) != 0) {
            trace_line("send_request", poll_result_as_string(count, item) +
                                               " Error on socket waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {error on socket}: " + request_name);
        }
        break;
    }

    fetch_and_validate_reply(request_name, reply);
}

void RequestBroker::fetch_and_validate_reply(const std::string& request_name, Message& reply) {
    auto trace = create_hftrace("fetch_and_validate_reply");
    trace.message([&] { return request_name; });
    zmq::message_t received;
    while (zmq_msg_recv(received.handle(), m_socket->handle(), ZMQ_DONTWAIT) == -1) {
        const int errnum = zmq_errno();
        if (errnum == EINTR) {
            continue;
        }
        if (errnum == EAGAIN) {
            trace_line("fetch_and_validate_reply", "Client zmq_msg_recv failed. " + to_string_zmq_error(errnum));
            throw std::system_error(errnum, std::system_category(), "Client zmq_msg_recv failed");
        }
        throw zmq::error_t();
    }
    m_awaiting_reply = false;

    try {
        reply = Message(std::move(received));
    } catch (const std::exception& e) {
        const std::string text = "Error parsing reply from server for request: " + request_name + ". " + e.what();
        trace_line("fetch_and_validate_reply", text);
        throw BadReply(text);
    }
    trace.message([&] { return message_type_as_string(reply.get_type()); });

    switch (reply.get_type()) {
    case CLIENT_NOT_RECOGNISED: {
        const std::string text = "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";
        trace_line("fetch_and_validate_reply", text);
        QUORVEL_LOG_INFO << text;
        throw TimeoutError(text);
    }
    case UNSET:
    case INVALID_PROTOCOL: {
        const std::string text = "Could not interpret message from server for request: " + request_name +
                                 ". Reply: " + message_type_as_string(reply.get_type());
        trace_line("fetch_and_validate_reply", text);
        throw BadReply(text);
    }
    case BAD_REQUEST: {
        std::string reason;
        const auto* simple_reply = reply.get_message_data()->content_as_SimpleReplyData();
        if (simple_reply && simple_reply->text()) {
            reason = simple_reply->text()->str();
        }
        const std::string text = "Bad request message: " + request_name + ". " + reason;
        trace_line("fetch_and_validate_reply", text);
        throw BadRequest(text);
    }
    default:
        return;
    }
}

void RequestBroker::do_ping_server(const std::string& client_id) {
    auto trace = create_hftrace("do_ping_server");
    Message ping(HEARTBEAT_PING, client_id, 0, "");
    Message reply;
    send_request(ping, reply);
    if (reply.get_type() != HEARTBEAT_ECHO) {
        trace_line("do_ping_server", "invalid response: " + message_type_as_string(reply.get_type()));
        throw InvalidResponse("invalid response from server, expected: HEARTBEAT_ECHO, received: " +
                              message_type_as_string(reply.get_type()));
    }
}

void RequestBroker::ping_server_if_quiet(const std::string& client_id) {
    if (std::chrono::steady_clock::now() - m_last_send > QUIET_INTERVAL) {
        do_ping_server(client_id);
    }
}

}  // namespace ipc_tools
