#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// A stretch of network between a client and a server on this machine: it
// takes TCP connections on a loopback port and carries each, byte for byte,
// to the server's Unix socket (ZeroMQ speaks the same over both), until a
// test drops them as a failed link or a router would. A ZeroMQ peer then
// connects again by itself, through the forwarder, under a new routing id.
class TcpForwarder {
public:
    // `unix_path`: the server's socket file (an ipc:// endpoint's path).
    explicit TcpForwarder(std::string unix_path);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    // "127.0.0.1:PORT", a server address as a client takes it.
    std::string address() const;

    // Closes both sides of every connection carried now, each at a moment it
    // is quiet: the server's last bytes have gone to the client and neither
    // side has sent anything since, for a few milliseconds. So no request is
    // cut in two, and none is lost on the way; the next one travels over
    // the connection its client makes again. Connections made meanwhile wait
    // until all are closed. Returns how many were closed; throws
    // std::runtime_error when not all could be within `timeout`.
    std::size_t drop_connections(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // How many connections it has taken so far.
    std::size_t connections_taken() const;

private:
    struct Link {
        int client = -1;
        int server = -1;
        // Whether the last bytes carried went to the client.
        bool replied = true;
        std::chrono::steady_clock::time_point last_bytes;
    };

    void run();
    void take_connection();
    // Carries what `from` has to `to`; false when either side has ended.
    bool carry(int from, int to);
    bool quiet(const Link& link, std::chrono::steady_clock::time_point now) const;
    static void close_link(Link& link);
    void wake();

    std::string m_unix_path;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::list<Link> m_links;

    mutable std::mutex m_mutex;
    std::condition_variable m_dropped;
    bool m_stop = false;
    bool m_drop_wanted = false;
    std::size_t m_drop_count = 0;
    std::size_t m_taken = 0;
    std::thread m_thread;
};

}  // namespace test_support
