#pragma once

#include <string>
#include <vector>

namespace stand_in {

struct ServerOptions {
    std::string endpoint;
    std::string control_path;
    std::string log_path;
    std::string scenario_path;
    // Commands run at start, in order, after the scenario file.
    std::vector<std::string> commands;
};

// Binds a ROUTER socket on the endpoint, prints "READY <endpoint>" on
// standard output and serves until SIGTERM or SIGINT. A ROUTER rather than a
// REP socket, so that it can leave one client unanswered (or answer it late)
// while it goes on serving the next: a client that timed out reconnects on a
// fresh socket, and must not be stuck behind the one it gave up on.
// An ipc path or control path another server listens on is refused with
// PathInUse; one left by a server that died is taken over. The socket files
// it bound are removed when it ends. Returns the process exit code.
int run_server(const ServerOptions& options);

}  // namespace stand_in
