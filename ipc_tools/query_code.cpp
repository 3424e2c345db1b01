/*
 * Builds QUERY requests that carry a query code in the simple request's value, and reads that code
 * back from a QUERY message.
 */
#include "ipc_tools/query_code.h"

#include "common/contract/contract.h"

namespace ipc_tools {

Message create_query_request(QueryCode code) {
    const auto query_code = code;
    QUORVEL_CONTRACT_MSG(query_code != QueryCode::undefined,
                         "The query code for a QUERY request message may not be undefined");
    return Message(QUERY, "", static_cast<unsigned>(query_code), "");
}

QueryCode get_query_code(const Message& message) {
    QUORVEL_CONTRACT_MSG(message.get_type() == QUERY, "Can only extract query code from a QUERY message");
    const auto* request = message.get_message_data()->content_as_SimpleRequestData();
    // A QUERY whose content is not a simple request reads as 0, which is undefined.
    const std::uint32_t value = request ? request->value() : 0;
    const auto last = static_cast<std::uint32_t>(QueryCode::last_code);
    // Clamped so that an unknown newer code, such as 7, reads as last_code (2) rather than as a
    // value outside the enumeration.
    return static_cast<QueryCode>(value > last ? last : value);
}

}  // namespace ipc_tools
