/*
 * Gives each ClientQueueReadsResult its enumerator name as text and streams a value as that text.
 * A value matching no enumerator throws std::runtime_error.
 */
#include "quorvel/client_queue_reads_result.h"

#include <stdexcept>

namespace quorvel {

std::string to_string(ClientQueueReadsResult result) {
    switch (result) {
    case ClientQueueReadsResult::success: return "success";
    case ClientQueueReadsResult::not_accepting_reads: return "not_accepting_reads";
    case ClientQueueReadsResult::queue_full: return "queue_full";
    case ClientQueueReadsResult::bad_read: return "bad_read";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

std::ostream& operator<<(std::ostream& os, ClientQueueReadsResult result) {
    return os << to_string(result);
}

}  // namespace quorvel
