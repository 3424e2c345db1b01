#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc_tools/message.h"

namespace quorvel::server_proxy {

// Names the trace domain of the one-shot exchanges.
struct Trace {};

struct Statistics {
    uint64_t lifetime_reads_in = 0;
    uint64_t lifetime_reads_out = 0;
    uint64_t period_reads_in = 0;
    uint64_t period_reads_out = 0;
    // (input_read_count, output_read_count) of each client, in server order.
    std::vector<std::pair<uint32_t, uint32_t>> client_statistics;
};

struct BarcodeKit {
    std::string kit_name;
    int32_t first_index = 0;
    int32_t last_index = 0;
    bool is_both_ends = false;
    bool barcode_12a = false;
    std::string name_pattern;
};

// Each opens a channel of its own to the address, exchanges one request and
// closes the channel. Failures are the request broker's exceptions;
// ipc_tools::InvalidResponse for a reply of the wrong kind and
// ipc_tools::BadReply for a kit list the client cannot read.
std::vector<BarcodeKit> get_barcode_kits(const std::string& address, unsigned timeout_ms);
Statistics get_server_statistics(const std::string& address, unsigned timeout_ms);
std::string get_server_internal_state(const std::string& address, unsigned timeout_ms);

std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& reply);
BarcodeKit create_barcode_kit(const selvo_ipc::BarcodeKitDefinition& definition);
Statistics get_stats_from_message(const selvo_ipc::ServerStats& stats);

}  // namespace quorvel::server_proxy
