#pragma once

#include "common/read_holder/read_holder.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_set_data.h"

#include <cstdint>
#include <limits>
#include <map>

// What a server's replies may make the client hold.
//
// Replies add results to the reads the client sent: texts, data sets, and
// for a read the server splits, whole new parts. None of it may be bounded by
// a figure the server claims. Everything replies add to the reads the client
// has sent and not yet handed to the caller is therefore held to one budget
// in bytes, derived from the samples of those reads:
//
//     REPLY_BYTES_PER_SAMPLE x (their samples) + REPLY_SHARED_ALLOWANCE
//
// The allowance is one for all of them, not one per read, so that many short
// reads in flight stay bounded as well. A reply that would go past the budget
// is a bad reply.
//
// The largest legitimate reply for a read of N samples (N >= 100: shorter
// reads are never sent). A model step spans at least four samples and a base
// takes at least one step, so there are at most B = N/4 bases:
//
//     sequence and qualities                         2B          N/2
//     moves, one a step                                          N/4
//     probabilities, up to 8 columns a base          8B          2N
//     call mask, one bit a base                      B/8         N/32
//     alignments, up to 4 (primary, supplementary and secondary):
//       their rows                                   4 x 320 bytes
//       SAM text: the primary and supplementary records cover the read
//       once, with SEQ and QUAL (2B), CIGAR and MD (at most 2 characters a
//       base each, 4B), MM (at most 2 characters a base for each of 4
//       modifications, 8B) and ML (at most 4 characters a probability, 16B):
//                                                    30B         7.5N
//       the secondary records, CIGAR and MD only:    2 x 4B      2N
//       their fixed fields, 256 bytes a record       1 KiB
//       BED lines, 256 bytes a record                1 KiB
//     metadata texts (strand and model ids, scaling version, barcode, UMI,
//     duplex strand ids, base-modification alphabet, names and context)
//                                                    1 KiB
//
// That is at most 12.3 N bytes and 4.3 KiB: within the read's 24 N bytes for
// every read of 400 samples or more. Shorter reads draw the rest from the
// shared allowance, which holds it for about 2,500 of the shortest at once.
// A read the server splits pays the fixed part and PART_COST for each part
// (the parts together still call its samples only once): within its own
// budget while the parts have about 1,100 samples or more each.
namespace quorvel {

constexpr uint64_t REPLY_BYTES_PER_SAMPLE = 24;
constexpr uint64_t REPLY_SHARED_ALLOWANCE = uint64_t(8) << 20;
// A part of a split read: its holder and metadata record here (about 3 KiB
// with their allocations), and the dict a Python caller makes of it (about
// 5 KiB).
constexpr uint64_t PART_COST = uint64_t(8) << 10;
// The most a genome name adds when the first alignment row is copied into
// the metadata: the name column's width.
constexpr uint64_t ALIGNMENT_METADATA_BYTES = 256;

// Byte counts that a hostile figure cannot wrap around: they stop at the top.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}
inline uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// The samples of a read as the client sends it: the count of its raw data set.
uint64_t samples_sent(const common::ReadHolder& read);

// The fewest samples called data can come from: every base and every move
// step takes at least one.
uint64_t samples_called(const std::map<dataset, plim::data_wrappers::v2::DataSetData>& datasets);

// The bytes of every text of the record (and of the call mask).
uint64_t reply_bytes(const interfaces::ReadMetadata& metadata);
// The bytes of every data set but the raw samples, which the client sent
// itself and which the parts of a read share.
uint64_t reply_bytes(const std::map<dataset, plim::data_wrappers::v2::DataSetData>& datasets);
// What a read's results cost: its texts, its data sets, and PART_COST for a
// part of a split read.
uint64_t reply_bytes(const common::ReadHolder& read);

// The budget of the reads in flight with `samples` samples.
uint64_t reply_budget(uint64_t samples);

// The largest reply the client takes off the wire when it sends reads in
// messages of at most `block_size` samples; a larger one ends the connection
// unread. A server answers in called blocks of no more than the samples of
// one such message (a raw block, or a batch of whole reads), so the largest
// legitimate called block is the budget of those samples (see above): with
// the shared allowance and FlatBuffers' framing, under 32 bytes a sample plus
// 8 MiB. The
// replies that carry no reads need room too: the SAM header of a reference
// with a million contigs is about 40 MiB. So: the larger of 64 MiB and
// 32 x block_size + 8 MiB; for the default 256,000 samples, 64 MiB.
uint64_t max_reply_message_bytes(uint64_t block_size);

}  // namespace quorvel
