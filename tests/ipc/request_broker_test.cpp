/*
 * Tests RequestBroker, the client end of a request/reply channel over ZeroMQ, against RouterPeer,
 * a real ROUTER socket that answers on its own thread through a Responder callback.
 * prepare_connection opens a socket and sends one heartbeat ping that must be echoed. send_request
 * sends a Message, which it consumes, then waits for a reply and turns refusals, silence,
 * oversized or unreadable replies into typed exceptions. After a reply is refused, the same socket
 * refuses further requests until prepare_connection is called again. ping_server_if_quiet pings
 * only after a second without a send. The transport tests run once over ipc and once over TCP.
 */
#include "ipc_tools/request_broker.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/contract/contract.h"

namespace {

using ipc_tools::Message;
using ipc_tools::RequestBroker;
using testing::HasSubstr;
using testing::ThrowsMessage;
using namespace std::chrono_literals;

// What the peer sends back for one request; nothing means stay silent.
using Responder = std::function<std::optional<zmq::message_t>(const Message& request)>;

// Turns a reply of the given type, with an empty client id and an optional text, into the frame a
// peer would put on the wire.
zmq::message_t reply_of(ipc_tools::MessageType type, const std::string& text = "") {
    Message reply(type, "", 0, text);
    zmq::message_t wire;
    reply.transfer_to_zmq(wire);
    return wire;
}

// Every request that is not a ping is answered with SUCCESS, so ordinary requests complete.
std::optional<zmq::message_t> echo_heartbeats(const Message& request) {
    if (request.get_type() == ipc_tools::HEARTBEAT_PING) {
        return reply_of(ipc_tools::HEARTBEAT_ECHO);
    }
    return reply_of(ipc_tools::SUCCESS);
}

// Echoes heartbeats and leaves every other request unanswered.
std::optional<zmq::message_t> echo_only_heartbeats(const Message& request) {
    if (request.get_type() == ipc_tools::HEARTBEAT_PING) {
        return reply_of(ipc_tools::HEARTBEAT_ECHO);
    }
    return std::nullopt;
}

// A real ROUTER peer on its own thread and context. ROUTER rather than REP,
// so that it can stay silent for one request and still answer the next.
class RouterPeer {
public:
    // Linger 0 lets the socket close without waiting on unsent replies. The endpoint is read back
    // after binding because a TCP endpoint ending in "*" only gets its real port at bind time. The
    // thread starts last, once the socket is ready.
    RouterPeer(const std::string& endpoint, Responder responder)
            : m_socket(m_context, zmq::socket_type::router), m_responder(std::move(responder)) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind(endpoint);
        m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
        m_thread = std::thread([this] { run(); });
    }
    // The loop is stopped and joined before the socket is closed, because run() uses the socket
    // from the other thread. Members are destroyed in reverse order, so the context outlives the
    // socket.
    ~RouterPeer() {
        m_stop = true;
        m_thread.join();
        // ZeroMQ leaves the socket file of an ipc endpoint behind when it closes.
        m_socket.close();
        const std::string ipc = "ipc://";
        if (m_endpoint.rfind(ipc, 0) == 0) {
            ::unlink(m_endpoint.substr(ipc.size()).c_str());
        }
    }
    const std::string& endpoint() const { return m_endpoint; }
    // Pings have their own counter. Every other type shares one counter, so asking for any
    // non-ping type returns the count of all non-ping requests.
    int requests_seen(ipc_tools::MessageType type) const {
        return type == ipc_tools::HEARTBEAT_PING ? m_pings.load() : m_others.load();
    }

private:
    // The 20 ms poll lets the loop notice m_stop within about 20 ms of the destructor setting it.
    void run() {
        while (!m_stop) {
            zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, 20ms) == 0) {
                continue;
            }
            // A ROUTER socket receives the sender's identity and a delimiter frame ahead of the
            // payload. Both are sent back first so that the answer is routed to the right peer.
            zmq::message_t identity;
            zmq::message_t delimiter;
            zmq::message_t payload;
            (void)m_socket.recv(identity);
            (void)m_socket.recv(delimiter);
            (void)m_socket.recv(payload);
            // The request is counted before the responder runs, so requests that get no answer are
            // counted too.
            Message request(std::move(payload));
            (request.get_type() == ipc_tools::HEARTBEAT_PING ? m_pings : m_others)++;
            auto answer = m_responder(request);
            if (!answer) {
                continue;
            }
            m_socket.send(identity, zmq::send_flags::sndmore);
            m_socket.send(delimiter, zmq::send_flags::sndmore);
            m_socket.send(*answer, zmq::send_flags::none);
        }
    }

    zmq::context_t m_context;
    zmq::socket_t m_socket;
    Responder m_responder;
    std::string m_endpoint;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pings{0};
    std::atomic<int> m_others{0};
    std::thread m_thread;
};

// The process id and a counter make each path unique, so parallel test processes and successive
// peers never bind the same socket file.
std::string unique_ipc_endpoint() {
    static std::atomic<int> counter{0};
    return "ipc:///tmp/quorvel-broker-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string local_tcp_endpoint() { return "tcp://127.0.0.1:*"; }

// The broker takes "host:port" for TCP; the peer reports "tcp://host:port".
std::string broker_address(const std::string& endpoint) {
    const std::string tcp = "tcp://";
    return endpoint.rfind(tcp, 0) == 0 ? endpoint.substr(tcp.size()) : endpoint;
}

TEST(RequestBrokerTest, AddressRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
            {"5555", "tcp://localhost:5555"},
            {"", "tcp://localhost:"},
            {"host:5555", "tcp://host:5555"},
            {"ipc:///tmp/sock", "ipc:///tmp/sock"},
            {"inproc://srv", "inproc://srv"},
            {"ipc:/x", "tcp://ipc:/x"},
    };
    for (const auto& [address, endpoint] : cases) {
        EXPECT_EQ(RequestBroker::generate_server_address(address), endpoint) << address;
    }
}

// The parameter is a function rather than a string, so every test instance gets its own fresh
// endpoint.
class RequestBrokerTransportTest : public testing::TestWithParam<std::string (*)()> {};

TEST_P(RequestBrokerTransportTest, RequestAndReply) {
    RouterPeer peer(GetParam()(), echo_heartbeats);
    RequestBroker broker;
    broker.prepare_connection(broker_address(peer.endpoint()), 2000);
    // Preparing the connection sends exactly one ping.
    EXPECT_EQ(peer.requests_seen(ipc_tools::HEARTBEAT_PING), 1);

    Message request(ipc_tools::LOAD_CONFIG, "client", 0, "cfg");
    Message reply;
    broker.send_request(request, reply);
    EXPECT_EQ(reply.get_type(), ipc_tools::SUCCESS);
    // The request is consumed by sending: afterwards it is empty and its type is UNSET.
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(request.get_type(), ipc_tools::UNSET);
}

// A reply over the limit is refused before it is held, and says so; the
// socket left waiting for it sends nothing more, and is never replaced
// behind the caller's back: a connection prepared again with a raised limit
// lets the same reply through.
TEST_P(RequestBrokerTransportTest, ReplyOverTheLimitIsRefused) {
    // The 2 MiB reply text is twice the 1 MiB (1048576-byte) limit set below.
    const std::string large(std::size_t(2) << 20, 'x');
    RouterPeer peer(GetParam()(), [&](const Message& request) -> std::optional<zmq::message_t> {
        if (request.get_type() == ipc_tools::HEARTBEAT_PING) {
            return reply_of(ipc_tools::HEARTBEAT_ECHO);
        }
        return reply_of(ipc_tools::SUCCESS, request.get_type() == ipc_tools::GET_CONFIGS ? large : "");
    });
    RequestBroker broker;
    broker.set_max_reply_size(std::uint64_t(1) << 20);
    broker.prepare_connection(broker_address(peer.endpoint()), 250);

    Message request(ipc_tools::GET_CONFIGS, "c", 0, "");
    Message reply;
    EXPECT_THAT([&] { broker.send_request(request, reply); },
                ThrowsMessage<ipc_tools::ReplyTooLarge>("Reply to request: GET_CONFIGS refused: larger than the 1048576 "
                                                        "bytes this client takes, or not framed as the transport "
                                                        "frames"));
    EXPECT_TRUE(reply.empty());

    // After the refusal, the socket is still waiting for a reply. The next request is refused
    // without being sent, as the unchanged peer count below shows.
    EXPECT_TRUE(broker.awaiting_reply());
    const int others_seen = peer.requests_seen(ipc_tools::GET_CONFIGS);
    Message small(ipc_tools::LOAD_CONFIG, "c", 0, "cfg");
    EXPECT_THAT([&] { broker.send_request(small, reply); },
                ThrowsMessage<ipc_tools::SocketUnavailable>(
                        "Request: LOAD_CONFIG not sent: the connection still awaits the reply to an earlier request"));
    // Raised, the limit waits for the next connection.
    broker.set_max_reply_size(std::uint64_t(4) << 20);
    // The limit in force stays at 1 MiB until the next prepare_connection. Only that call picks up
    // the raised 4 MiB limit, which then lets the 2 MiB reply through.
    EXPECT_EQ(broker.socket_max_reply_size(), std::uint64_t(1) << 20);
    EXPECT_EQ(peer.requests_seen(ipc_tools::LOAD_CONFIG), others_seen);

    broker.prepare_connection(broker_address(peer.endpoint()), 250);
    EXPECT_EQ(broker.socket_max_reply_size(), std::uint64_t(4) << 20);
    Message again(ipc_tools::GET_CONFIGS, "c", 0, "");
    broker.send_request(again, reply);
    const auto* data = reply.get_message_data()->content_as_SimpleReplyData();
    ASSERT_TRUE(data && data->text());
    EXPECT_EQ(data->text()->size(), large.size());
}

// A server that goes away while its reply is awaited is a time-out, after
// which the client connects again: never a refused reply.
TEST_P(RequestBrokerTransportTest, ServerGoneWhileAwaitedIsATimeout) {
    // The peer is held by pointer so that another thread can destroy it 200 ms into the wait,
    // while the reply is still awaited.
    auto peer = std::make_unique<RouterPeer>(GetParam()(), echo_only_heartbeats);
    RequestBroker broker;
    broker.prepare_connection(broker_address(peer->endpoint()), 300);
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        peer.reset();
    });
    Message request(ipc_tools::GET_CONFIGS, "c", 0, "");
    Message reply;
    EXPECT_THAT([&] { broker.send_request(request, reply); },
                ThrowsMessage<ipc_tools::TimeoutError>("Timeout waiting for reply to request: GET_CONFIGS (the "
                                                       "connection ended while the reply was awaited: the server "
                                                       "went away)"));
    closer.join();
}

// Every TEST_P above runs twice: once over a fresh ipc path and once over TCP on a free local
// port.
INSTANTIATE_TEST_SUITE_P(Transports, RequestBrokerTransportTest,
                         testing::Values(&unique_ipc_endpoint, &local_tcp_endpoint));

// The peer echoes pings but never answers the request. With a 100 ms timeout the broker gives up
// only after at least 400 ms, four waits of the timeout. The 3 s ceiling shows it does stop.
TEST(RequestBrokerTest, SilenceIsATimeoutAfterFourPolls) {
    RouterPeer peer(unique_ipc_endpoint(), echo_only_heartbeats);
    RequestBroker broker;
    broker.prepare_connection(peer.endpoint(), 100);

    Message request(ipc_tools::GET_CONFIGS, "c", 0, "");
    Message reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { broker.send_request(request, reply); },
                ThrowsMessage<ipc_tools::TimeoutError>("Timeout waiting for reply to request: GET_CONFIGS"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 3s);
    // The request is consumed even when no reply comes.
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(request.get_type(), ipc_tools::UNSET);
}

// The peer answers nothing, not even the ping. A timeout of 0 must still fail the preparation
// within 2 s rather than wait without end.
TEST(RequestBrokerTest, ZeroTimeoutDoesNotWaitForever) {
    RouterPeer peer(unique_ipc_endpoint(), [](const Message&) { return std::nullopt; });
    RequestBroker broker;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(broker.prepare_connection(peer.endpoint(), 0), ipc_tools::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A socket that cannot be made (here the context is shut down; out of file
// descriptors does the same) fails the preparation with a message, and the
// channel then refuses every request without sending it.
TEST(RequestBrokerTest, NoSocketIsAnErrorNeverACrash) {
    RouterPeer peer(unique_ipc_endpoint(), echo_only_heartbeats);
    RequestBroker unprepared;
    Message request(ipc_tools::GET_CONFIGS, "c", 0, "");
    Message reply;
    EXPECT_THAT([&] { unprepared.send_request(request, reply); },
                ThrowsMessage<ipc_tools::SocketUnavailable>("No connection to the server for request: GET_CONFIGS"));

    auto context = std::make_shared<zmq::context_t>();
    context->shutdown();
    // A context that has already been shut down cannot open sockets, so preparation fails with a
    // message that starts with the endpoint.
    RequestBroker starved(context);
    EXPECT_THAT([&] { starved.prepare_connection(peer.endpoint(), 100); },
                ThrowsMessage<ipc_tools::SocketUnavailable>(testing::StartsWith(
                        "Could not open a socket to the server at " + peer.endpoint() + ": ")));
    Message again(ipc_tools::GET_CONFIGS, "c", 0, "");
    // Once preparation has failed, the broker has no socket and refuses requests before anything
    // is sent.
    EXPECT_THROW(starved.send_request(again, reply), ipc_tools::SocketUnavailable);
    // Pings aside, the peer saw nothing.
    EXPECT_EQ(peer.requests_seen(ipc_tools::GET_CONFIGS), 0);
}

// Nothing is bound at this ipc path, so the 20 ms preparation fails to connect.
TEST(RequestBrokerTest, UnreachableServerFailsToConnect) {
    const std::string endpoint = unique_ipc_endpoint();  // nothing bound there
    RequestBroker broker;
    EXPECT_THAT([&] { broker.prepare_connection(endpoint, 20); },
                ThrowsMessage<ipc_tools::TimeoutError>("Failed to establish connection with address: " + endpoint));

    // Each broker has its own context, so an inproc server elsewhere is out of reach.
    zmq::context_t other_context;
    zmq::socket_t server(other_context, zmq::socket_type::rep);
    server.bind("inproc://quorvel-broker-test");
    EXPECT_THROW(broker.prepare_connection("inproc://quorvel-broker-test", 20), ipc_tools::TimeoutError);
}

// Each case answers the request in one way and checks the exception it becomes. A
// CLIENT_NOT_RECOGNISED reply is reported as a timeout, treated as a server restart, yet still
// stored in the reply. A bad request's text follows ". ", even when empty. A frame that is not a
// message reads as UNSET. A frame that fails table verification leaves the reply untouched.
TEST(RequestBrokerTest, RefusalsAndUnreadableReplies) {
    std::vector<std::uint8_t> corrupt = {0xf0, 0, 0, 0, '0', '0', '2', '6', 0, 0, 0, 0};

    struct Case {
        const char* name;
        std::function<zmq::message_t()> answer;
        std::function<void(RequestBroker&, Message&, Message&)> check;
    };
    const std::vector<Case> cases = {
            {"client not recognised", [] { return reply_of(ipc_tools::CLIENT_NOT_RECOGNISED); },
             [](RequestBroker& broker, Message& request, Message& reply) {
                 EXPECT_THAT([&] { broker.send_request(request, reply); },
                             ThrowsMessage<ipc_tools::TimeoutError>(
                                     "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart."));
                 EXPECT_EQ(reply.get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
             }},
            {"bad request with text", [] { return reply_of(ipc_tools::BAD_REQUEST, "no such config"); },
             [](RequestBroker& broker, Message& request, Message& reply) {
                 EXPECT_THAT([&] { broker.send_request(request, reply); },
                             ThrowsMessage<ipc_tools::BadRequest>("Bad request message: LOAD_CONFIG. no such config"));
             }},
            {"bad request without text", [] { return reply_of(ipc_tools::BAD_REQUEST); },
             [](RequestBroker& broker, Message& request, Message& reply) {
                 EXPECT_THAT([&] { broker.send_request(request, reply); },
                             ThrowsMessage<ipc_tools::BadRequest>("Bad request message: LOAD_CONFIG. "));
             }},
            {"five bytes", [] { return zmq::message_t("abcde", 5); },
             [](RequestBroker& broker, Message& request, Message& reply) {
                 EXPECT_THAT([&] { broker.send_request(request, reply); },
                             ThrowsMessage<ipc_tools::BadReply>(
                                     "Could not interpret message from server for request: LOAD_CONFIG. Reply: UNSET"));
             }},
            {"corrupt table", [corrupt] { return zmq::message_t(corrupt.data(), corrupt.size()); },
             [](RequestBroker& broker, Message& request, Message& reply) {
                 EXPECT_THAT([&] { broker.send_request(request, reply); },
                             ThrowsMessage<ipc_tools::BadReply>(
                                     "Error parsing reply from server for request: LOAD_CONFIG. "
                                     "Invalid MessageData in Message."));
                 EXPECT_TRUE(reply.empty()) << "an unparsable reply leaves the reply untouched";
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and broker per case keep one case's outcome, such as a socket left waiting,
        // from reaching the next. Capturing c by reference holds up because the peer is destroyed
        // at the end of the iteration.
        RouterPeer peer(unique_ipc_endpoint(), [&](const Message& request) -> std::optional<zmq::message_t> {
            if (request.get_type() == ipc_tools::HEARTBEAT_PING) {
                return reply_of(ipc_tools::HEARTBEAT_ECHO);
            }
            return c.answer();
        });
        RequestBroker broker;
        broker.prepare_connection(peer.endpoint(), 2000);
        Message request(ipc_tools::LOAD_CONFIG, "c", 0, "cfg");
        Message reply;
        c.check(broker, request, reply);
    }
}

// The first ping, sent by prepare_connection, is echoed properly; every later answer is RESPONSE.
TEST(RequestBrokerTest, HeartbeatMustBeEchoed) {
    std::atomic<int> pings{0};
    RouterPeer peer(unique_ipc_endpoint(), [&](const Message&) -> std::optional<zmq::message_t> {
        // Echo the ping of prepare_connection, then answer pings wrongly.
        return reply_of(pings++ == 0 ? ipc_tools::HEARTBEAT_ECHO : ipc_tools::RESPONSE);
    });
    RequestBroker broker;
    broker.prepare_connection(peer.endpoint(), 2000);
    // Sleeping just over one second makes the connection quiet long enough for
    // ping_server_if_quiet to send a ping.
    std::this_thread::sleep_for(1100ms);
    EXPECT_THAT([&] { broker.ping_server_if_quiet("c"); },
                ThrowsMessage<ipc_tools::InvalidResponse>(
                        "invalid response from server, expected: HEARTBEAT_ECHO, received: RESPONSE"));

    // In prepare_connection the same answer means the server cannot be trusted.
    EXPECT_THROW(broker.prepare_connection(peer.endpoint(), 2000), ipc_tools::TimeoutError);
}

// The sequence checks the quiet-second rule. A request at time 0 resets the clock. Calls right
// away and at 500 ms send nothing. The call at about 1100 ms sends the second ping, counting the
// one from preparation.
TEST(RequestBrokerTest, HeartbeatOnlyAfterASecondOfQuiet) {
    RouterPeer peer(unique_ipc_endpoint(), echo_heartbeats);
    RequestBroker broker;
    broker.prepare_connection(peer.endpoint(), 2000);
    ASSERT_EQ(peer.requests_seen(ipc_tools::HEARTBEAT_PING), 1);

    Message request(ipc_tools::GET_CONFIGS, "c", 0, "");
    Message reply;
    broker.send_request(request, reply);
    broker.ping_server_if_quiet("c");
    std::this_thread::sleep_for(500ms);
    broker.ping_server_if_quiet("c");
    EXPECT_EQ(peer.requests_seen(ipc_tools::HEARTBEAT_PING), 1);

    std::this_thread::sleep_for(600ms);
    broker.ping_server_if_quiet("c");
    EXPECT_EQ(peer.requests_seen(ipc_tools::HEARTBEAT_PING), 2);
    // The heartbeat is a send too: the next second starts from it.
    broker.ping_server_if_quiet("c");
    EXPECT_EQ(peer.requests_seen(ipc_tools::HEARTBEAT_PING), 2);
}

// A null context is refused at construction with invalid_argument, before any contract policy
// applies.
TEST(RequestBrokerTest, MisuseIsRefused) {
    EXPECT_THROW(RequestBroker(std::shared_ptr<zmq::context_t>()), std::invalid_argument);

    // Under the THROW policy, the contract checks turn sending on an unprepared broker, or sending
    // an empty message, into exceptions. The previous policy is restored at the end.
    const auto previous =
            common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    RequestBroker unprepared;
    Message request(ipc_tools::GET_CONFIGS, "c", 0, "");
    Message reply;
    EXPECT_ANY_THROW(unprepared.send_request(request, reply));

    RouterPeer peer(unique_ipc_endpoint(), echo_heartbeats);
    RequestBroker broker;
    broker.prepare_connection(peer.endpoint(), 2000);
    Message empty;
    EXPECT_ANY_THROW(broker.send_request(empty, reply));
    common::contract::set_contract_violation_policy(previous);
}

}  // namespace
