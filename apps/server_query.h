#pragma once

#include <string>
#include <vector>

#include "apps/barcode_kit_definition.h"
#include "apps/result.h"
#include "apps/server_statistics.h"
#include "common/export.h"

namespace quorvel::server_proxy {
struct BarcodeKit;
}

// One-shot questions to a basecall server, each over a channel of its own
// that lives only for the call. Outputs change only on success.
namespace apps::server_query {

// Names the trace domain of the queries.
struct Trace {};

// The four counts are overwritten; the server's client entries are appended.
QUORVEL_EXPORT Result get_server_statistics(ServerStatistics& statistics, std::string address, unsigned timeout_ms);
// The server's internal state as JSON text.
QUORVEL_EXPORT Result get_server_internal_state(std::string& state, std::string address, unsigned timeout_ms);
// The "ServerInformation" object of the internal state, as compact JSON text.
QUORVEL_EXPORT Result get_server_information(std::string& information, std::string address, unsigned timeout_ms);
// The server's kits are appended in the server's order.
QUORVEL_EXPORT Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits,
                                       std::string address,
                                       unsigned timeout_ms);

BarcodeKitDefinition create_barcode_kit_definition(quorvel::server_proxy::BarcodeKit kit);

}  // namespace apps::server_query
