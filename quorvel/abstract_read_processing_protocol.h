#pragma once

#include "quorvel/error_state.h"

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
};

}  // namespace quorvel
