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

// The limit on one reply, on the wire.
//
// ZeroMQ fixes the largest message a socket takes when the socket is made,
// and drops the connection on a larger one before holding any of it. A
// server may tie a connection to the socket that made it, so the limit is
// fixed for the life of a connection, and the reads in flight are kept
// within it instead: the byte budget above stays the one judge of what a
// legitimate reply may carry (a completed batch may carry several finished
// reads, or all the parts of one, and the first block of a read carries its
// whole SAM text, so no figure per message sent bounds a reply).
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
// where the reads in flight are those sent and not yet handed to the caller.
//
// A connection is made with the largest of: ipc_tools::DEFAULT_MAX_REPLY_SIZE
// (256 MiB, which the replies that carry no reads need), the largest
// legitimate reply of the reads it will send again, and the limit of the
// connection before it. A read message is not sent while it would take the
// largest legitimate reply of the reads in flight past that limit; at 256
// MiB about 7.2 million samples fit in flight ((256 - 8) MiB / 36), at 512
// MiB about 14.7 million. A message that has to wait raises the limit:
// sending stops, the reads in flight come back (or, from a server that holds
// them until more arrive, none has come back for as long as one reply is
// awaited, four query time-outs, and they are sent again), and the client
// connects again with at least twice the limit and at least what the reads
// then need with the message (raised_reply_limit). So the limit is never
// above 256 MiB or twice what the reads needed when it was last raised,
// whichever is more, and the client connects again at most once for each
// doubling. A reply over the limit is over the budget too: a bad reply, as
// the budget would have judged it, refused before any of it is held. One
// within the limit is held whole while it is decoded, so a server can make
// the client hold at most the limit for a moment, besides the budget.
constexpr uint64_t REPLY_FRAMING_PER_SAMPLE = 12;

// The largest legitimate reply while reads of `samples` samples are sent and
// not yet handed out, their callers' records taking `record_bytes`.
uint64_t largest_read_reply(uint64_t samples, uint64_t record_bytes);

// The limit of a new connection, after one with `previous` (0 for the
// first), when the reads to be sent again, and those handed back but not yet
// collected, hold `samples` samples and `record_bytes` of records.
uint64_t connection_reply_limit(uint64_t previous, uint64_t samples, uint64_t record_bytes);

// The limit of the connection that replaces one of `current` because a read
// message needed `needed` (the largest legitimate reply of the reads in
// flight with it).
uint64_t raised_reply_limit(uint64_t current, uint64_t needed);

}  // namespace quorvel
