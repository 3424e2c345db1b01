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

// The limit on one reply, on the wire, while reads are exchanged.
//
// ZeroMQ fixes the largest message a socket takes when the socket is made,
// and drops the connection on a larger one before holding any of it. That
// limit follows the reads in flight, so that the byte budget above stays the
// one judge of what a legitimate reply may carry: a completed batch may
// carry several finished reads, or all the parts of one, and the first block
// of a read carries its whole SAM text, so no figure per message sent bounds
// a reply.
//
// A reply may carry what the budget leaves (at most the budget itself), plus
// the records the callers gave the reads it names, which their results
// replace (the decoder credits them), plus what the wire adds around its
// fields. That last is at most REPLY_FRAMING_PER_SAMPLE bytes a sample of
// the reads in flight: a read is at least 100 samples long, so that is
// 1,200 bytes or more for each read a reply names, against some 710 bytes of
// tables, offsets, length prefixes and padding for an entry with every field
// set, plus 2 bytes a sample should a server send the samples back, plus
// what its alignments take beyond the 320-byte rows counted for them: four
// alignments naming a genome of 252 characters, the longest the decoder
// takes, are some 1,490 bytes on the wire, 210 more than their rows. That is
// some 1,120 bytes for a read of 100 samples, and less a sample for any
// longer one (a test measures it). So the largest legitimate reply is
//
//     budget + records + 12 x samples = 36 x samples + 8 MiB + records
//
// The limit is never below it, nor far above it: at most twice the budget
// plus the records, or MIN_READ_REPLY_LIMIT when that is more. Between those
// two the band is a third wider than its lower edge, so the reads in flight
// must grow by about a sixth, or shrink by about an eighth, from where the
// limit was last set before it is set again, midway; each time, the socket
// is replaced between two requests. A reply over the limit is over the
// budget too: a bad reply, as the budget would have judged it.
constexpr uint64_t REPLY_FRAMING_PER_SAMPLE = 12;
// Replies that carry reads are allowed this much whatever the reads in
// flight: few reads of the sizes commonly sent ever need more, so the socket
// is seldom replaced.
constexpr uint64_t MIN_READ_REPLY_LIMIT = uint64_t(64) << 20;

// The largest legitimate reply while reads of `samples` samples are sent and
// not yet handed out, their callers' records taking `record_bytes`.
uint64_t largest_read_reply(uint64_t samples, uint64_t record_bytes);

// The limit on one reply for the next request: `current` while it lies in
// the band above for these reads in flight, else the middle of the band.
uint64_t fitted_reply_limit(uint64_t current, uint64_t samples, uint64_t record_bytes);

}  // namespace quorvel
