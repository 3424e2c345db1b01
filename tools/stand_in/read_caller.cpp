/*
 * Produces deterministic fake basecalls from raw reads. call_read may split a read into parts, and
 * call_part derives each part's bases, moves, qualities, modification table, barcoding, poly tail
 * and alignments from a seed hashed from the read id and sub tag, so the same read always gets the
 * same result. place_alignment and sam_line fake alignments against the synthetic reference.
 * make_largest then replaces the result with maximal-size fields when settings ask for it.
 * fast_result builds a fixed result with no work, and context_mask marks the bases a modification
 * context selects.
 */
#include "tools/stand_in/read_caller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tools/stand_in/synthetic_reference.h"

namespace stand_in {

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

// FNV-1a over the bytes of text; a hash may be passed in to continue an earlier one.
std::uint64_t fnv1a(const std::string& text, std::uint64_t hash = FNV_OFFSET) {
    for (unsigned char c : text) {
        hash = (hash ^ c) * FNV_PRIME;
    }
    return hash;
}

// splitmix64 finaliser: spreads every input bit over the output.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Takes a copy, so nth_element can reorder it freely. For an even count it returns the upper of
// the two middle values: {1,4,2,3} gives 3. An empty list gives 0.
float median_of(std::vector<float> values) {
    if (values.empty()) {
        return 0.0f;
    }
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Any other character, T included, maps to A.
char complement(char base) {
    switch (base) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
    }
}

std::string reverse_complement(const std::string& sequence) {
    std::string result(sequence.rbegin(), sequence.rend());
    for (auto& base : result) {
        base = complement(base);
    }
    return result;
}

// Builds one SAM line. Flag 16 marks the reverse strand and 256 a secondary; the position is
// 1-based; the CIGAR is all matches over the full read length; NM is aligned minus correct bases.
// A secondary carries "*" for sequence and qualities, and a reverse record carries the reverse
// complement and reversed qualities.
std::string sam_line(const CalledRead& read, const Alignment& alignment) {
    int flag = (alignment.direction == '-' ? 16 : 0) + (alignment.is_secondary ? 256 : 0);
    std::string sequence = "*";
    std::string qualities = "*";
    if (!alignment.is_secondary) {
        sequence = alignment.direction == '-' ? reverse_complement(read.sequence) : read.sequence;
        qualities = alignment.direction == '-' ? std::string(read.qstring.rbegin(), read.qstring.rend()) : read.qstring;
    }
    return read.read_id + "\t" + std::to_string(flag) + "\t" + alignment.genome + "\t" +
           std::to_string(alignment.genome_start + 1) + "\t" + std::to_string(alignment.mapping_quality) + "\t" +
           std::to_string(read.sequence.size()) + "M\t*\t0\t0\t" + sequence + "\t" + qualities + "\tNM:i:" +
           std::to_string(alignment.num_aligned - alignment.num_correct);
}

// Every field comes from seed bits. The reference is the seed modulo the reference count, and a
// secondary takes the next one. The start comes from bits 8 up, within the reference length minus
// the read length; the strand comes from bit 4; mismatches come from bits 20 up and are at most a
// tenth of the length. For example, a length of 100 gives 0 to 10 mismatches, so identity lies
// between 0.9 and 1.
Alignment place_alignment(const CalledRead& read, std::uint64_t seed, bool secondary, bool bed) {
    const auto& sequences = reference_sequences();
    const auto length = static_cast<std::int32_t>(read.sequence.size());
    const auto& reference = sequences[(seed + (secondary ? 1 : 0)) % sequences.size()];
    Alignment alignment;
    alignment.genome = reference.name;
    alignment.genome_start = static_cast<std::int32_t>((seed >> 8) % static_cast<std::uint64_t>(reference.length - length));
    alignment.genome_end = alignment.genome_start + length;
    alignment.strand_start = 0;
    alignment.strand_end = length;
    alignment.num_events = static_cast<std::int32_t>(read.moves.size());
    alignment.num_aligned = length;
    alignment.num_correct = length - static_cast<std::int32_t>((seed >> 20) % static_cast<std::uint64_t>(length / 10 + 1));
    alignment.coverage = 1.0f;
    alignment.identity = static_cast<float>(alignment.num_correct) / static_cast<float>(length);
    alignment.accuracy = alignment.identity;
    alignment.strand_score = 2 * alignment.num_correct;
    alignment.direction = ((seed >> 4) & 1) != 0 ? '-' : '+';
    alignment.mapping_quality = secondary ? 0 : 60;
    alignment.is_secondary = secondary;
    // BED hits are the reference's BED lines that overlap the aligned span, joined by newlines.
    if (bed) {
        auto lines = bed_lines_overlapping(alignment.genome, alignment.genome_start, alignment.genome_end);
        alignment.bed_hits = static_cast<std::int32_t>(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            alignment.bed_lines += (i == 0 ? "" : "\n") + lines[i];
        }
    }
    alignment.sam_record = sam_line(read, alignment);
    return alignment;
}

// Reads shorter than this many bases are reported unaligned and unclassified.
constexpr std::size_t MIN_ANALYSED_BASES = 20;

// Pads a SAM line with an XP tag to `size` bytes (when it is shorter).
void pad_sam(std::string& line, std::size_t size) {
    const std::string tag = "\tXP:Z:";
    // Pads only when the tag fits, leaving the line exactly size bytes. A 100-byte line with size
    // 256 gains the 6-byte tag and 150 'p's; a 252-byte line stays as it is.
    if (line.size() + tag.size() < size) {
        line += tag;
        line.append(size - line.size(), 'p');
    }
}

// Pads the BED lines of a record to `size` bytes by lengthening the last
// line's region name.
void pad_bed(Alignment& alignment, std::size_t size) {
    // A record with no hits gets one placeholder line so there is something to lengthen, and its
    // hits become 1.
    if (alignment.bed_lines.empty()) {
        alignment.bed_lines = alignment.genome + "\t0\t1\tregion_pad";
        alignment.bed_hits = 1;
    }
    if (alignment.bed_lines.size() < size) {
        alignment.bed_lines.append(size - alignment.bed_lines.size(), 'p');
    }
}

// See CallSettings::largest.
void make_largest(CalledRead& called, const CallSettings& settings, std::size_t num_samples, std::uint64_t seed) {
    constexpr std::size_t RECORD_BYTES = 256;
    constexpr std::size_t TEXT_BYTES = 1024;
    static constexpr char BASES[] = "ACGT";
    // One base per LARGEST_SAMPLES_PER_BASE samples, and at least one. Every step is a move, and
    // qualities span '!'+5 to '!'+40.
    const std::size_t bases = std::max<std::size_t>(1, num_samples / LARGEST_SAMPLES_PER_BASE);
    called.model_stride = LARGEST_SAMPLES_PER_BASE;
    called.trimmed_samples = 0;
    called.moves.assign(bases, 1);
    called.sequence.resize(bases);
    called.qstring.resize(bases);
    for (std::size_t i = 0; i < bases; ++i) {
        const std::uint64_t h = mix(seed + i);
        called.sequence[i] = BASES[h & 3];
        called.qstring[i] = static_cast<char>('!' + 5 + static_cast<int>((h >> 8) % 36));
    }

    // The 8-column table replaces the modification data only for reads that call_part already gave
    // one. Each row's entries for its base add to 255.
    if (!called.base_mod_alphabet.empty()) {
        constexpr std::size_t COLUMNS = 8;
        called.base_mod_alphabet = LARGEST_BASE_MOD_ALPHABET;
        called.base_mod_long_names = LARGEST_BASE_MOD_LONG_NAMES;
        called.base_mod_probs.assign(bases * COLUMNS, 0);
        for (std::size_t i = 0; i < bases; ++i) {
            std::uint8_t* row = called.base_mod_probs.data() + i * COLUMNS;
            const std::uint64_t h = mix(seed ^ (i << 1));
            switch (called.sequence[i]) {
            case 'A':
                row[1] = static_cast<std::uint8_t>(h & 0x7f);
                row[0] = static_cast<std::uint8_t>(255 - row[1]);
                break;
            case 'C':
                row[3] = static_cast<std::uint8_t>(h & 0x3f);
                row[4] = static_cast<std::uint8_t>((h >> 8) & 0x3f);
                row[5] = static_cast<std::uint8_t>((h >> 16) & 0x3f);
                row[2] = static_cast<std::uint8_t>(255 - row[3] - row[4] - row[5]);
                break;
            case 'G': row[6] = 255; break;
            default: row[7] = 255; break;
            }
        }
        called.base_mod_mask = context_mask(called.base_mod_context, called.sequence);
    }

    called.alignments.clear();
    called.strand_orientation = 0;
    // The alignments are rebuilt as primary, supplementary (flag 2048), then two secondaries.
    // Their SAM padding grows with the base count: 30 bytes a base on the primary, 4 on each
    // secondary, none on the supplementary.
    if (settings.align && bases < static_cast<std::size_t>(reference_sequences().back().length)) {
        Alignment primary = place_alignment(called, seed, false, settings.bed);
        pad_sam(primary.sam_record, RECORD_BYTES + 30 * bases);
        Alignment supplementary = primary;
        supplementary.is_supplementary = true;
        supplementary.mapping_quality = 0;
        supplementary.sam_record = called.read_id + "\t2048\t" + primary.genome + "\t" +
                                   std::to_string(primary.genome_start + 1) + "\t0\t" + std::to_string(bases) +
                                   "M\t*\t0\t0\t*\t*";
        pad_sam(supplementary.sam_record, RECORD_BYTES);
        called.alignments.push_back(std::move(primary));
        called.alignments.push_back(std::move(supplementary));
        for (std::uint64_t k = 0; k < 2; ++k) {
            Alignment secondary = place_alignment(called, seed + k, true, settings.bed);
            pad_sam(secondary.sam_record, RECORD_BYTES + 4 * bases);
            called.alignments.push_back(std::move(secondary));
        }
        if (settings.bed) {
            for (auto& alignment : called.alignments) {
                pad_bed(alignment, RECORD_BYTES);
            }
        }
        called.strand_orientation = called.alignments.front().direction == '-' ? -1 : 1;
    }

    // The text fields are measured together, and scaling_version is lengthened so their sum
    // reaches TEXT_BYTES.
    std::size_t texts = called.strand_id.size() + called.model_version_id.size() +
                        called.modbase_model_version_id.size() + called.scaling_version.size() +
                        called.base_mod_alphabet.size() + called.base_mod_long_names.size() +
                        called.base_mod_context.size();
    if (called.barcoding) {
        texts += called.barcoding->arrangement.size() + called.barcoding->kit.size() + called.barcoding->variant.size();
    }
    if (texts < TEXT_BYTES) {
        called.scaling_version.append(TEXT_BYTES - texts, 'v');
    }
}

CalledRead call_part(const RawRead& read, const CallSettings& settings, std::size_t first_sample,
                     std::size_t num_samples, std::uint32_t sub_tag) {
    CalledRead called;
    // sub_tag goes into the high 32 bits, so each part of a read gets its own seed. The sub tag 0
    // part keeps a seed that depends on the read id alone.
    const std::uint64_t seed = mix(fnv1a(read.read_id) ^ (static_cast<std::uint64_t>(sub_tag) << 32));
    called.read_tag = read.read_tag;
    called.sub_tag = sub_tag;
    called.read_id = read.read_id;
    // Parts after the first get "_N" appended to the strand id and their first sample as
    // split_point. Sub tag 0 keeps the read's own strand id and -1.
    called.strand_id = sub_tag == 0 ? read.strand_id : read.strand_id + "_" + std::to_string(sub_tag);
    called.duration = static_cast<std::uint32_t>(num_samples);
    called.start_time = read.start_time + first_sample;
    called.num_tubrin_events = read.num_tubrin_events;
    called.split_point = sub_tag == 0 ? -1 : static_cast<std::int32_t>(first_sample);
    called.model_stride = MODEL_STRIDE;
    called.model_version_id = settings.model_version_id;
    called.modbase_model_version_id = settings.modbase_model_version_id;
    called.scaling_version = SCALING_VERSION;

    const std::int16_t* samples = read.samples.data() + first_sample;
    // Trim up to a tenth of the read from its start, in whole model steps.
    called.trimmed_samples = static_cast<std::uint32_t>(std::min<std::uint64_t>(seed % 10, num_samples / 10 / MODEL_STRIDE) * MODEL_STRIDE);

    std::vector<float> values(samples, samples + num_samples);
    // median and med_abs_dev are the median of the samples and the median of their distances from
    // it; the scaling fields copy both.
    called.median = median_of(values);
    for (auto& value : values) {
        value = std::fabs(value - called.median);
    }
    called.med_abs_dev = median_of(std::move(values));
    called.scaling_median = called.median;
    called.scaling_med_abs_dev = called.med_abs_dev;

    static constexpr char BASES[] = "ACGT";
    // There is at least one step even for an empty part. An index past num_samples reads 0 instead
    // of a sample.
    const std::size_t steps = std::max<std::size_t>(1, (num_samples - called.trimmed_samples) / MODEL_STRIDE);
    called.moves.reserve(steps);
    double quality_sum = 0.0;
    for (std::size_t step = 0; step < steps; ++step) {
        std::size_t index = called.trimmed_samples + step * MODEL_STRIDE;
        auto sample = static_cast<std::uint16_t>(index < num_samples ? samples[index] : 0);
        std::uint64_t h = mix(seed ^ (static_cast<std::uint64_t>(sample) << 40) ^ step);
        // Step 0 always moves, so the sequence is never empty and the mean below never divides by
        // zero. Later steps move when h%3 is nonzero, about two in three. Qualities run from 5 to
        // 40.
        bool move = step == 0 || h % 3 != 0;
        called.moves.push_back(move ? 1 : 0);
        if (move) {
            called.sequence.push_back(BASES[(h >> 8) & 3]);
            int quality = 5 + static_cast<int>((h >> 20) % 36);
            called.qstring.push_back(static_cast<char>('!' + quality));
            quality_sum += quality;
        }
    }
    const std::size_t length = called.sequence.size();
    called.mean_qscore = static_cast<float>(quality_sum / static_cast<double>(length));

    if (!settings.modbase_model_version_id.empty()) {
        const auto& contexts = base_mod_contexts();
        called.base_mod_alphabet = BASE_MOD_ALPHABET;
        called.base_mod_long_names = BASE_MOD_LONG_NAMES;
        // A context fixed in settings wins; otherwise the seed picks one of base_mod_contexts, the
        // empty one included.
        called.base_mod_context =
            settings.base_mod_context ? *settings.base_mod_context : contexts[(seed >> 40) % contexts.size()];
        constexpr std::size_t COLUMNS = 6;
        constexpr std::size_t C_COLUMN = 1;
        constexpr std::size_t M_COLUMN = 2;
        constexpr std::size_t H_COLUMN = 3;
        called.base_mod_probs.assign(length * COLUMNS, 0);
        for (std::size_t i = 0; i < length; ++i) {
            std::uint8_t* row = called.base_mod_probs.data() + i * COLUMNS;
            switch (called.sequence[i]) {
            case 'A': row[0] = 255; break;
            case 'G': row[4] = 255; break;
            case 'T': row[5] = 255; break;
            default: {
                const std::uint64_t h = mix(seed + i);
                row[M_COLUMN] = static_cast<std::uint8_t>(h & 0xff);
                row[H_COLUMN] = static_cast<std::uint8_t>((h >> 8) & 0x3f);
                // For example, M 200 and H 60 sum to 260, which is capped at 255, leaving C at 0.
                row[C_COLUMN] = static_cast<std::uint8_t>(255 - std::min(255, row[M_COLUMN] + row[H_COLUMN]));
                break;
            }
            }
        }
        called.base_mod_mask = context_mask(called.base_mod_context, called.sequence);
    }

    const bool analysed = length >= MIN_ANALYSED_BASES;
    if (!settings.barcode_kit.empty()) {
        Barcoding barcoding;
        if (analysed) {
            // Barcodes run from 1 to 12 and are written with two digits: barcode 7 under kit K
            // gives arrangement "K_barcode07". Scores fall between 60 and 99 at the front and are
            // 5 lower at the rear.
            int barcode = 1 + static_cast<int>((seed >> 16) % 12);
            barcoding.kit = settings.barcode_kit;
            barcoding.arrangement = settings.barcode_kit + "_barcode" + (barcode < 10 ? "0" : "") + std::to_string(barcode);
            barcoding.variant = "var1";
            barcoding.score = 60.0f + static_cast<float>(seed % 40);
            barcoding.front_score = barcoding.score;
            barcoding.front_begin_index = static_cast<std::int32_t>(seed % 4);
            barcoding.front_foundseq_length = 24;
            barcoding.rear_score = barcoding.score - 5.0f;
            barcoding.rear_end_index = static_cast<std::int32_t>(length) - 1;
            barcoding.rear_foundseq_length = 24;
        } else {
            barcoding.kit = "unclassified";
            barcoding.arrangement = "unclassified";
            barcoding.variant = "n/a";
        }
        called.barcoding = barcoding;
        if (settings.trim_barcodes) {
            Trimming trimming;
            if (analysed) {
                // 40 bases trim 10 from the front and set trim_rear to 30; 200 bases cap the front
                // at 24 and set trim_rear to 176. Reads too short to analyse get front 0 and
                // trim_rear at their full length.
                trimming.trim_front = std::min<std::int32_t>(24, static_cast<std::int32_t>(length / 4));
                trimming.trim_rear = static_cast<std::int32_t>(length) - trimming.trim_front;
            } else {
                trimming.trim_rear = static_cast<std::int32_t>(length);
            }
            called.trimming = trimming;
        }
    }

    if (settings.estimate_poly_a) {
        PolyTail tail;
        // The tail length is 20 to 119. Its first span runs from the trim point for that many
        // model steps but never past the part's samples; the second span is unset (-1).
        tail.length = 20 + static_cast<std::int32_t>(seed % 100);
        tail.anchor = called.trimmed_samples;
        tail.start_1 = tail.anchor;
        tail.end_1 = std::min<std::int64_t>(tail.anchor + tail.length * MODEL_STRIDE, num_samples);
        tail.start_2 = -1;
        tail.end_2 = -1;
        called.poly_tail = tail;
    }

    // Reads longer than the shortest reference stay unaligned.
    if (settings.align && analysed && length < static_cast<std::size_t>(reference_sequences().back().length)) {
        called.alignments.push_back(place_alignment(called, seed, false, settings.bed));
        // A secondary alignment is added when bits 12 and 13 of the seed are both zero, one read
        // in four on average.
        if (((seed >> 12) & 3) == 0) {
            called.alignments.push_back(place_alignment(called, seed, true, settings.bed));
        }
        called.strand_orientation = called.alignments.front().direction == '-' ? -1 : 1;
    }
    // Runs last, so it overwrites the sequence, moves and alignments made above.
    if (settings.largest) {
        make_largest(called, settings, num_samples, seed);
    }
    return called;
}

}  // namespace

const std::vector<std::string>& base_mod_contexts() {
    // C before G, C between C and G, and none.
    static const std::vector<std::string> contexts{"_:XG:_:_", "_:CXG:_:_", ""};
    return contexts;
}

// Splits the context at ':' into four fields, one per base A, C, G and T. "_" skips a base; any
// other field must hold X, which is replaced by that base before searching. For example,
// "_:XG:_:_" on "ACGCG" searches "CG" and marks positions 1 and 3. A context without four fields,
// or a field without X, gives an empty mask.
std::vector<bool> context_mask(const std::string& context, const std::string& sequence) {
    std::vector<std::string> fields(1);
    for (char c : context) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    if (context.empty() || fields.size() != 4) {
        return {};
    }
    static constexpr char BASES[] = "ACGT";
    std::vector<bool> mask(sequence.size(), false);
    for (std::size_t base = 0; base < 4; ++base) {
        std::string motif = fields[base];
        if (motif == "_") {
            continue;
        }
        const std::size_t offset = motif.find('X');
        if (offset == std::string::npos) {
            return {};
        }
        motif[offset] = BASES[base];
        for (std::size_t start = 0; start + motif.size() <= sequence.size(); ++start) {
            if (sequence.compare(start, motif.size(), motif) == 0) {
                mask[start + offset] = true;
            }
        }
    }
    return mask;
}

// One column per space-separated entry of the alphabet: two spaces give 3 columns, and no alphabet
// gives 0.
std::size_t CalledRead::base_mod_columns() const {
    if (base_mod_alphabet.empty()) {
        return 0;
    }
    return 1 + static_cast<std::size_t>(std::count(base_mod_alphabet.begin(), base_mod_alphabet.end(), ' '));
}

std::vector<CalledRead> call_read(const RawRead& read, const CallSettings& settings) {
    const std::size_t total = read.samples.size();
    std::vector<CalledRead> result;
    // No split happens when split_parts is 0 or 1, or when the read is too short to give each part
    // SPLIT_MIN_SAMPLES_PER_PART samples.
    if (settings.split_parts <= 1 || total < settings.split_parts * SPLIT_MIN_SAMPLES_PER_PART) {
        result.push_back(call_part(read, settings, 0, total, 0));
        return result;
    }
    const std::size_t part = total / settings.split_parts;
    // Sub-parts come first, and the sub tag 0 part, which covers the start, comes last; the final
    // sub-part takes the remainder. For example, 1000 samples in 3 parts give sub 1 samples
    // 333-665, sub 2 samples 666-999 (334 of them), then sub 0 samples 0-332.
    for (unsigned sub_tag = 1; sub_tag < settings.split_parts; ++sub_tag) {
        std::size_t first = sub_tag * part;
        std::size_t count = sub_tag + 1 == settings.split_parts ? total - first : part;
        result.push_back(call_part(read, settings, first, count, sub_tag));
    }
    result.push_back(call_part(read, settings, 0, part, 0));
    return result;
}

CalledRead fast_result(std::uint32_t read_tag, const std::string& read_id, const std::string& strand_id,
                       std::uint32_t duration, std::uint64_t start_time, const std::string& model_version_id) {
    // A fixed 100-base ACGT repeat with every quality '5', built once. No moves, modifications or
    // alignments are set.
    static const std::string FIXED_SEQUENCE = [] {
        std::string sequence;
        for (int i = 0; i < 25; ++i) {
            sequence += "ACGT";
        }
        return sequence;
    }();
    static const std::string FIXED_QSTRING(FIXED_SEQUENCE.size(), '5');
    CalledRead called;
    called.read_tag = read_tag;
    called.read_id = read_id;
    called.strand_id = strand_id;
    called.duration = duration;
    called.start_time = start_time;
    called.model_stride = MODEL_STRIDE;
    called.model_version_id = model_version_id;
    called.mean_qscore = 20.0f;
    called.sequence = FIXED_SEQUENCE;
    called.qstring = FIXED_QSTRING;
    return called;
}

}  // namespace stand_in
