#include "tools/stand_in/socket_path_claim.h"

#include <fcntl.h>
#include <sys/file.h>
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

// Claims serialise on the lock, but a program that takes no part in it may
// still remove a stale file and bind between our failed bind and our next
// one; after this many rounds the path is too contested to take.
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

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether `lock_fd` is still the file at `lock_path`.
bool still_at(int lock_fd, const std::string& lock_path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(lock_fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && same_file(held, named);
}

// The exclusive lock on `lock_path`, taken without waiting: a claim holds it
// for its whole life, so a lock that is taken belongs to a server that holds
// the path or is about to. Only a regular file is a lock file: opening a FIFO
// for reading would wait for a writer, with the stop signals held back, so
// the open does not wait, and whatever else is found there is refused and
// left as it is.
int lock_beside(const std::string& path, const std::string& lock_path) {
    for (;;) {
        const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            throw std::system_error(errno, std::system_category(), "lock file " + lock_path);
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::system_category(), "lock file " + lock_path);
        }
        if (!S_ISREG(opened.st_mode)) {
            ::close(fd);
            throw PathInUse(lock_path + " exists and is not a regular file; it is left as it is");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EINTR) {
                continue;
            }
            if (error == EWOULDBLOCK) {
                throw PathInUse("another server is listening on " + path + "; stop it or choose another path");
            }
            throw std::system_error(error, std::system_category(), "lock " + lock_path);
        }
        // The file was removed by its last holder between our open and our
        // lock (see unlock_and_remove): a lock on it guards nothing, as the
        // next claim makes a new file. Take the lock of the file there now.
        if (still_at(fd, lock_path)) {
            return fd;
        }
        ::close(fd);
    }
}

// A lock file left beside every socket path a server ever used would be
// clutter in the user's folders, so the holder removes it. It does so while
// it still holds the lock, which makes removal safe: a claim that opened the
// file before the removal can lock it only afterwards, and then finds it no
// longer at the path and starts again on a new file. Removed after letting
// go, the old file could be locked by one claim while another made and
// locked a new one: two holders. Only a file that is still ours is removed.
// A server that is killed leaves the file, as it leaves its socket file;
// the next claim takes both over.
void unlock_and_remove(int lock_fd, const std::string& lock_path) {
    if (still_at(lock_fd, lock_path)) {
        ::unlink(lock_path.c_str());
    }
    ::close(lock_fd);
}

}  // namespace

SocketPathClaim::SocketPathClaim(const std::string& path) : m_path(path), m_lock_path(path + ".lock") {
    const sockaddr_un address = address_of(path);
    m_lock_fd = lock_beside(path, m_lock_path);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        const int error = errno;
        unlock_and_remove(m_lock_fd, m_lock_path);
        throw std::system_error(error, std::system_category(), "socket for " + path);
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
        unlock_and_remove(m_lock_fd, m_lock_path);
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
    // Last: the socket file goes while the lock still keeps others off the path.
    unlock_and_remove(m_lock_fd, m_lock_path);
}

int SocketPathClaim::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

}  // namespace stand_in
