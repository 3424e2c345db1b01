/*
 * Drives the name-based views over a ReadMetadata record through every field name in a table. Each
 * row pairs a name with its value type, the optional member a write must engage, whether a default
 * record already answers a read, and a lambda giving the member's address. A parameterised test
 * then checks, per name, that reads return the record's own storage and that wrong types, hashes
 * or spellings are refused without side effects. It also checks that a write engages exactly one
 * holder. Smaller tests cover empty text, names that reach unexpected storage, group defaults and
 * types no field has.
 */
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "interfaces/metadata_field_hash.h"
#include "interfaces/read_metadata.h"
#include "interfaces/read_metadata_mutable_view.h"
#include "interfaces/read_metadata_view.h"

namespace {

using interfaces::metadata_field_hash;
using interfaces::ReadMetadata;
using interfaces::ReadMetadataMutableView;
using interfaces::ReadMetadataView;

// One tag per value type a field can have, so a name's type can be picked at run time and mapped
// onto the templated view calls through Access.
enum class Kind { BOOL, U16, I32, U32, I64, U64, F32, F64, STR };

// Which optional member of the record a name lives in; NONE for plain members.
using Holder = unsigned;
// The bits combine with OR so the whole set of engaged optionals can be compared at once; NONE is
// zero, so a name that engages nothing expects an empty set.
constexpr Holder NONE = 0;
constexpr Holder BASECALL = 1u << 0;
constexpr Holder BARCODE = 1u << 1;
constexpr Holder ALIGNMENT = 1u << 2;
constexpr Holder POLY_TAIL = 1u << 3;
constexpr Holder DUPLEX = 1u << 4;
constexpr Holder TRIMS = 1u << 5;
constexpr Holder BATCH = 1u << 6;
constexpr Holder START_TIME = 1u << 7;
constexpr Holder DAQ_OFFSET = 1u << 8;
constexpr Holder DAQ_SCALING = 1u << 9;
constexpr Holder MUX = 1u << 10;
constexpr Holder CHANNEL = 1u << 11;


// Builds the mask of optionals currently engaged, one bit per optional member, and a default
// record gives 0. Example: a record with only basecall_data and mux set gives 1 | 1024 = 1025.
unsigned present_holders(const ReadMetadata& m) {
    return (m.basecall_data ? BASECALL : 0) | (m.barcode_data ? BARCODE : 0) |
           (m.alignment_data ? ALIGNMENT : 0) | (m.poly_tail_data ? POLY_TAIL : 0) |
           (m.duplex_strands ? DUPLEX : 0) | (m.barcode_trims ? TRIMS : 0) |
           (m.batch_number ? BATCH : 0) | (m.start_time ? START_TIME : 0) |
           (m.daq_offset ? DAQ_OFFSET : 0) | (m.daq_scaling ? DAQ_SCALING : 0) |
           (m.mux ? MUX : 0) | (m.channel ? CHANNEL : 0);
}

// One table row: the full name the views match on, its type tag, the optional a write must engage,
// and whether a default-built record already answers a read for it.
struct NameCase {
    std::string_view name;
    Kind kind;
    Holder holder;
    // True for the plain non-text members, for strand_orientation and for
    // basecall_data::model_version_id. False for the other text names, which start empty, and for
    // every member held in an optional.
    bool present_by_default;
    // Address of the member the name must reach; called once its holder exists.
    const void* (*member)(const ReadMetadata&);
};

// Wraps an expression in a capture-less lambda that returns its address; having no captures, the
// lambda converts to the plain function pointer NameCase::member holds.
#define AT(EXPR) [](const ReadMetadata& m) -> const void* { return &(EXPR); }

// Lists the names the tests cover, grouped by type. Some names are stored away from their prefix:
// the barcode_data trim names live in barcode_trims, the read_data duplex names in duplex_strands,
// and alignment_data::bed_lines and sam_record in plain members, as each row's holder records.
// read_data::model_version_id and basecall_data::model_version_id reach the same member.
const std::vector<NameCase>& all_names() {
    // A function-local static is built once on first call, so the parameter generator and the hash
    // test share one table whose string_view names point at string literals.
    static const std::vector<NameCase> cases = {
        {"read_data::daq_offset", Kind::F32, DAQ_OFFSET, false, AT(*m.daq_offset)},
        {"read_data::daq_scaling", Kind::F32, DAQ_SCALING, false, AT(*m.daq_scaling)},
        {"read_data::open_pore_level", Kind::F32, NONE, true, AT(m.open_pore_level)},
        {"read_data::sampling_rate", Kind::F32, NONE, true, AT(m.sampling_rate)},
        {"basecall_data::mean_qscore", Kind::F32, BASECALL, false, AT(m.basecall_data->mean_qscore)},
        {"basecall_data::med_abs_dev", Kind::F32, BASECALL, false, AT(m.basecall_data->med_abs_dev)},
        {"basecall_data::median", Kind::F32, BASECALL, false, AT(m.basecall_data->median)},
        {"basecall_data::qscore_scale", Kind::F32, BASECALL, false, AT(m.basecall_data->qscore_scale)},
        {"basecall_data::qscore_shift", Kind::F32, BASECALL, false, AT(m.basecall_data->qscore_shift)},
        {"basecall_data::scaling_med_abs_dev", Kind::F32, BASECALL, false,
         AT(m.basecall_data->scaling_med_abs_dev)},
        {"basecall_data::scaling_median", Kind::F32, BASECALL, false,
         AT(m.basecall_data->scaling_median)},
        {"barcode_data::front_score", Kind::F32, BARCODE, false, AT(m.barcode_data->front_score)},
        {"barcode_data::rear_score", Kind::F32, BARCODE, false, AT(m.barcode_data->rear_score)},
        {"barcode_data::score", Kind::F32, BARCODE, false, AT(m.barcode_data->score)},
        {"alignment_data::accuracy", Kind::F32, ALIGNMENT, false, AT(m.alignment_data->accuracy)},
        {"alignment_data::coverage", Kind::F32, ALIGNMENT, false, AT(m.alignment_data->coverage)},
        {"alignment_data::identity", Kind::F32, ALIGNMENT, false, AT(m.alignment_data->identity)},

        {"read_data::channel", Kind::I32, CHANNEL, false, AT(*m.channel)},
        {"read_data::split_point", Kind::I32, NONE, true, AT(m.split_point)},
        {"barcode_data::front_begin_index", Kind::I32, BARCODE, false,
         AT(m.barcode_data->front_begin_index)},
        {"barcode_data::front_foundseq_length", Kind::I32, BARCODE, false,
         AT(m.barcode_data->front_foundseq_length)},
        {"barcode_data::rear_end_index", Kind::I32, BARCODE, false, AT(m.barcode_data->rear_end_index)},
        {"barcode_data::rear_foundseq_length", Kind::I32, BARCODE, false,
         AT(m.barcode_data->rear_foundseq_length)},
        {"barcode_data::trim_front", Kind::I32, TRIMS, false, AT(m.barcode_trims->trim_front)},
        {"barcode_data::trim_rear", Kind::I32, TRIMS, false, AT(m.barcode_trims->trim_rear)},
        {"alignment_data::bed_hits", Kind::I32, ALIGNMENT, false, AT(m.alignment_data->bed_hits)},
        {"alignment_data::genome_end", Kind::I32, ALIGNMENT, false, AT(m.alignment_data->genome_end)},
        {"alignment_data::genome_start", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->genome_start)},
        {"alignment_data::mapping_quality", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->mapping_quality)},
        {"alignment_data::num_aligned", Kind::I32, ALIGNMENT, false, AT(m.alignment_data->num_aligned)},
        {"alignment_data::num_alignments", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->num_alignments)},
        {"alignment_data::num_correct", Kind::I32, ALIGNMENT, false, AT(m.alignment_data->num_correct)},
        {"alignment_data::num_deletions", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->num_deletions)},
        {"alignment_data::num_events", Kind::I32, ALIGNMENT, false, AT(m.alignment_data->num_events)},
        {"alignment_data::num_insertions", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->num_insertions)},
        {"alignment_data::num_secondary_alignments", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->num_secondary_alignments)},
        {"alignment_data::num_supplementary_alignments", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->num_supplementary_alignments)},
        {"alignment_data::strand_end", Kind::I32, ALIGNMENT, false, AT(m.alignment_data->strand_end)},
        {"alignment_data::strand_score", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->strand_score)},
        {"alignment_data::strand_start", Kind::I32, ALIGNMENT, false,
         AT(m.alignment_data->strand_start)},
        {"poly_tail_data::poly_tail_length", Kind::I32, POLY_TAIL, false,
         AT(m.poly_tail_data->poly_tail_length)},

        {"read_data::device_id", Kind::STR, NONE, false, AT(m.device_id)},
        {"read_data::end_reason", Kind::STR, NONE, false, AT(m.end_reason)},
        {"read_data::exp_start_time", Kind::STR, NONE, false, AT(m.exp_start_time)},
        {"read_data::experiment_id", Kind::STR, NONE, false, AT(m.experiment_id)},
        {"read_data::filename_short", Kind::STR, NONE, false, AT(m.filename_short)},
        {"read_data::filename", Kind::STR, NONE, false, AT(m.filename)},
        {"read_data::flow_cell_id", Kind::STR, NONE, false, AT(m.flow_cell_id)},
        {"read_data::flow_cell_product_code", Kind::STR, NONE, false, AT(m.flow_cell_product_code)},
        {"read_data::gpu_name", Kind::STR, NONE, false, AT(m.gpu_name)},
        {"read_data::modbase_model_version_id", Kind::STR, NONE, false,
         AT(m.modbase_model_version_id)},
        {"read_data::model_version_id", Kind::STR, NONE, false, AT(m.model_version_id)},
        {"read_data::pore_type", Kind::STR, NONE, false, AT(m.pore_type)},
        {"read_data::protocol_group_id", Kind::STR, NONE, false, AT(m.protocol_group_id)},
        {"read_data::protocol_run_id", Kind::STR, NONE, false, AT(m.protocol_run_id)},
        {"read_data::read_id", Kind::STR, NONE, false, AT(m.read_id)},
        {"read_data::run_id", Kind::STR, NONE, false, AT(m.run_id)},
        {"read_data::sample_id", Kind::STR, NONE, false, AT(m.sample_id)},
        {"read_data::sequencing_kit", Kind::STR, NONE, false, AT(m.sequencing_kit)},
        {"read_data::strand_id", Kind::STR, NONE, false, AT(m.strand_id)},
        {"read_data::strand_orientation", Kind::STR, NONE, true, AT(m.strand_orientation)},
        {"read_data::time_stamp", Kind::STR, NONE, false, AT(m.time_stamp)},
        {"read_data::umi_tag_sequence", Kind::STR, NONE, false, AT(m.umi_tag_sequence)},
        {"read_data::duplex_strand_1", Kind::STR, DUPLEX, false, AT(m.duplex_strands->duplex_strand_1)},
        {"read_data::duplex_strand_2", Kind::STR, DUPLEX, false, AT(m.duplex_strands->duplex_strand_2)},
        {"basecall_data::base_mod_alphabet", Kind::STR, BASECALL, false,
         AT(m.basecall_data->base_mod_alphabet)},
        {"basecall_data::base_mod_context", Kind::STR, BASECALL, false,
         AT(m.basecall_data->base_mod_context)},
        {"basecall_data::base_mod_long_names", Kind::STR, BASECALL, false,
         AT(m.basecall_data->base_mod_long_names)},
        {"basecall_data::scaling_version", Kind::STR, BASECALL, false,
         AT(m.basecall_data->scaling_version)},
        {"basecall_data::model_version_id", Kind::STR, NONE, true, AT(m.model_version_id)},
        {"barcode_data::alias", Kind::STR, BARCODE, false, AT(m.barcode_data->alias)},
        {"barcode_data::arrangement", Kind::STR, BARCODE, false, AT(m.barcode_data->arrangement)},
        {"barcode_data::kit", Kind::STR, BARCODE, false, AT(m.barcode_data->kit)},
        {"barcode_data::variant", Kind::STR, BARCODE, false, AT(m.barcode_data->variant)},
        {"alignment_data::direction", Kind::STR, ALIGNMENT, false, AT(m.alignment_data->direction)},
        {"alignment_data::genome", Kind::STR, ALIGNMENT, false, AT(m.alignment_data->genome)},
        {"alignment_data::bed_lines", Kind::STR, NONE, false, AT(m.bed_lines)},
        {"alignment_data::sam_record", Kind::STR, NONE, false, AT(m.sam_record)},

        {"read_data::is_duplex_parent", Kind::BOOL, NONE, true, AT(m.is_duplex_parent)},
        {"basecall_data::passes_filtering", Kind::BOOL, BASECALL, false,
         AT(m.basecall_data->passes_filtering)},

        {"read_data::client_id", Kind::U16, NONE, true, AT(m.client_id)},

        {"read_data::mux", Kind::U32, MUX, false, AT(*m.mux)},
        {"read_data::read_number", Kind::U32, NONE, true, AT(m.read_number)},
        {"read_data::batch_number", Kind::U32, BATCH, false, AT(*m.batch_number)},

        {"poly_tail_data::poly_tail_anchor", Kind::I64, POLY_TAIL, false,
         AT(m.poly_tail_data->poly_tail_anchor)},
        {"poly_tail_data::poly_tail_end_1", Kind::I64, POLY_TAIL, false,
         AT(m.poly_tail_data->poly_tail_end_1)},
        {"poly_tail_data::poly_tail_end_2", Kind::I64, POLY_TAIL, false,
         AT(m.poly_tail_data->poly_tail_end_2)},
        {"poly_tail_data::poly_tail_start_1", Kind::I64, POLY_TAIL, false,
         AT(m.poly_tail_data->poly_tail_start_1)},
        {"poly_tail_data::poly_tail_start_2", Kind::I64, POLY_TAIL, false,
         AT(m.poly_tail_data->poly_tail_start_2)},

        {"read_data::duration", Kind::U64, NONE, true, AT(m.duration)},
        {"read_data::num_tubrin_events", Kind::U64, NONE, true, AT(m.num_tubrin_events)},
        {"read_data::start_time", Kind::U64, START_TIME, false, AT(*m.start_time)},
        {"read_data::trimmed_duration", Kind::U64, NONE, true, AT(m.trimmed_duration)},
        {"read_data::trimmed_samples", Kind::U64, NONE, true, AT(m.trimmed_samples)},
        {"basecall_data::model_stride", Kind::U64, BASECALL, false, AT(m.basecall_data->model_stride)},
        {"basecall_data::num_events", Kind::U64, BASECALL, false, AT(m.basecall_data->num_events)},
        {"basecall_data::sequence_length", Kind::U64, BASECALL, false,
         AT(m.basecall_data->sequence_length)},
        {"basecall_data::trimmed_events", Kind::U64, BASECALL, false,
         AT(m.basecall_data->trimmed_events)},

        {"read_data::duration_seconds", Kind::F64, NONE, true, AT(m.duration_seconds)},
        {"read_data::median_before", Kind::F64, NONE, true, AT(m.median_before)},
        {"read_data::start_time_seconds", Kind::F64, NONE, true, AT(m.start_time_seconds)},
        {"read_data::trimmed_duration_seconds", Kind::F64, NONE, true,
         AT(m.trimmed_duration_seconds)},
        {"read_data::trimmed_start_seconds", Kind::F64, NONE, true, AT(m.trimmed_start_seconds)},
    };
    return cases;
}

#undef AT

// Typed access for a kind chosen at run time, with one distinctive value each.
struct Access {
    // The record every view is built over; views are made fresh per call, so a write through one
    // is seen by the next read.
    ReadMetadata& record;

    // Maps the run-time tag to the matching get_internal instantiation. The hash is passed apart
    // from the name so a test can hand in a mismatched pair. nullptr means the view refused the
    // request or the field is absent.
    const void* get(Kind kind, uint32_t hash, std::string_view name) const {
        const ReadMetadataView view(record);
        switch (kind) {
            case Kind::BOOL: return view.get_internal<bool>(hash, name);
            case Kind::U16: return view.get_internal<uint16_t>(hash, name);
            case Kind::I32: return view.get_internal<int32_t>(hash, name);
            case Kind::U32: return view.get_internal<uint32_t>(hash, name);
            case Kind::I64: return view.get_internal<int64_t>(hash, name);
            case Kind::U64: return view.get_internal<uint64_t>(hash, name);
            case Kind::F32: return view.get_internal<float>(hash, name);
            case Kind::F64: return view.get_internal<double>(hash, name);
            case Kind::STR: return view.get_internal<std::string>(hash, name);
        }
        // Reached only for a value outside the enumerators; returning nullptr keeps control from
        // running off the end.
        return nullptr;
    }

    // Writes one fixed value per type, chosen to differ from the defaults, and reports whether the
    // view accepted the write.
    bool set(Kind kind, uint32_t hash, std::string_view name) const {
        ReadMetadataMutableView view(record);
        switch (kind) {
            case Kind::BOOL: return view.set_internal<bool>(hash, name, true);
            case Kind::U16: return view.set_internal<uint16_t>(hash, name, 1234);
            case Kind::I32: return view.set_internal<int32_t>(hash, name, -42);
            case Kind::U32: return view.set_internal<uint32_t>(hash, name, 77);
            // This value and 1ULL << 40 below lie outside 32-bit range, so a write that went
            // through a narrower member could not read back equal.
            case Kind::I64: return view.set_internal<int64_t>(hash, name, -9000000000000LL);
            case Kind::U64: return view.set_internal<uint64_t>(hash, name, 1ULL << 40);
            case Kind::F32: return view.set_internal<float>(hash, name, 2.5f);
            case Kind::F64: return view.set_internal<double>(hash, name, 3.25);
            case Kind::STR: return view.set_internal<std::string>(hash, name, "value");
        }
        return false;
    }

    // Checks that the pointer read back holds exactly what set wrote for that type; for BOOL the
    // written value is true, so the value itself is the answer.
    static bool holds_written_value(Kind kind, const void* p) {
        switch (kind) {
            case Kind::BOOL: return *static_cast<const bool*>(p);
            case Kind::U16: return *static_cast<const uint16_t*>(p) == 1234;
            case Kind::I32: return *static_cast<const int32_t*>(p) == -42;
            case Kind::U32: return *static_cast<const uint32_t*>(p) == 77;
            case Kind::I64: return *static_cast<const int64_t*>(p) == -9000000000000LL;
            case Kind::U64: return *static_cast<const uint64_t*>(p) == 1ULL << 40;
            case Kind::F32: return *static_cast<const float*>(p) == 2.5f;
            case Kind::F64: return *static_cast<const double*>(p) == 3.25;
            case Kind::STR: return *static_cast<const std::string*>(p) == "value";
        }
        return false;
    }
};

// Every tag, used to try each wrong type against a name.
constexpr Kind ALL_KINDS[] = {Kind::BOOL, Kind::U16, Kind::I32, Kind::U32, Kind::I64,
                              Kind::U64,  Kind::F32, Kind::F64, Kind::STR};

TEST(MetadataFieldHash, IsFnv1aOverTheWholeName) {
    // static_assert requires the hash to work as a constant expression, besides checking one known
    // value.
    static_assert(metadata_field_hash("read_data::read_id") == 0x20cab4f2u);
    // With no bytes mixed in, an empty name hashes to the FNV-1a start value.
    EXPECT_EQ(metadata_field_hash(""), 0x811c9dc5u);
    std::set<uint32_t> hashes;
    std::set<std::string_view> names;
    for (const auto& c : all_names()) {
        hashes.insert(metadata_field_hash(c.name));
        names.insert(c.name);
    }
    // Equal counts show that the table repeats no name and that no two names collide on the hash.
    EXPECT_EQ(names.size(), 103u);
    EXPECT_EQ(hashes.size(), 103u);
}

// Runs PresenceWriteReadAndRefusals once per table row.
class EveryMetadataName : public ::testing::TestWithParam<NameCase> {};

TEST_P(EveryMetadataName, PresenceWriteReadAndRefusals) {
    const NameCase& c = GetParam();
    const uint32_t hash = metadata_field_hash(c.name);
    ReadMetadata record;
    Access access{record};

    // Presence on a default record.
    const void* before = access.get(c.kind, hash, c.name);
    // A default record answers only for names marked present by default, and for those the pointer
    // must be the record's own member, not a copy.
    EXPECT_EQ(before != nullptr, c.present_by_default);
    if (before != nullptr) {
        EXPECT_EQ(before, c.member(record));
    }

    // Refusals leave the record unchanged and create nothing.
    std::string extended(c.name);
    // Same characters plus a trailing NUL, which the string keeps in its size, so the name differs
    // from the table's only in length.
    extended.push_back('\0');
    std::string altered(c.name);
    // Flips the lowest bit of the last character, e.g. read_data::read_id ending in d becomes
    // read_data::read_ie. The name then differs in one character while the hash passed stays the
    // real name's.
    altered.back() ^= 0x01;
    // Every type other than the name's own must be refused for both read and write.
    for (Kind other : ALL_KINDS) {
        if (other == c.kind) {
            continue;
        }
        EXPECT_EQ(access.get(other, hash, c.name), nullptr);
        EXPECT_FALSE(access.set(other, hash, c.name));
    }
    // The right name with a wrong hash and the right hash with a wrong name are both refused, so
    // the view checks the hash and the name together.
    EXPECT_EQ(access.get(c.kind, hash + 1, c.name), nullptr);
    EXPECT_FALSE(access.set(c.kind, hash + 1, c.name));
    EXPECT_FALSE(access.set(c.kind, hash, extended));
    EXPECT_FALSE(access.set(c.kind, hash, altered));
    EXPECT_EQ(access.get(c.kind, hash, extended), nullptr);
    EXPECT_EQ(access.get(c.kind, hash, altered), nullptr);
    // None of the refusals engaged an optional as a side effect.
    EXPECT_EQ(present_holders(record), 0u);

    // A write makes exactly its own holder present and is read back in place.
    ASSERT_TRUE(access.set(c.kind, hash, c.name));
    // Exactly the name's holder bit is now set: barcode_data::trim_front gives TRIMS alone, never
    // BARCODE, and names with NONE engage nothing.
    EXPECT_EQ(present_holders(record), c.holder);
    const void* after = access.get(c.kind, hash, c.name);
    ASSERT_NE(after, nullptr);
    // The read after the write returns the same member address, holding the value just written.
    EXPECT_EQ(after, c.member(record));
    EXPECT_TRUE(Access::holds_written_value(c.kind, after));
}

// Test names may hold only letters, digits and underscores, so each :: becomes __, giving for
// example AllNames/EveryMetadataName.PresenceWriteReadAndRefusals/read_data__read_id.
INSTANTIATE_TEST_SUITE_P(AllNames, EveryMetadataName, ::testing::ValuesIn(all_names()),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             std::string id(info.param.name);
                             for (char& ch : id) {
                                 if (ch == ':') {
                                     ch = '_';
                                 }
                             }
                             return id;
                         });

// Shorthand that always pairs a name with its own hash, for tests that are not about hash
// mismatches.
template <typename T>
const T* get(const ReadMetadata& m, std::string_view name) {
    return ReadMetadataView(m).get_internal<T>(metadata_field_hash(name), name);
}

template <typename T>
bool set(ReadMetadata& m, std::string_view name, T value) {
    // The value is moved into the view, so a std::string argument is not copied again here.
    return ReadMetadataMutableView(m).set_internal<T>(metadata_field_hash(name), name, std::move(value));
}

// Text reads as absent while empty, both on a default record and after an empty string is written
// over a value.
TEST(ReadMetadataViews, EmptyTextsReadAsAbsent) {
    ReadMetadata m;
    EXPECT_EQ(get<std::string>(m, "read_data::read_id"), nullptr);
    ASSERT_TRUE(set<std::string>(m, "read_data::read_id", "abc"));
    ASSERT_NE(get<std::string>(m, "read_data::read_id"), nullptr);
    EXPECT_EQ(*get<std::string>(m, "read_data::read_id"), "abc");
    ASSERT_TRUE(set<std::string>(m, "read_data::read_id", ""));
    EXPECT_EQ(get<std::string>(m, "read_data::read_id"), nullptr);
}

TEST(ReadMetadataViews, SecondNamesReachTheSameStorage) {
    ReadMetadata m;
    // The basecall_data name returns model_version_id even while it is empty, whereas the
    // read_data name treats the empty default as absent.
    ASSERT_NE(get<std::string>(m, "basecall_data::model_version_id"), nullptr);
    EXPECT_EQ(get<std::string>(m, "read_data::model_version_id"), nullptr);
    ASSERT_TRUE(set<std::string>(m, "read_data::model_version_id", "m1"));
    EXPECT_EQ(*get<std::string>(m, "basecall_data::model_version_id"), "m1");
    ASSERT_TRUE(set<std::string>(m, "basecall_data::model_version_id", "m2"));
    EXPECT_EQ(m.model_version_id, "m2");
    // Writing through the basecall_data name touches only the plain member and does not engage the
    // basecall group.
    EXPECT_FALSE(m.basecall_data);

    // Writing one trim engages barcode_trims, so its sibling reads back as 0; barcode_data stays
    // unset, so its score is still absent.
    ASSERT_TRUE(set<int32_t>(m, "barcode_data::trim_rear", 9));
    ASSERT_NE(get<int32_t>(m, "barcode_data::trim_front"), nullptr);
    EXPECT_EQ(*get<int32_t>(m, "barcode_data::trim_front"), 0);
    EXPECT_EQ(get<float>(m, "barcode_data::score"), nullptr);

    // Writing the second strand engages duplex_strands, and inside that group an empty first
    // strand reads as present.
    ASSERT_TRUE(set<std::string>(m, "read_data::duplex_strand_2", "s2"));
    ASSERT_NE(get<std::string>(m, "read_data::duplex_strand_1"), nullptr);
    EXPECT_TRUE(get<std::string>(m, "read_data::duplex_strand_1")->empty());

    // sam_record is a plain member despite its alignment_data prefix, so the write leaves
    // alignment_data unset.
    ASSERT_TRUE(set<std::string>(m, "alignment_data::sam_record", "line"));
    EXPECT_EQ(m.sam_record, "line");
    EXPECT_FALSE(m.alignment_data);
}

// The first write into a group builds it with the group's defaults, which then read back for
// fields never written: qscore_scale 1.0, median 0 and passes_filtering false.
TEST(ReadMetadataViews, GroupWriteGivesGroupDefaults) {
    ReadMetadata m;
    EXPECT_EQ(get<float>(m, "basecall_data::qscore_scale"), nullptr);
    ASSERT_TRUE(set<float>(m, "basecall_data::mean_qscore", 5.0f));
    EXPECT_EQ(*get<float>(m, "basecall_data::qscore_scale"), 1.0f);
    EXPECT_EQ(*get<float>(m, "basecall_data::median"), 0.0f);
    EXPECT_FALSE(*get<bool>(m, "basecall_data::passes_filtering"));

    // The plain members' non-zero defaults, seen through the view.
    EXPECT_TRUE(std::isnan(*get<float>(m, "read_data::open_pore_level")));
    EXPECT_EQ(*get<int32_t>(m, "read_data::split_point"), -1);
    EXPECT_EQ(*get<uint16_t>(m, "read_data::client_id"), 65535);
    EXPECT_EQ(*get<std::string>(m, "read_data::strand_orientation"), "?");
}

// A name answers only to its exact field type: mux is 32-bit unsigned, so a signed 32-bit read or
// write is refused and does not engage mux.
TEST(ReadMetadataViews, NamesAreConfinedToTheirType) {
    ReadMetadata m;
    EXPECT_EQ(get<int32_t>(m, "read_data::mux"), nullptr);
    EXPECT_FALSE(set<int32_t>(m, "read_data::mux", 1));
    EXPECT_FALSE(m.mux);
    EXPECT_TRUE(set<uint32_t>(m, "read_data::mux", 1));
    EXPECT_EQ(*m.mux, 1u);
    // No field has these types.
    for (std::string_view name : {"read_data::mux", "read_data::client_id", "read_data::split_point"}) {
        // int8_t, uint8_t and int16_t match no field, so each read and write is refused whatever
        // the name.
        EXPECT_EQ(get<int8_t>(m, name), nullptr);
        EXPECT_EQ(get<uint8_t>(m, name), nullptr);
        EXPECT_EQ(get<int16_t>(m, name), nullptr);
        EXPECT_FALSE(set<int8_t>(m, name, 1));
        EXPECT_FALSE(set<uint8_t>(m, name, 1));
        EXPECT_FALSE(set<int16_t>(m, name, 1));
    }
}

}  // namespace
