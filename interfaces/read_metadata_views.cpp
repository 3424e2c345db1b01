/*
 * Both views go through one lookup, member_ptr, which turns a field type, a name hash and the name
 * into a pointer to that member of a ReadMetadata record. The read view instantiates it with
 * Create false and gets null for a field that is not present: an absent group, an unset optional
 * or, for some texts, an empty string. The mutable view instantiates it with Create true, so the
 * same lookup makes the group or optional present before handing back the member, and then moves
 * the value in. The explicit instantiations at the end supply every type the two headers declare
 * extern.
 */
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "interfaces/metadata_field_hash.h"
#include "interfaces/read_metadata.h"
#include "interfaces/read_metadata_mutable_view.h"
#include "interfaces/read_metadata_view.h"

namespace interfaces {
namespace {

// A const record yields const T*, so one member_ptr body serves get_internal, whose record is
// const, and set_internal, whose record is not.
template <typename T, typename Record>
using MemberPtr = std::conditional_t<std::is_const_v<Record>, const T*, T*>;

// The value inside an optional member, made present first when creating.
template <bool Create, typename Optional>
auto present(Optional& optional) -> decltype(&*optional) {
    // Because the choice is if constexpr, the emplace branch is never instantiated for a const
    // optional, where emplace would not compile.
    if constexpr (Create) {
        if (!optional) {
            // Default-constructs the group, so a group created by one write carries every other
            // member at its initialiser; for example, writing basecall_data::median leaves
            // qscore_scale at 1.0.
            optional.emplace();
        }
        return &*optional;
    } else {
        // An unset optional gives null, which get_internal hands on as "not present".
        return optional ? &*optional : nullptr;
    }
}

// Each case is selected by the caller's hash and confirmed by the name's
// length and bytes; a duplicate hash within a type fails to compile.
#define Q_CONFIRM(NAME)                                                                            \
    case metadata_field_hash(NAME):                                                                \
        if (name != std::string_view(NAME)) {                                                      \
            return nullptr;                                                                        \
        }

// Always present.
#define Q_PLAIN(NAME, MEMBER)                                                                      \
    Q_CONFIRM(NAME)                                                                                \
    return &record.MEMBER;

// Present when the text is not empty.
#define Q_TEXT(NAME, MEMBER)                                                                       \
    Q_CONFIRM(NAME)                                                                                \
    if constexpr (!Create) {                                                                       \
        if (record.MEMBER.empty()) {                                                               \
            return nullptr;                                                                        \
        }                                                                                          \
    }                                                                                              \
    return &record.MEMBER;

// Present when the optional value is.
#define Q_OPTIONAL(NAME, MEMBER)                                                                   \
    Q_CONFIRM(NAME)                                                                                \
    return present<Create>(record.MEMBER);

// Present when its group is.
#define Q_GROUP(NAME, GROUP, MEMBER)                                                               \
    Q_CONFIRM(NAME) {                                                                              \
        auto* group = present<Create>(record.GROUP);                                               \
        return group ? &group->MEMBER : nullptr;                                                   \
    }

// Each constexpr branch lists only the fields whose type is exactly T, so a known name asked for
// with another type reaches default and yields null;
// get_internal<double>("read_data::sampling_rate") is null because that field is a float. The name
// check in each case runs before present<Create>, so an unknown or mismatched name returns null
// without creating any group.
template <typename T, bool Create, typename Record>
MemberPtr<T, Record> member_ptr(Record& record, uint32_t hash, std::string_view name) {
    // std::is_same_v matches exact types, so no numeric conversion happens: an int32_t field never
    // answers an int64_t or uint32_t request.
    if constexpr (std::is_same_v<T, float>) {
        // The case labels are constant expressions only because metadata_field_hash is constexpr.
        // Every case ends in a return on each path, so no case falls into the next.
        switch (hash) {
            // Plain members are reported even at their initial value, so on a fresh record
            // open_pore_level reads as NaN and sampling_rate as 0 rather than as null.
            Q_OPTIONAL("read_data::daq_offset", daq_offset)
            Q_OPTIONAL("read_data::daq_scaling", daq_scaling)
            Q_PLAIN("read_data::open_pore_level", open_pore_level)
            Q_PLAIN("read_data::sampling_rate", sampling_rate)
            Q_GROUP("basecall_data::mean_qscore", basecall_data, mean_qscore)
            Q_GROUP("basecall_data::med_abs_dev", basecall_data, med_abs_dev)
            Q_GROUP("basecall_data::median", basecall_data, median)
            Q_GROUP("basecall_data::qscore_scale", basecall_data, qscore_scale)
            Q_GROUP("basecall_data::qscore_shift", basecall_data, qscore_shift)
            Q_GROUP("basecall_data::scaling_med_abs_dev", basecall_data, scaling_med_abs_dev)
            Q_GROUP("basecall_data::scaling_median", basecall_data, scaling_median)
            Q_GROUP("barcode_data::front_score", barcode_data, front_score)
            Q_GROUP("barcode_data::rear_score", barcode_data, rear_score)
            Q_GROUP("barcode_data::score", barcode_data, score)
            Q_GROUP("alignment_data::accuracy", alignment_data, accuracy)
            Q_GROUP("alignment_data::coverage", alignment_data, coverage)
            Q_GROUP("alignment_data::identity", alignment_data, identity)
            default:
                // Unknown hashes end here; so does a hash that belongs to a field of another type.
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, int32_t>) {
        switch (hash) {
            // The two trim names carry the barcode_data prefix but resolve into the barcode_trims
            // group, so writing barcode_data::trim_front creates only barcode_trims and
            // barcode_data::score still reads as null. poly_tail_length is the one int32_t member
            // of its group; its siblings answer only int64_t.
            Q_OPTIONAL("read_data::channel", channel)
            Q_PLAIN("read_data::split_point", split_point)
            Q_GROUP("barcode_data::front_begin_index", barcode_data, front_begin_index)
            Q_GROUP("barcode_data::front_foundseq_length", barcode_data, front_foundseq_length)
            Q_GROUP("barcode_data::rear_end_index", barcode_data, rear_end_index)
            Q_GROUP("barcode_data::rear_foundseq_length", barcode_data, rear_foundseq_length)
            Q_GROUP("barcode_data::trim_front", barcode_trims, trim_front)
            Q_GROUP("barcode_data::trim_rear", barcode_trims, trim_rear)
            Q_GROUP("alignment_data::bed_hits", alignment_data, bed_hits)
            Q_GROUP("alignment_data::genome_end", alignment_data, genome_end)
            Q_GROUP("alignment_data::genome_start", alignment_data, genome_start)
            Q_GROUP("alignment_data::mapping_quality", alignment_data, mapping_quality)
            Q_GROUP("alignment_data::num_aligned", alignment_data, num_aligned)
            Q_GROUP("alignment_data::num_alignments", alignment_data, num_alignments)
            Q_GROUP("alignment_data::num_correct", alignment_data, num_correct)
            Q_GROUP("alignment_data::num_deletions", alignment_data, num_deletions)
            Q_GROUP("alignment_data::num_events", alignment_data, num_events)
            Q_GROUP("alignment_data::num_insertions", alignment_data, num_insertions)
            Q_GROUP("alignment_data::num_secondary_alignments", alignment_data,
                    num_secondary_alignments)
            Q_GROUP("alignment_data::num_supplementary_alignments", alignment_data,
                    num_supplementary_alignments)
            Q_GROUP("alignment_data::strand_end", alignment_data, strand_end)
            Q_GROUP("alignment_data::strand_score", alignment_data, strand_score)
            Q_GROUP("alignment_data::strand_start", alignment_data, strand_start)
            Q_GROUP("poly_tail_data::poly_tail_length", poly_tail_data, poly_tail_length)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        switch (hash) {
            // On reading, an empty text counts as absent; strand_orientation starts as "?", so it
            // is present on a fresh record. On writing, the empty check is compiled out, so
            // storing "" succeeds and the field then reads as absent. Texts inside a group follow
            // the group and are present even when empty.
            Q_TEXT("read_data::device_id", device_id)
            Q_TEXT("read_data::end_reason", end_reason)
            Q_TEXT("read_data::exp_start_time", exp_start_time)
            Q_TEXT("read_data::experiment_id", experiment_id)
            Q_TEXT("read_data::filename_short", filename_short)
            Q_TEXT("read_data::filename", filename)
            Q_TEXT("read_data::flow_cell_id", flow_cell_id)
            Q_TEXT("read_data::flow_cell_product_code", flow_cell_product_code)
            Q_TEXT("read_data::gpu_name", gpu_name)
            Q_TEXT("read_data::modbase_model_version_id", modbase_model_version_id)
            Q_TEXT("read_data::model_version_id", model_version_id)
            Q_TEXT("read_data::pore_type", pore_type)
            Q_TEXT("read_data::protocol_group_id", protocol_group_id)
            Q_TEXT("read_data::protocol_run_id", protocol_run_id)
            Q_TEXT("read_data::read_id", read_id)
            Q_TEXT("read_data::run_id", run_id)
            Q_TEXT("read_data::sample_id", sample_id)
            Q_TEXT("read_data::sequencing_kit", sequencing_kit)
            Q_TEXT("read_data::strand_id", strand_id)
            Q_TEXT("read_data::strand_orientation", strand_orientation)
            Q_TEXT("read_data::time_stamp", time_stamp)
            Q_TEXT("read_data::umi_tag_sequence", umi_tag_sequence)
            Q_GROUP("read_data::duplex_strand_1", duplex_strands, duplex_strand_1)
            Q_GROUP("read_data::duplex_strand_2", duplex_strands, duplex_strand_2)
            Q_GROUP("basecall_data::base_mod_alphabet", basecall_data, base_mod_alphabet)
            Q_GROUP("basecall_data::base_mod_context", basecall_data, base_mod_context)
            Q_GROUP("basecall_data::base_mod_long_names", basecall_data, base_mod_long_names)
            Q_GROUP("basecall_data::scaling_version", basecall_data, scaling_version)
            // A second name of the plain member, present even when empty.
            Q_PLAIN("basecall_data::model_version_id", model_version_id)
            Q_GROUP("barcode_data::alias", barcode_data, alias)
            Q_GROUP("barcode_data::arrangement", barcode_data, arrangement)
            Q_GROUP("barcode_data::kit", barcode_data, kit)
            Q_GROUP("barcode_data::variant", barcode_data, variant)
            Q_GROUP("alignment_data::direction", alignment_data, direction)
            Q_GROUP("alignment_data::genome", alignment_data, genome)
            Q_TEXT("alignment_data::bed_lines", bed_lines)
            Q_TEXT("alignment_data::sam_record", sam_record)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        switch (hash) {
            // is_duplex_parent always reads as a value, false by default, while passes_filtering
            // stays null until basecall_data exists.
            Q_PLAIN("read_data::is_duplex_parent", is_duplex_parent)
            Q_GROUP("basecall_data::passes_filtering", basecall_data, passes_filtering)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        switch (hash) {
            // client_id is plain, so a fresh record reports 65535 instead of null.
            Q_PLAIN("read_data::client_id", client_id)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        switch (hash) {
            // mux and batch_number are null until set, whereas read_number always reads as a
            // value, 0 by default.
            Q_OPTIONAL("read_data::mux", mux)
            Q_PLAIN("read_data::read_number", read_number)
            Q_OPTIONAL("read_data::batch_number", batch_number)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, int64_t>) {
        switch (hash) {
            // These are int64_t; asking for them as int32_t or uint64_t reaches that type's
            // default and yields null.
            Q_GROUP("poly_tail_data::poly_tail_anchor", poly_tail_data, poly_tail_anchor)
            Q_GROUP("poly_tail_data::poly_tail_end_1", poly_tail_data, poly_tail_end_1)
            Q_GROUP("poly_tail_data::poly_tail_end_2", poly_tail_data, poly_tail_end_2)
            Q_GROUP("poly_tail_data::poly_tail_start_1", poly_tail_data, poly_tail_start_1)
            Q_GROUP("poly_tail_data::poly_tail_start_2", poly_tail_data, poly_tail_start_2)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        switch (hash) {
            // start_time is the only optional member here; the other plain counters read as
            // values, 0 by default, on a fresh record.
            Q_PLAIN("read_data::duration", duration)
            Q_PLAIN("read_data::num_tubrin_events", num_tubrin_events)
            Q_OPTIONAL("read_data::start_time", start_time)
            Q_PLAIN("read_data::trimmed_duration", trimmed_duration)
            Q_PLAIN("read_data::trimmed_samples", trimmed_samples)
            Q_GROUP("basecall_data::model_stride", basecall_data, model_stride)
            Q_GROUP("basecall_data::num_events", basecall_data, num_events)
            Q_GROUP("basecall_data::sequence_length", basecall_data, sequence_length)
            Q_GROUP("basecall_data::trimmed_events", basecall_data, trimmed_events)
            default:
                return nullptr;
        }
    } else if constexpr (std::is_same_v<T, double>) {
        switch (hash) {
            // Every double field is plain, so get_internal<double> returns null only for unknown
            // names.
            Q_PLAIN("read_data::duration_seconds", duration_seconds)
            Q_PLAIN("read_data::median_before", median_before)
            Q_PLAIN("read_data::start_time_seconds", start_time_seconds)
            Q_PLAIN("read_data::trimmed_duration_seconds", trimmed_duration_seconds)
            Q_PLAIN("read_data::trimmed_start_seconds", trimmed_start_seconds)
            default:
                return nullptr;
        }
    } else {
        // int8, uint8 and int16: the record has no field of these types.
        (void)record;
        (void)hash;
        (void)name;
        // The casts keep this instantiation free of unused-parameter warnings. set_internal with
        // these types always returns false and never touches the record.
        return nullptr;
    }
}

#undef Q_GROUP
#undef Q_OPTIONAL
#undef Q_TEXT
#undef Q_PLAIN
#undef Q_CONFIRM

}  // namespace

template <typename T>
const T* ReadMetadataView::get_internal(uint32_t hash, std::string_view name) const {
    // The record is const here, so Record is deduced as const ReadMetadata and the result is const
    // T*.
    return member_ptr<T, false>(*m_metadata, hash, name);
}

template <typename T>
bool ReadMetadataMutableView::set_internal(uint32_t hash, std::string_view name, T value) {
    // With Create true, a matching name makes its group or optional present before the pointer
    // comes back, so the assignment below always has a target.
    T* member = member_ptr<T, true>(*m_metadata, hash, name);
    if (member == nullptr) {
        // A null pointer means an unknown name, a hash that does not match the name, or a type
        // with no such field; no group was created on any of these paths.
        return false;
    }
    *member = std::move(value);
    return true;
}

// The headers declare each instantiation extern, so every type listed there must be instantiated
// here, or callers fail to link.
#define Q_INSTANTIATE(T)                                                                           \
    template const T* ReadMetadataView::get_internal<T>(uint32_t, std::string_view) const;       \
    template bool ReadMetadataMutableView::set_internal<T>(uint32_t, std::string_view, T);

Q_INSTANTIATE(bool)
Q_INSTANTIATE(int8_t)
Q_INSTANTIATE(uint8_t)
Q_INSTANTIATE(int16_t)
Q_INSTANTIATE(uint16_t)
Q_INSTANTIATE(int32_t)
Q_INSTANTIATE(uint32_t)
Q_INSTANTIATE(int64_t)
Q_INSTANTIATE(uint64_t)
Q_INSTANTIATE(float)
Q_INSTANTIATE(double)
Q_INSTANTIATE(std::string)

#undef Q_INSTANTIATE

}  // namespace interfaces
