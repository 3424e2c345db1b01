#include "tools/stand_in/socket_path_claim.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace stand_in {

namespace {

// As deep as ZeroMQ's own listeners: a burst of clients connecting at once
// must not be refused.
constexpr int BACKLOG = 100;

// Another claim may remove a stale file and bind between our failed bind and
// our next one; after this many rounds the path is too contested to take.
constexpr int BIND_ATTEMPTS = 3;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("socket path must be 1 to " + std::to_string(sizeof(address.sun_path) - 1) +
                                 " bytes long: " + path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Whether a server accepts connections on the socket file: a file whose
// server died refuses them.
bool has_listener(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        throw std::system_error(errno, std::system_category(), "probe socket");
    }
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::close(probe);
    // A full backlog answers EAGAIN: a busy server, but a live one.
    return connected == 0 || error == EAGAIN;
}

}  // namespace

SocketPathClaim::SocketPathClaim(const std::string& path) : m_path(path) {
    const sockaddr_un address = address_of(path);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        throw std::system_error(errno, std::system_category(), "socket for " + path);
    }
    try {
        for (int attempt = 1;; ++attempt) {
            if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
                break;
            }
            const int error = errno;
            if (error != EADDRINUSE || attempt == BIND_ATTEMPTS) {
                throw std::system_error(error, std::system_category(), "bind " + path);
            }
            struct stat found {};
            if (::lstat(path.c_str(), &found) != 0) {
                continue;  // gone since the bind failed
            }
            if (!S_ISSOCK(found.st_mode)) {
                throw PathInUse(path + " exists and is not a socket; it is left as it is");
            }
            if (has_listener(address)) {
                throw PathInUse("another server is listening on " + path + "; stop it or choose another path");
            }
            ::unlink(path.c_str());
        }
        struct stat bound {};
        if (::listen(m_fd, BACKLOG) != 0 || ::lstat(path.c_str(), &bound) != 0) {
            const int error = errno;
            ::unlink(path.c_str());
            throw std::system_error(error, std::system_category(), "listen on " + path);
        }
        m_device = bound.st_dev;
        m_inode = bound.st_ino;
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

SocketPathClaim::~SocketPathClaim() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    struct stat found {};
    if (::lstat(m_path.c_str(), &found) == 0 && found.st_dev == m_device && found.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
}

int SocketPathClaim::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

}  // namespace stand_in
