#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

// What a run of the stand-in can be told, on the command line, in a scenario
// file or through the control socket ("set KEY VALUE").
struct ServerSettings {
    // LOADING answers before a file counts as loaded.
    unsigned loading_polls = 0;
    // Most bases in one called block; longer results take several blocks.
    std::size_t called_block_bases = 10000;
    // More than 1: every read long enough is split into that many reads.
    unsigned split_parts = 1;
    // Most reads in one completed batch; 1 returns every read on its own.
    std::size_t return_batch = 8;
    // Fixed results, no signal is looked at.
    bool fast = false;
    std::string server_version = "7.4.0+stand-in";
    std::string minimap_version = "2.26-stand-in";
    std::vector<std::string> devices{"Stand-in Device 0"};
    // Set: the base-modification context of every read, as it stands (empty:
    // none); unset ("auto"): each read gets one of base_mod_contexts().
    std::optional<std::string> base_mod_context;
    // The texts the server makes up (strand and model ids, scaling version,
    // barcode arrangement, server version, SAM header, kit names) end in
    // INVALID_TEXT_TAIL, bytes that are not UTF-8.
    bool invalid_text = false;

    // Hostile modes, for the bounds of a client against a server it cannot
    // trust. More than 0: every returned read claims a duration of 2^32-1
    // and endless_claimed_blocks blocks, and each further block carries this
    // many more bases, correctly indexed, for as long as the client asks.
    std::size_t endless_block_bases = 0;
    std::uint32_t endless_claimed_blocks = UINT32_MAX;
    // "full" or "empty": every pull is answered with the first ready read
    // again, under the next sub tag (with its results, or with none), and the
    // read itself never completes. "off": no flood.
    std::string sub_read_flood = "off";
    // Further blocks leave their read tag and block index unwritten.
    bool bare_next_blocks = false;
    // More than 0: every returned read's strand id is padded to this many
    // bytes, a text the client keeps; large enough, it makes the reply
    // larger than a client takes.
    std::size_t padded_strand_id = 0;
    // The entry of a split read itself (sub tag 0) is first answered by one
    // completed batch that repeats every part returned for the read before
    // it, as from a server that called the read again; the next pull returns
    // the read.
    bool repeated_parts = false;
    // More than 0: those repeats all name one strand id of this many bytes,
    // which the reply holds once, instead of their own.
    std::size_t repeated_parts_strand_id = 0;
    // More than 0: the SAM header of every index is padded with comment
    // lines to this many bytes, as a server holding very large references
    // would answer GET_INDICES.
    std::size_t padded_sam_header = 0;
    // More than 0: the other replies that carry no reads grow to about this
    // many bytes with texts or entries of their own. The internal state's
    // "ServerInformation" gains a "Padding" array of small numbers (with
    // state_padding "exponents", of 1e20, which prints as 23 characters), or
    // with state_padding "devices" further "CUDA Devices" of distinct names; the
    // model id of every configuration is padded with '~'; further kits with
    // names of 64 KiB follow the supported ones; further client entries
    // follow the statistics of the connected clients.
    std::size_t padded_state_json = 0;
    std::string state_padding = "numbers";
    std::size_t padded_configs = 0;
    std::size_t padded_barcode_kits = 0;
    std::size_t padded_statistics = 0;
    // More than 0: the CONNECTED text grows to about this many bytes with
    // further items of keys of their own, which a client skips.
    std::size_t padded_connected = 0;
    // More than 1: one text or entry is pointed at this many times instead,
    // as FlatBuffers allows, so that a small reply decodes to much more: the
    // modbase model id of every configuration shares its padded model id, one
    // further kit with a name of padded_barcode_kits bytes is listed this
    // many times, and so is one further client entry of the statistics.
    std::size_t shared_padding = 0;

    // Every read called to the largest results a legitimate server returns
    // (see largest_results() in read_caller.h).
    bool largest_results = false;
};

constexpr const char* INVALID_TEXT_TAIL = "~\xc3(\xff";

}  // namespace stand_in
