#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Deterministic stand-in for a basecaller. Everything here is a pure function
// of the read and the call settings, so a test can compute, without the
// server, exactly what the server returns for any read, and so check that a
// client put every result on the right read. Standard library only, so any
// test can link it.
namespace stand_in {

// A read as the server received it.
struct RawRead {
    std::uint32_t read_tag = 0;
    std::string read_id;
    std::string strand_id;
    std::uint64_t start_time = 0;
    std::uint64_t num_tubrin_events = 0;
    float sampling_rate = 0.0f;
    std::vector<std::int16_t> samples;
};

// What the connection and the loaded configuration ask the caller to do.
struct CallSettings {
    std::string model_version_id;
    // Not empty: the configuration calls base modifications.
    std::string modbase_model_version_id;
    // Not empty: classify barcodes of this kit.
    std::string barcode_kit;
    bool trim_barcodes = false;
    bool estimate_poly_a = false;
    bool align = false;
    // Report BED hits of each alignment (a BED file is loaded).
    bool bed = false;
    // More than 1: split each read of at least SPLIT_MIN_SAMPLES_PER_PART
    // samples per part into that many reads.
    unsigned split_parts = 1;
    // Set: every read with base modifications gets this context text as it
    // stands, valid or not (empty: none), instead of one of
    // base_mod_contexts().
    std::optional<std::string> base_mod_context;
    // Every part called to the largest results a legitimate server returns
    // for its samples, as a client's reply budget counts them: a base and a
    // move every LARGEST_SAMPLES_PER_BASE samples; with base modifications,
    // the eight columns of LARGEST_BASE_MOD_ALPHABET; when aligned (reads
    // shorter than the shortest reference), four records: the primary, whose
    // SAM text is padded (tag XP) to 256 bytes and 30 a base, a supplementary
    // one of 256 bytes, and two secondary ones of 256 bytes and 4 a base,
    // each with 256 bytes of BED lines when a BED file is loaded; and the
    // texts the server writes padded (the scaling version) to 1 KiB.
    bool largest = false;
};

struct Alignment {
    std::string genome;
    std::int32_t genome_start = 0;
    std::int32_t genome_end = 0;
    std::int32_t strand_start = 0;
    std::int32_t strand_end = 0;
    std::int32_t num_events = 0;
    std::int32_t num_insertions = 0;
    std::int32_t num_deletions = 0;
    std::int32_t num_aligned = 0;
    std::int32_t num_correct = 0;
    float coverage = 0.0f;
    float identity = 0.0f;
    float accuracy = 0.0f;
    std::int32_t strand_score = 0;
    std::string sam_record;
    std::int32_t bed_hits = 0;
    std::string bed_lines;
    char direction = '+';
    std::int32_t mapping_quality = 0;
    bool is_secondary = false;
    bool is_supplementary = false;
};

struct Barcoding {
    std::string arrangement;
    std::string kit;
    std::string variant;
    float score = 0.0f;
    float front_score = 0.0f;
    std::int32_t front_begin_index = 0;
    std::int32_t front_foundseq_length = 0;
    float rear_score = 0.0f;
    std::int32_t rear_end_index = 0;
    std::int32_t rear_foundseq_length = 0;
};

struct Trimming {
    std::int32_t trim_front = 0;
    std::int32_t trim_rear = 0;
};

struct PolyTail {
    std::int32_t length = 0;
    std::int64_t anchor = 0;
    std::int64_t start_1 = 0;
    std::int64_t end_1 = 0;
    std::int64_t start_2 = 0;
    std::int64_t end_2 = 0;
};

// One called read, as the server returns it.
struct CalledRead {
    std::uint32_t read_tag = 0;
    std::uint32_t sub_tag = 0;
    std::string read_id;
    std::string strand_id;
    std::uint32_t duration = 0;
    std::uint64_t start_time = 0;
    std::uint64_t num_tubrin_events = 0;
    // Below 0: not a split-off read.
    std::int32_t split_point = -1;

    std::uint32_t model_stride = 0;
    std::uint32_t trimmed_samples = 0;
    float mean_qscore = 0.0f;
    float median = 0.0f;
    float med_abs_dev = 0.0f;
    float scaling_median = 0.0f;
    float scaling_med_abs_dev = 0.0f;
    std::string scaling_version;
    std::string model_version_id;
    std::string modbase_model_version_id;
    // -1 reverse, 0 unknown, 1 forward.
    std::int32_t strand_orientation = 0;

    std::string sequence;
    std::string qstring;
    // One entry per model step; the number of ones equals the sequence length.
    std::vector<std::uint8_t> moves;

    // Base modifications: empty alphabet when the configuration has none.
    std::string base_mod_alphabet;
    std::string base_mod_long_names;
    std::string base_mod_context;
    // One row per base, one column per channel of the alphabet.
    std::vector<std::uint8_t> base_mod_probs;
    // One bit per base, set where the base is the marked base of a motif of
    // the context (context_mask); empty, and not sent, without a context.
    std::vector<bool> base_mod_mask;

    std::optional<Barcoding> barcoding;
    std::optional<Trimming> trimming;
    std::optional<PolyTail> poly_tail;
    // Primary first.
    std::vector<Alignment> alignments;

    std::size_t base_mod_columns() const;
};

constexpr std::uint32_t MODEL_STRIDE = 5;
constexpr std::size_t SPLIT_MIN_SAMPLES_PER_PART = 200;
constexpr const char* SCALING_VERSION = "stand_in_scaling_v1";
// Base modifications. Every canonical base has its channel, so C's two
// modifications are columns 2 (m) and 3 (h) of a row of six. For the base
// at position i of a read part with seed S (below), row i holds:
//   a C: with H = mix(S + i), m = H & 0xff and h = (H >> 8) & 0x3f; the C
//        column holds what m and h leave of 255 (never below 0);
//   any other base: 255 in its own column;
// and 0 everywhere else. S = mix(fnv1a(read_id) ^ (sub_tag << 32)), with
// fnv1a the 64-bit FNV-1a hash of the read id's bytes and mix the splitmix64
// finaliser (x += 0x9e3779b97f4a7c15, then the two multiply-xorshift steps).
constexpr const char* BASE_MOD_ALPHABET = "A C m h G T";
constexpr const char* BASE_MOD_LONG_NAMES = "5mC 5hmC";
constexpr std::uint32_t LARGEST_SAMPLES_PER_BASE = 4;
constexpr const char* LARGEST_BASE_MOD_ALPHABET = "A a C m h f G T";
constexpr const char* LARGEST_BASE_MOD_LONG_NAMES = "6mA 5mC 5hmC 5fC";
// The contexts a read part's modifications are called in: entry
// (S >> 40) % 3. The empty one calls them by probability alone.
const std::vector<std::string>& base_mod_contexts();

// The call mask of a context text (four ":"-separated fields for A, C, G and
// T, each "_" or a motif with its modified base written as X): set where a
// base is the marked base of a motif hit, motifs matched letter for letter.
// Empty for an empty text or one that is not of that form.
std::vector<bool> context_mask(const std::string& context, const std::string& sequence);

// Calls one read. Returns the reads in the order the server hands them back:
// the sub-reads of a split read (sub tags 1, 2, ...) first, the read itself
// (sub tag 0) last, since a client files sub-reads under their parent and
// only releases them together with it.
std::vector<CalledRead> call_read(const RawRead& read, const CallSettings& settings);

// The fixed result of the fast mode: the same sequence for every read, only
// the identity fields come from the read.
CalledRead fast_result(std::uint32_t read_tag, const std::string& read_id, const std::string& strand_id,
                       std::uint32_t duration, std::uint64_t start_time, const std::string& model_version_id);

}  // namespace stand_in
