/*
 * Relays TCP connections on a loopback port to a Unix socket path, so a client can be pointed at a
 * TCP address that reaches a Unix-socket server. One thread owns the links; it accepts a client,
 * opens a matching Unix connection, and copies bytes both ways until either side ends. Other
 * threads only set flags under the mutex and write a byte to a wake pipe to interrupt poll().
 * drop_connections() asks that thread to close each link once it has gone quiet after a reply,
 * then waits on a condition variable until none are left.
 */
#include "tests/support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

// How long a link must have been silent, after a reply, before it is dropped.
// A client between two requests of a busy run sleeps about 10 ms.
constexpr auto QUIET_TIME = std::chrono::milliseconds(2);

// errno is read here, so call this straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("tcp forwarder: " + what + ": " + std::strerror(errno));
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// An ioctl failure counts as one unread byte, so a link that cannot be checked is never taken for
// quiet.
int unread_bytes(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 1;
}

}  // namespace

TcpForwarder::TcpForwarder(std::string unix_path) : m_unix_path(std::move(unix_path)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads
    // back which.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        fail("listen");
    }
    m_port = ntohs(address.sin_port);
    // Non-blocking, so wake() never blocks on a full pipe and the drain loop in run() stops once
    // the pipe is empty.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(m_listener);
        fail("pipe");
    }
    m_thread = std::thread([this] { run(); });
}

TcpForwarder::~TcpForwarder() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex because run() reads it under the same lock at the top of each pass.
        m_stop = true;
    }
    wake();
    m_thread.join();
    // Closed only after the join, because m_links is otherwise touched only by the run() thread.
    for (auto& link : m_links) {
        close_link(link);
    }
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string TcpForwarder::address() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::size_t TcpForwarder::drop_connections(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_drop_wanted = true;
    m_drop_count = 0;
    lock.unlock();
    wake();
    lock.lock();
    // Waits until run() clears m_drop_wanted, which it does only once no links are left. With no
    // links, that happens on the next pass and 0 is returned.
    if (!m_dropped.wait_for(lock, timeout, [this] { return !m_drop_wanted; })) {
        // Links already closed stay closed; clearing the flag lets run() accept new clients again.
        m_drop_wanted = false;
        throw std::runtime_error("tcp forwarder: the connections were never quiet enough to drop");
    }
    return m_drop_count;
}

std::size_t TcpForwarder::connections_taken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
}

void TcpForwarder::wake() {
    const char byte = 1;
    (void)!::write(m_wake[1], &byte, 1);
}

void TcpForwarder::close_link(Link& link) {
    for (int* fd : {&link.client, &link.server}) {
        if (*fd >= 0) {
            ::shutdown(*fd, SHUT_RDWR);
            ::close(*fd);
            *fd = -1;
        }
    }
}

bool TcpForwarder::quiet(const Link& link, std::chrono::steady_clock::time_point now) const {
    // Quiet means the server's side spoke last, no bytes moved for QUIET_TIME, and neither socket
    // has unread data.
    return link.replied && now - link.last_bytes >= QUIET_TIME && unread_bytes(link.client) == 0 &&
           unread_bytes(link.server) == 0;
}

void TcpForwarder::take_connection() {
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return;
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_unix_path.c_str(), sizeof(address.sun_path) - 1);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // No server: the client sees its connection end, as it would.
        if (server >= 0) {
            ::close(server);
        }
        ::close(client);
        return;
    }
    // m_links needs no lock because only this thread touches it; the count is shared, so it is
    // raised under the mutex.
    m_links.push_back({client, server, true, std::chrono::steady_clock::now()});
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_taken;
}

bool TcpForwarder::carry(int from, int to) {
    char buffer[65536];
    ssize_t got = 0;
    do {
        // One recv of up to 64 KiB per call. A return of 0 (peer closed) or an error makes carry()
        // return false, and so does a failed write.
        got = ::recv(from, buffer, sizeof(buffer), 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && write_all(to, buffer, static_cast<std::size_t>(got));
}

void TcpForwarder::run() {
    for (;;) {
        bool dropping = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
            dropping = m_drop_wanted;
        }
        if (dropping) {
            const auto now = std::chrono::steady_clock::now();
            std::size_t closed = 0;
            // Links that are not yet quiet keep the drop pending; they are checked again on later
            // passes.
            for (auto link = m_links.begin(); link != m_links.end();) {
                if (quiet(*link, now)) {
                    close_link(*link);
                    link = m_links.erase(link);
                    ++closed;
                } else {
                    ++link;
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_drop_count += closed;
            if (m_links.empty()) {
                m_drop_wanted = false;
                dropping = false;
                m_dropped.notify_all();
            }
        }

        // Slot 0 is the wake pipe and slot 1 the listener, which gets fd -1 while dropping so that
        // poll skips it and no new client is taken. From index 2, each link has a client slot
        // followed by a server slot.
        std::vector<pollfd> items{{m_wake[0], POLLIN, 0}, {dropping ? -1 : m_listener, POLLIN, 0}};
        for (const auto& link : m_links) {
            items.push_back({link.client, POLLIN, 0});
            items.push_back({link.server, POLLIN, 0});
        }
        // While dropping, a 1 ms timeout re-checks quietness soon. Otherwise a stop or drop
        // request comes through the wake pipe, and 200 ms only bounds the wait.
        if (::poll(items.data(), items.size(), dropping ? 1 : 200) < 0) {
            continue;
        }
        if (items[0].revents != 0) {
            char drained[64];
            while (::read(m_wake[0], drained, sizeof(drained)) > 0) {
            }
        }
        std::size_t index = 2;
        // The index grows by 2 on each iteration, erased links included, so it stays in step with
        // the slots built above. Links added by take_connection() come after this loop.
        for (auto link = m_links.begin(); link != m_links.end(); index += 2) {
            bool alive = true;
            if (items[index].revents != 0) {
                alive = carry(link->client, link->server);
                // Client bytes mean a request is pending, so the link is not quiet until the
                // server sends something back.
                link->replied = false;
                link->last_bytes = std::chrono::steady_clock::now();
            }
            if (alive && items[index + 1].revents != 0) {
                alive = carry(link->server, link->client);
                link->replied = true;
                link->last_bytes = std::chrono::steady_clock::now();
            }
            if (alive) {
                ++link;
            } else {
                // One side ended: so does the other, as on a real network.
                close_link(*link);
                link = m_links.erase(link);
            }
        }
        if (items[1].revents != 0) {
            take_connection();
        }
    }
}

}  // namespace test_support
