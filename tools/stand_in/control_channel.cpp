/*
 * Serves the line-based control socket for a caller's poll loop. descriptors lists what to watch.
 * serve either accepts a new peer, or appends that peer's bytes to its buffer and answers each
 * complete line through the handler in arrival order. The listening socket belongs to the path
 * claim; peers are closed here on end of stream, failed writes, overlong input or destruction.
 */
#include "tools/stand_in/control_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace stand_in {

namespace {

// A peer that sends this much without a line end is not speaking the protocol.
constexpr std::size_t MAX_LINE = 64 * 1024;

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE. A short
        // send is resumed from where it stopped.
        ssize_t written = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "control write");
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

// m_claim is declared before m_listen_fd, so it is built first and its descriptor is ready.
ControlChannel::ControlChannel(const std::string& path) : m_claim(path), m_listen_fd(m_claim.descriptor()) {}

ControlChannel::~ControlChannel() {
    for (const auto& [fd, buffer] : m_peers) {
        ::close(fd);
    }
}

std::vector<int> ControlChannel::descriptors() const {
    std::vector<int> fds{m_listen_fd};
    for (const auto& [fd, buffer] : m_peers) {
        fds.push_back(fd);
    }
    return fds;
}

void ControlChannel::serve(int fd, const Handler& handler) {
    if (fd == m_listen_fd) {
        int peer = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            m_peers[peer];
        }
        return;
    }
    auto found = m_peers.find(fd);
    if (found == m_peers.end()) {
        return;
    }
    char chunk[4096];
    ssize_t received = ::recv(fd, chunk, sizeof(chunk), 0);
    if (received <= 0) {
        if (received < 0 && errno == EINTR) {
            return;
        }
        close_peer(fd);
        return;
    }
    std::string& buffer = found->second;
    buffer.append(chunk, static_cast<std::size_t>(received));
    try {
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            write_all(fd, handler(line) + "\n");
        }
    } catch (const std::system_error&) {
        // buffer refers into m_peers, which close_peer erases, so nothing may touch it after this.
        close_peer(fd);
        return;
    }
    // This runs only after every complete line is answered, so only an unterminated tail over 64
    // KiB ends the peer.
    if (buffer.size() > MAX_LINE) {
        close_peer(fd);
    }
}

void ControlChannel::close_peer(int fd) {
    ::close(fd);
    m_peers.erase(fd);
}

}  // namespace stand_in
