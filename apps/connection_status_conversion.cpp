/*
 * Maps a quorvel::ClientStatus to the public ConnectionStatus with the same number, and refuses
 * numbers outside 0 to 7.
 */
#include "apps/connection_status_conversion.h"

#include <stdexcept>

namespace apps {

ConnectionStatus to_connection_status(quorvel::ClientStatus status) {
    const auto number = static_cast<int32_t>(status);
    if (number < 0 || number > static_cast<int32_t>(ConnectionStatus::error)) {
        throw std::runtime_error("unrecognised quorvel::ClientStatus value");
    }
    return static_cast<ConnectionStatus>(number);
}

}  // namespace apps
