#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace interfaces {

// The field groups of ReadMetadata. They are defined ahead of it rather than
// nested in it: clang decides whether std::optional<Group> can be
// default-constructed while the enclosing class is still incomplete, before
// the groups' member initialisers count, and then refuses emplace().
namespace read_metadata_groups {

struct BasecallData {
    std::vector<bool> base_mod_mask;
    std::string base_mod_alphabet;
    std::string base_mod_context;
    std::string base_mod_long_names;
    std::string scaling_version;
    uint64_t model_stride = 0;
    uint64_t num_events = 0;
    uint64_t sequence_length = 0;
    uint64_t trimmed_events = 0;
    float mean_qscore = 0.0f;
    float med_abs_dev = 0.0f;
    float median = 0.0f;
    float qscore_scale = 1.0f;
    float qscore_shift = 0.0f;
    float scaling_med_abs_dev = 0.0f;
    float scaling_median = 0.0f;
    bool passes_filtering = false;
};

struct BarcodeData {
    std::string alias;
    std::string arrangement;
    std::string kit;
    std::string variant;
    float front_score = 0.0f;
    float rear_score = 0.0f;
    float score = 0.0f;
    int32_t front_begin_index = 0;
    int32_t front_foundseq_length = 0;
    int32_t rear_end_index = 0;
    int32_t rear_foundseq_length = 0;
};

struct AlignmentData {
    std::string direction;
    std::string genome;
    float accuracy = 0.0f;
    float coverage = 0.0f;
    float identity = 0.0f;
    int32_t bed_hits = 0;
    int32_t genome_end = 0;
    int32_t genome_start = 0;
    int32_t mapping_quality = 0;
    int32_t num_aligned = 0;
    int32_t num_alignments = 0;
    int32_t num_correct = 0;
    int32_t num_deletions = 0;
    int32_t num_events = 0;
    int32_t num_insertions = 0;
    int32_t num_secondary_alignments = 0;
    int32_t num_supplementary_alignments = 0;
    int32_t strand_end = 0;
    int32_t strand_score = 0;
    int32_t strand_start = 0;
};

struct PolyTailData {
    int64_t poly_tail_anchor = 0;
    int64_t poly_tail_end_1 = 0;
    int64_t poly_tail_end_2 = 0;
    int64_t poly_tail_start_1 = 0;
    int64_t poly_tail_start_2 = 0;
    int32_t poly_tail_length = 0;
};

struct DuplexStrands {
    std::string duplex_strand_1;
    std::string duplex_strand_2;
};

// Kept apart from BarcodeData so that a read can carry trims without a
// barcode classification, and the reverse.
struct BarcodeTrims {
    int32_t trim_front = 0;
    int32_t trim_rear = 0;
};

}  // namespace read_metadata_groups

// Everything the system knows about one read apart from its data sets. A plain
// value: the member order is part of the layout that the views and the Python
// module rely on, so new members go where their type group puts them.
struct ReadMetadata {
    using BasecallData = read_metadata_groups::BasecallData;
    using BarcodeData = read_metadata_groups::BarcodeData;
    using AlignmentData = read_metadata_groups::AlignmentData;
    using PolyTailData = read_metadata_groups::PolyTailData;
    using DuplexStrands = read_metadata_groups::DuplexStrands;
    using BarcodeTrims = read_metadata_groups::BarcodeTrims;

    std::optional<BasecallData> basecall_data;
    std::optional<BarcodeData> barcode_data;
    std::optional<AlignmentData> alignment_data;
    std::optional<PolyTailData> poly_tail_data;
    std::optional<DuplexStrands> duplex_strands;
    std::optional<BarcodeTrims> barcode_trims;
    std::optional<uint32_t> batch_number;

    // Line-feed separated texts the server produced: one SAM line per
    // alignment, and as many BED lines per alignment as its bed-hit count.
    std::string bed_lines;
    std::string device_id;
    std::string end_reason;
    std::string exp_start_time;
    std::string experiment_id;
    std::string filename_short;
    std::string filename;
    std::string flow_cell_id;
    std::string flow_cell_product_code;
    std::string gpu_name;
    std::string modbase_model_version_id;
    std::string model_version_id;
    std::string pore_type;
    std::string protocol_group_id;
    std::string protocol_run_id;
    std::string read_id;
    std::string run_id;
    std::string sam_record;
    std::string sample_id;
    std::string sequencing_kit;
    std::string strand_id;
    std::string strand_orientation = "?";
    std::string time_stamp;
    std::string umi_tag_sequence;

    double duration_seconds = 0.0;
    double median_before = 0.0;
    double start_time_seconds = 0.0;
    double trimmed_duration_seconds = 0.0;
    double trimmed_start_seconds = 0.0;

    uint64_t duration = 0;
    uint64_t num_tubrin_events = 0;
    std::optional<uint64_t> start_time;
    uint64_t trimmed_duration = 0;
    uint64_t trimmed_samples = 0;

    std::optional<float> daq_offset;
    std::optional<float> daq_scaling;
    float open_pore_level = std::numeric_limits<float>::quiet_NaN();
    float sampling_rate = 0.0f;
    std::optional<uint32_t> mux;
    uint32_t read_number = 0;
    std::optional<int32_t> channel;
    // -1: the read has no split point.
    int32_t split_point = -1;

    // 65535 until the client that owns the read sets it.
    uint16_t client_id = 0xFFFF;
    bool is_duplex_parent = false;
};

}  // namespace interfaces
