#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/stand_in/socket_path_claim.h"

namespace stand_in {

// A Unix stream socket on which tests send one text command per line and get
// one line back for each. Driven by the server's poll loop: it only says
// which descriptors to watch and serves the ones that became readable.
class ControlChannel {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // Binds and listens on `path`, taking over a socket file left by an earlier
    // run; refuses (PathInUse) a path another server listens on.
    explicit ControlChannel(const std::string& path);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // The listening socket first, then every connected peer.
    std::vector<int> descriptors() const;

    // Accepts a peer or reads what a peer sent, answering every complete line.
    void serve(int fd, const Handler& handler);

private:
    void close_peer(int fd);

    SocketPathClaim m_claim;
    int m_listen_fd = -1;
    std::map<int, std::string> m_peers;
};

}  // namespace stand_in
