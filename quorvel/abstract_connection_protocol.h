#pragma once

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "quorvel/config_details.h"
#include "quorvel/error_state.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

class RequestBrokerAdapter;

// Everything between the wish for a connection and the first exchange of
// reads, and the DISCONNECT at the end.
class AbstractConnectionProtocol {
public:
    virtual ~AbstractConnectionProtocol() = default;

    virtual void set_connection_params(const std::string& address, uint32_t timeout_ms) = 0;
    // The adapter of the established connection, or null; then error_state()
    // tells why (no_error when the attempt was abandoned because of stop()).
    // The connection takes replies of up to `max_reply_size` bytes for its
    // whole life.
    virtual RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                              uint32_t file_load_timeout_s,
                                                              uint64_t max_reply_size) = 0;
    virtual const ConfigDetails& get_config_details() const = 0;
    virtual const ipc_tools::ConnectedInfo& get_connected_info() const = 0;
    // The SAM header of the alignment index; null or empty without one.
    virtual std::shared_ptr<const std::string> get_alignment_file_header() const = 0;
    virtual const ErrorState& error_state() const = 0;
    // Sends DISCONNECT on the connection's own socket, unless that socket
    // still awaits a reply that never came (then nothing can go out on it).
    virtual void disconnect_from_server() const = 0;

    // Asks an attempt in progress to give up at its next opportunity (between
    // exchanges, and while it waits for the server to load a file). Callable
    // from any thread; permanent.
    virtual void stop() {}
};

}  // namespace quorvel
