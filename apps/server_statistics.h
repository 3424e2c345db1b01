#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace apps::server_query {

struct ServerStatistics {
    uint64_t lifetime_reads_in = 0;
    uint64_t lifetime_reads_out = 0;
    uint64_t period_reads_in = 0;
    uint64_t period_reads_out = 0;
    // (input_read_count, output_read_count) of each client, in server order.
    std::vector<std::pair<uint32_t, uint32_t>> client_statistics;
};

}  // namespace apps::server_query
