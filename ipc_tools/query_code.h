#pragma once

#include <cstdint>

#include "ipc_tools/message.h"

namespace ipc_tools {

// The code carried in the value of a QUERY request.
enum class QueryCode : std::uint32_t {
    undefined = 0,
    internal_state = 1,  // the server's internal state as JSON text
    last_code = 2,
};

// A QUERY request for `code`, which must not be undefined.
Message create_query_request(QueryCode code);

// The query code of a QUERY message; values past the last code read as it.
QueryCode get_query_code(const Message& message);

}  // namespace ipc_tools
