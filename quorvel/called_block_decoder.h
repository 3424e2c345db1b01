#pragma once

#include "common/read_holder/read_holder.h"
#include "interfaces/read_metadata.h"
#include "ipc_tools/message.h"
#include "plim/data_wrappers/v2/data_set_data.h"
#include "quorvel/error_state.h"
#include "quorvel/reply_budget.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace quorvel {

// The results of one called read, complete and checked, not yet applied to
// any read.
struct DecodedRead {
    uint64_t read_tag{0};
    uint64_t sub_tag{0};
    interfaces::ReadMetadata metadata;
    std::map<dataset, plim::data_wrappers::v2::DataSetData> datasets;
    // What the results cost once in place (see reply_budget.h).
    uint64_t reply_bytes{0};
};

// Turns the first called block of a read, and the further blocks it
// announces, into a DecodedRead. Every count and shape the server gives is
// checked before it is used; a reply that fails a check is bad_reply.
//
// What the replies can make the client hold is bounded by the read the client
// sent, never by a figure the server claims: no more blocks than the read has
// samples, no more bases, qualities or moves (nor probabilities per
// modification column) than the samples they may still account for, and no
// more bytes in all than the caller's limit, counted before each buffer grows
// (the requests for further blocks included, which carry the strand id).
class CalledBlockDecoder {
public:
    // Fetches block `block_index` (from 1) of the read, which the request
    // names by `strand_id` (the decoder's own copy); on false, `error` says why.
    using FetchNextBlock = std::function<bool(
            uint32_t block_index, const std::string& strand_id, ipc_tools::Message& reply, ErrorState& error)>;

    explicit CalledBlockDecoder(FetchNextBlock fetch_next_block);

    // `submitted` is the read the block belongs to; it is only read.
    // `sample_budget` is how many of its samples the results may account for
    // (less than all of them for a sub-read whose siblings took their share).
    // `byte_limit` bounds the decoded read's reply_bytes, and every buffer on
    // the way there.
    std::optional<DecodedRead> decode(const selvo_ipc::ReadBlockData& block,
                                      const common::ReadHolder& submitted,
                                      uint64_t sample_budget,
                                      uint64_t byte_limit = std::numeric_limits<uint64_t>::max());
    // The whole read is the budget.
    std::optional<DecodedRead> decode(const selvo_ipc::ReadBlockData& block,
                                      const common::ReadHolder& submitted) {
        return decode(block, submitted, samples_sent(submitted));
    }

    const ErrorState& error_state() const { return m_error_state; }

private:
    std::nullopt_t fail(ConnectionError code, std::string message);

    FetchNextBlock m_fetch_next_block;
    ErrorState m_error_state;
};

}  // namespace quorvel
