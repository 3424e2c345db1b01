/*
 * Measures in bytes what the server's replies about reads may hold, and derives per-read budgets
 * and connection reply limits from sample counts. The reply_bytes overloads nest: a read's total
 * is its non-raw datasets plus its metadata text, plus a fixed cost when it is a part. Every sum
 * and product saturates, so an oversized count caps at the maximum instead of wrapping.
 */
#include "quorvel/reply_budget.h"

#include "ipc_tools/request_broker.h"

#include <algorithm>
#include <limits>

namespace quorvel {

using plim::data_wrappers::v2::DataSetData;

uint64_t samples_sent(const common::ReadHolder& read) {
    const auto it = read.datasets.find(dataset::raw_data);
    // A read without raw data counts as zero samples.
    return it == read.datasets.end() ? 0 : it->second.count;
}

uint64_t samples_called(const std::map<dataset, DataSetData>& datasets) {
    uint64_t bases = 0;
    // The size check keeps an empty sequence at zero bases instead of wrapping below zero.
    if (const auto it = datasets.find(dataset::sequence); it != datasets.end() && it->second.element_size > 0) {
        bases = it->second.element_size - 1;
    }
    uint64_t moves = 0;
    if (const auto it = datasets.find(dataset::movement); it != datasets.end()) {
        moves = it->second.count;
    }
    // The larger of the two counts is used, so a read with moves but no sequence still counts its
    // called samples.
    return std::max(bases, moves);
}

uint64_t reply_bytes(const interfaces::ReadMetadata& metadata) {
    uint64_t bytes = 0;
    for (const std::string* text :
         {&metadata.bed_lines, &metadata.device_id, &metadata.end_reason, &metadata.exp_start_time,
          &metadata.experiment_id, &metadata.filename_short, &metadata.filename, &metadata.flow_cell_id,
          &metadata.flow_cell_product_code, &metadata.gpu_name, &metadata.modbase_model_version_id,
          &metadata.model_version_id, &metadata.pore_type, &metadata.protocol_group_id,
          &metadata.protocol_run_id, &metadata.read_id, &metadata.run_id, &metadata.sam_record,
          &metadata.sample_id, &metadata.sequencing_kit, &metadata.strand_id, &metadata.strand_orientation,
          &metadata.time_stamp, &metadata.umi_tag_sequence}) {
        // Only the lengths of text fields count; numeric metadata adds nothing.
        bytes += text->size();
    }
    if (const auto& basecall = metadata.basecall_data) {
        bytes += basecall->base_mod_alphabet.size() + basecall->base_mod_context.size() +
                 basecall->base_mod_long_names.size() + basecall->scaling_version.size() +
                 basecall->base_mod_mask.size() / 8;
    }
    if (const auto& barcode = metadata.barcode_data) {
        bytes += barcode->alias.size() + barcode->arrangement.size() + barcode->kit.size() + barcode->variant.size();
    }
    if (const auto& alignment = metadata.alignment_data) {
        bytes += alignment->direction.size() + alignment->genome.size();
    }
    if (const auto& duplex = metadata.duplex_strands) {
        bytes += duplex->duplex_strand_1.size() + duplex->duplex_strand_2.size();
    }
    return bytes;
}

uint64_t reply_bytes(const std::map<dataset, DataSetData>& datasets) {
    uint64_t bytes = 0;
    for (const auto& entry : datasets) {
        // Raw data is skipped because the client sent it; only what the server adds counts.
        if (entry.first != dataset::raw_data) {
            bytes = saturating_add(bytes, saturating_product(entry.second.element_size, entry.second.count));
        }
    }
    return bytes;
}

uint64_t reply_bytes(const common::ReadHolder& read) {
    uint64_t bytes = reply_bytes(read.datasets);
    if (read.has_metadata()) {
        bytes = saturating_add(bytes, reply_bytes(read.metadata()));
    }
    // Each part pays PART_COST on top of its contents, so even an empty part costs something.
    return read.sub_tag != 0 ? saturating_add(bytes, PART_COST) : bytes;
}

uint64_t reply_budget(uint64_t samples) {
    return saturating_add(saturating_product(samples, REPLY_BYTES_PER_SAMPLE), REPLY_SHARED_ALLOWANCE);
}

uint64_t largest_read_reply(uint64_t samples, uint64_t record_bytes) {
    return saturating_add(saturating_add(reply_budget(samples), record_bytes),
                          saturating_product(samples, REPLY_FRAMING_PER_SAMPLE));
}

uint64_t connection_reply_limit(uint64_t previous, uint64_t samples, uint64_t record_bytes) {
    // The limit never falls below the default or the previous limit, so it only grows.
    return std::max({ipc_tools::DEFAULT_MAX_REPLY_SIZE, largest_read_reply(samples, record_bytes), previous});
}

uint64_t raised_reply_limit(uint64_t current, uint64_t needed) {
    // The limit at least doubles, starting from the default if current is below it. If needed is
    // still larger, needed is used instead.
    return std::max(saturating_product(std::max(current, ipc_tools::DEFAULT_MAX_REPLY_SIZE), 2), needed);
}

}  // namespace quorvel
