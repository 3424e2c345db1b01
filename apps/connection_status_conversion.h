#pragma once

#include "apps/connection_status.h"
#include "quorvel/client_status.h"

namespace apps {

// The public status of the same number; throws std::runtime_error
// "unrecognised quorvel::ClientStatus value" above 7.
ConnectionStatus to_connection_status(quorvel::ClientStatus status);

}  // namespace apps
