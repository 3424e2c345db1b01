#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace stand_in {

// The path is taken by a server that accepts on it, or by something that is
// not a socket at all: neither may be replaced.
class PathInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A listening Unix stream socket bound to a path of the file system, and the
// right to remove that path again. A socket file left by a server that died
// without cleaning up (nobody accepts on it) is taken over; one a live
// server listens on is refused, as is a path that is no socket.
//
// Claims of one path are serialised by an exclusive lock on a file beside
// it, PATH.lock, held for the claim's life: a bound socket that does not
// accept yet looks just like a stale one, so stale or live is decided only
// under the lock, and a claim that finds the lock taken refuses at once. Two
// servers started at once therefore cannot both believe they hold the path,
// nor remove each other's socket file. On destruction the path is removed
// only while it is still the file this claim bound: a server that was
// started on the path after ours had it removed keeps its own.
class SocketPathClaim {
public:
    // Throws PathInUse as above (also while another claim holds the lock, and
    // when something other than a regular file is at PATH.lock),
    // std::system_error when the lock file or the socket cannot be made,
    // locked or bound, std::runtime_error when the path is too long.
    explicit SocketPathClaim(const std::string& path);
    ~SocketPathClaim();
    SocketPathClaim(const SocketPathClaim&) = delete;
    SocketPathClaim& operator=(const SocketPathClaim&) = delete;

    // The listening socket, non-blocking. Whoever takes it over with
    // release() closes it; otherwise the destructor does.
    int descriptor() const { return m_fd; }
    int release();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_lock_path;
    int m_lock_fd = -1;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

}  // namespace stand_in
