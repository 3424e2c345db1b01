/*
 * Builds the SAM optional fields that describe a read, each a tag prefix followed by its value
 * text, and the check that keeps tabs and line ends out of SAM text. Numbers go through to_chars
 * into a fixed buffer sized for each type. Text values are checked before they are appended.
 * get_read_field_tags emits fields in a fixed order, most only when the metadata holds the value,
 * and uses the configuration only to decide whether to add a BED-hit field.
 */
#include "common/read_alignment/read_field_tags.h"

#include <charconv>
#include <sstream>
#include <stdexcept>
#include <typeindex>
#include <type_traits>
#include <typeinfo>

#include "common/bam_file_tags/bam_file_tags.h"
#include "common/configuration/alignment_config.h"
#include "common/configuration/configuration.h"
#include "common/configuration/target_configuration_holder.h"

namespace common {
namespace {

// Buffers sized past the longest text of each type, so to_chars never runs out.
template <std::size_t BUFFER_SIZE, typename T>
std::string append_number(std::string prefix, const T& value) {
    // Left uninitialised; only the part that to_chars writes is ever read.
    char buffer[BUFFER_SIZE];
    std::to_chars_result result;
    if constexpr (std::is_floating_point_v<T>) {
        // Shortest round-trip digits, laid out as %g does (exponent form below
        // 1e-4 and from 1e6 on).
        result = std::to_chars(buffer, buffer + BUFFER_SIZE, value, std::chars_format::general);
    } else {
        result = std::to_chars(buffer, buffer + BUFFER_SIZE, value);
    }
    // Only a buffer too small for the value's text can fail here.
    if (result.ec != std::errc()) {
        throw std::logic_error("to_chars() failed due to lack of space");
    }
    // Only the characters written, up to result.ptr, are appended.
    prefix.append(buffer, result.ptr);
    return prefix;
}

std::string tag(std::string_view prefix, std::string_view value) {
    std::string field(prefix);
    field.append(value);
    return field;
}

// A BED-hit field is wanted only when a configuration is given, it holds an alignment
// configuration and that configuration names a non-empty BED file. The reference dynamic_cast
// throws std::bad_cast if the stored holder is of another type.
bool names_bed_file(const std::shared_ptr<const configuration::Configuration>& configuration) {
    if (!configuration) {
        return false;
    }
    const auto& registry = configuration->target_configurations();
    const std::type_index alignment_type(typeid(configuration::AlignmentConfig));
    if (!registry.contains(alignment_type)) {
        return false;
    }
    const auto& holder =
        dynamic_cast<const configuration::details::TargetConfigurationHolder<configuration::AlignmentConfig>&>(
            registry.get_base(alignment_type));
    return !holder.get().bed_file.empty();
}

// Keeps the text after the last "/": "dir/sub/file" gives "file", and a path without one is kept
// whole. The view points into path.
std::string_view file_name_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

}  // namespace

std::string build_tag(std::string prefix, const float& value) {
    return append_number<19>(std::move(prefix), value);
}

std::string build_tag(std::string prefix, const std::uint32_t& value) {
    return append_number<13>(std::move(prefix), value);
}

// 23 bytes hold the 20 digits of the largest uint64 value.
std::string build_tag(std::string prefix, const std::uint64_t& value) {
    return append_number<23>(std::move(prefix), value);
}

// 13 bytes hold the 11 characters of the lowest int32, sign included.
std::string build_tag(std::string prefix, const std::int32_t& value) {
    return append_number<13>(std::move(prefix), value);
}

// Only tab, carriage return and line feed are refused; other control characters pass.
void check_sam_field_text(std::string_view text, std::string_view what) {
    if (text.find_first_of("\t\r\n") != std::string_view::npos) {
        throw std::runtime_error("Cannot write " + std::string(what) +
                                 " into SAM text: it contains a tab or a line end.");
    }
}

std::vector<std::string> get_read_field_tags(
    const interfaces::ReadMetadata& metadata,
    const std::shared_ptr<const configuration::Configuration>& configuration) {
    namespace tags = bam_file_tags;
    std::vector<std::string> fields;
    fields.reserve(20);

    const auto& basecall = metadata.basecall_data;
    if (basecall) {
        fields.push_back(build_tag(std::string(tags::QSCORE_TAG), basecall->mean_qscore));
    }
    if (metadata.mux) {
        fields.push_back(build_tag(std::string(tags::MUX_TAG), *metadata.mux));
    }
    if (metadata.channel) {
        fields.push_back(build_tag(std::string(tags::CHANNEL_TAG), *metadata.channel));
    }
    // The read number, sample counts and duplex fields are always written; the rest depend on what
    // the metadata holds.
    fields.push_back(build_tag(std::string(tags::READ_NUMBER_TAG), metadata.read_number));
    if (!metadata.time_stamp.empty()) {
        check_sam_field_text(metadata.time_stamp, "the time stamp");
        fields.push_back(tag(tags::READ_START_TIME_TAG, metadata.time_stamp));
    }
    if (!metadata.filename.empty()) {
        const std::string_view file_name = file_name_part(metadata.filename);
        check_sam_field_text(file_name, "the file name");
        fields.push_back(tag(tags::KESH_FILE_TAG, file_name));
    }
    fields.push_back(build_tag(std::string(tags::NUM_SAMPLES_TAG), metadata.duration));
    fields.push_back(build_tag(std::string(tags::TRIMMED_SAMPLES_TAG), metadata.trimmed_samples));
    if (basecall) {
        fields.push_back(build_tag(std::string(tags::SCALING_MEDIAN_TAG), basecall->scaling_median));
        fields.push_back(build_tag(std::string(tags::SCALING_DISPERSION_TAG), basecall->scaling_med_abs_dev));
        check_sam_field_text(basecall->scaling_version, "the scaling version");
        fields.push_back(tag(tags::SCALING_VERSION_TAG, basecall->scaling_version));
    }
    // E.g. 4000 samples at 4000.0 Hz give 1 second; a rate of zero or below writes no duration and
    // never divides by it.
    if (metadata.sampling_rate > 0.0f) {
        const float seconds = static_cast<float>(metadata.duration) / metadata.sampling_rate;
        fields.push_back(build_tag(std::string(tags::DURATION_SECONDS_TAG), seconds));
    }
    if (const auto& tail = metadata.poly_tail_data) {
        fields.push_back(build_tag(std::string(tags::POLY_TAIL_LENGTH_TAG), tail->poly_tail_length));
        std::ostringstream stats;
        // The anchor and the four positions are joined by commas after the tag, written with the
        // stream's default formatting.
        stats << tags::POLY_TAIL_STATS_TAG << tail->poly_tail_anchor << ',' << tail->poly_tail_start_1 << ','
              << tail->poly_tail_end_1 << ',' << tail->poly_tail_start_2 << ',' << tail->poly_tail_end_2;
        fields.push_back(stats.str());
    }
    // A clone keeps its read id and gets a new strand id: it names its parent.
    const bool names_parent = metadata.read_id != metadata.strand_id;
    if (names_parent) {
        check_sam_field_text(metadata.read_id, "the read id");
        fields.push_back(tag(tags::PARENT_READ_TAG, metadata.read_id));
    }
    // Only for a clone that is not a duplex read and whose split point is zero or more.
    if (names_parent && !metadata.duplex_strands && metadata.split_point >= 0) {
        fields.push_back(build_tag(std::string(tags::SPLIT_POINT_TAG), metadata.split_point));
    }
    // "?" is the unset default; an empty orientation would be an empty A field,
    // which SAM does not allow.
    if (metadata.strand_orientation != "?" && !metadata.strand_orientation.empty()) {
        check_sam_field_text(metadata.strand_orientation, "the strand orientation");
        fields.push_back(tag(tags::STRAND_ORIENTATION_TAG, metadata.strand_orientation));
    }
    if (!metadata.umi_tag_sequence.empty()) {
        check_sam_field_text(metadata.umi_tag_sequence, "the UMI sequence");
        fields.push_back(tag(tags::UMI_SEQUENCE_TAG, metadata.umi_tag_sequence));
    }
    if (names_bed_file(configuration)) {
        const std::int32_t bed_hits = metadata.alignment_data ? metadata.alignment_data->bed_hits : 0;
        fields.push_back(build_tag(std::string(tags::BED_HIT_TAG), bed_hits));
    }
    // 1 for a duplex read, -1 for a duplex parent that is not itself duplex, otherwise 0.
    const std::int32_t duplex = metadata.duplex_strands ? 1 : (metadata.is_duplex_parent ? -1 : 0);
    fields.push_back(build_tag(std::string(tags::DUPLEX_TAG), duplex));
    return fields;
}

}  // namespace common
