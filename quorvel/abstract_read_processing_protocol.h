#pragma once

#include "quorvel/error_state.h"

#include <cstdint>
#include <string>

namespace quorvel {

class ReadBuffer;
class RequestBrokerAdapter;

// The exchange of reads with a connected server.
class AbstractReadProcessingProtocol {
public:
    virtual ~AbstractReadProcessingProtocol() = default;

    // Runs until stopped (no_error) or an exchange fails (the failure).
    virtual ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) = 0;
    virtual void stop() = 0;
    virtual void set_connection_id(std::string id) = 0;
    virtual void set_enable_moves(bool enable) = 0;
    virtual void set_no_more_data() = 0;
    // Not 0 when the last process_reads ended, with no error, because a read
    // message needs a connection that takes larger replies: the client
    // connects again with at least this limit on one reply.
    virtual uint64_t reply_limit_wanted() const { return 0; }
};

}  // namespace quorvel
