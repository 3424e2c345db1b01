/*
 * Turns a read into a Python dict holding its tags, its priority, a dict of metadata fields and a
 * dict of data sets. Metadata fields are looked up by the name in FIELDS and stored under that
 * row's key. Data sets become text or NumPy arrays, each checked against the bytes it claims
 * before anything is copied. The dict keys and priority members are made once and kept for the
 * life of the process. When a SharedRawData is given, group parts that hold the same raw payload
 * get read-only arrays over one shared copy. A ConversionFailures list lets single parts fail
 * without losing the whole dict.
 */
#include "python/read_dict_out.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "interfaces/metadata_field_hash.h"
#include "interfaces/read_metadata_view.h"
#include "python/align_results.h"
#include "python/python_text.h"

namespace py = pybind11;
using plim::data_wrappers::v2::DataSetData;
using plim::data_wrappers::v2::DataSetType;

namespace pelmora {

namespace {

// Picks the C++ type that field_value asks the view for, and so the Python type the value becomes.
enum class FieldType { text, flag, i32, u16, u32, i64, u64, f32, f64 };

struct FieldSpec {
    // Passed as-is to find_field; read_data and basecall_data both have a model_version_id, and
    // these full names keep them apart.
    const char* name;  // "group::field"
    // Two rows may share a key; in a dict the later write then replaces the earlier value.
    const char* key;   // the dict key
    FieldType type;
};

// Dict order is this order. "model_version_id" appears twice: both names read
// the one stored value, and the second write keeps the first key's place.
const FieldSpec FIELDS[] = {
    {"read_data::model_version_id", "model_version_id", FieldType::text},
    {"read_data::modbase_model_version_id", "modbase_model_version_id", FieldType::text},
    {"read_data::gpu_name", "gpu_name", FieldType::text},
    {"read_data::read_id", "read_id", FieldType::text},
    {"read_data::strand_id", "strand_id", FieldType::text},
    {"read_data::duplex_strand_1", "duplex_strand_1", FieldType::text},
    {"read_data::duplex_strand_2", "duplex_strand_2", FieldType::text},
    {"read_data::is_duplex_parent", "is_duplex_parent", FieldType::flag},
    {"read_data::split_point", "split_point", FieldType::i32},
    {"read_data::run_id", "run_id", FieldType::text},
    {"read_data::sample_id", "sample_id", FieldType::text},
    {"read_data::time_stamp", "time_stamp", FieldType::text},
    {"read_data::channel", "channel", FieldType::i32},
    {"read_data::mux", "mux", FieldType::u32},
    {"read_data::read_number", "read_number", FieldType::u32},
    {"read_data::filename", "filename", FieldType::text},
    {"read_data::filename_short", "filename_short", FieldType::text},
    {"read_data::client_id", "client_id", FieldType::u16},
    {"read_data::batch_number", "batch_number", FieldType::u32},
    {"read_data::duration", "duration", FieldType::u64},
    {"read_data::duration_seconds", "duration_seconds", FieldType::f64},
    {"read_data::start_time", "start_time", FieldType::u64},
    {"read_data::num_tubrin_events", "num_tubrin_events", FieldType::u64},
    {"read_data::start_time_seconds", "start_time_seconds", FieldType::f64},
    {"read_data::trimmed_start_seconds", "trimmed_start_seconds", FieldType::f64},
    {"read_data::trimmed_duration", "trimmed_duration", FieldType::u64},
    {"read_data::trimmed_duration_seconds", "trimmed_duration_seconds", FieldType::f64},
    {"read_data::trimmed_samples", "trimmed_samples", FieldType::u64},
    {"read_data::daq_offset", "daq_offset", FieldType::f32},
    {"read_data::daq_scaling", "daq_scaling", FieldType::f32},
    {"read_data::open_pore_level", "open_pore_level", FieldType::f32},
    {"read_data::sampling_rate", "sampling_rate", FieldType::f32},
    {"read_data::flow_cell_id", "flow_cell_id", FieldType::text},
    {"read_data::exp_start_time", "exp_start_time", FieldType::text},
    {"read_data::protocol_group_id", "protocol_group_id", FieldType::text},
    {"read_data::device_id", "device_id", FieldType::text},
    {"read_data::protocol_run_id", "protocol_run_id", FieldType::text},
    {"read_data::median_before", "median_before", FieldType::f64},
    {"read_data::sequencing_kit", "sequencing_kit", FieldType::text},
    {"read_data::flow_cell_product_code", "flow_cell_product_code", FieldType::text},
    {"read_data::strand_orientation", "strand_orientation", FieldType::text},
    {"read_data::umi_tag_sequence", "umi_tag_sequence", FieldType::text},
    {"read_data::end_reason", "end_reason", FieldType::text},
    {"read_data::experiment_id", "experiment_id", FieldType::text},
    {"read_data::pore_type", "pore_type", FieldType::text},

    {"basecall_data::model_version_id", "model_version_id", FieldType::text},
    {"basecall_data::model_stride", "model_stride", FieldType::u64},
    {"basecall_data::mean_qscore", "mean_qscore", FieldType::f32},
    {"basecall_data::median", "median", FieldType::f32},
    {"basecall_data::med_abs_dev", "med_abs_dev", FieldType::f32},
    {"basecall_data::scaling_median", "scaling_median", FieldType::f32},
    {"basecall_data::scaling_med_abs_dev", "scaling_med_abs_dev", FieldType::f32},
    {"basecall_data::scaling_version", "scaling_version", FieldType::text},
    {"basecall_data::num_events", "num_events", FieldType::u64},
    {"basecall_data::trimmed_events", "trimmed_events", FieldType::u64},
    {"basecall_data::sequence_length", "sequence_length", FieldType::u64},
    {"basecall_data::base_mod_alphabet", "base_mod_alphabet", FieldType::text},
    {"basecall_data::base_mod_long_names", "base_mod_long_names", FieldType::text},
    {"basecall_data::base_mod_context", "base_mod_context", FieldType::text},
    {"basecall_data::qscore_shift", "qscore_shift", FieldType::f32},
    {"basecall_data::qscore_scale", "qscore_scale", FieldType::f32},
    {"basecall_data::passes_filtering", "passes_filtering", FieldType::flag},

    {"barcode_data::trim_front", "trim_front", FieldType::i32},
    {"barcode_data::trim_rear", "trim_rear", FieldType::i32},
    {"barcode_data::score", "barcode_score", FieldType::f32},
    {"barcode_data::kit", "barcode_kit", FieldType::text},
    {"barcode_data::arrangement", "barcode_arrangement", FieldType::text},
    {"barcode_data::variant", "barcode_variant", FieldType::text},
    {"barcode_data::alias", "barcode_alias", FieldType::text},
    {"barcode_data::front_score", "barcode_front_score", FieldType::f32},
    {"barcode_data::front_foundseq_length", "barcode_front_foundseq_length", FieldType::i32},
    {"barcode_data::front_begin_index", "barcode_front_begin_index", FieldType::i32},
    {"barcode_data::rear_score", "barcode_rear_score", FieldType::f32},
    {"barcode_data::rear_foundseq_length", "barcode_rear_foundseq_length", FieldType::i32},
    {"barcode_data::rear_end_index", "barcode_rear_end_index", FieldType::i32},

    {"alignment_data::direction", "alignment_direction", FieldType::text},
    {"alignment_data::genome", "alignment_genome", FieldType::text},
    {"alignment_data::genome_start", "alignment_genome_start", FieldType::i32},
    {"alignment_data::genome_end", "alignment_genome_end", FieldType::i32},
    {"alignment_data::strand_start", "alignment_strand_start", FieldType::i32},
    {"alignment_data::strand_end", "alignment_strand_end", FieldType::i32},
    {"alignment_data::sam_record", "alignment_sam_record", FieldType::text},
    {"alignment_data::num_events", "alignment_num_events", FieldType::i32},
    {"alignment_data::num_insertions", "alignment_num_insertions", FieldType::i32},
    {"alignment_data::num_deletions", "alignment_num_deletions", FieldType::i32},
    {"alignment_data::num_aligned", "alignment_num_aligned", FieldType::i32},
    {"alignment_data::num_correct", "alignment_num_correct", FieldType::i32},
    {"alignment_data::coverage", "alignment_coverage", FieldType::f32},
    {"alignment_data::identity", "alignment_identity", FieldType::f32},
    {"alignment_data::accuracy", "alignment_accuracy", FieldType::f32},
    {"alignment_data::strand_score", "alignment_score", FieldType::i32},
    {"alignment_data::bed_hits", "alignment_bed_hits", FieldType::i32},
    {"alignment_data::bed_lines", "alignment_bed_lines", FieldType::text},
    {"alignment_data::mapping_quality", "alignment_mapping_quality", FieldType::i32},
    {"alignment_data::num_alignments", "alignment_num_alignments", FieldType::i32},
    {"alignment_data::num_secondary_alignments", "alignment_num_secondary_alignments", FieldType::i32},
    {"alignment_data::num_supplementary_alignments", "alignment_num_supplementary_alignments", FieldType::i32},

    {"poly_tail_data::poly_tail_length", "poly_tail_length", FieldType::i32},
    {"poly_tail_data::poly_tail_anchor", "poly_tail_anchor", FieldType::i64},
    {"poly_tail_data::poly_tail_start_1", "poly_tail_start_1", FieldType::i64},
    {"poly_tail_data::poly_tail_end_1", "poly_tail_end_1", FieldType::i64},
    {"poly_tail_data::poly_tail_start_2", "poly_tail_start_2", FieldType::i64},
    {"poly_tail_data::poly_tail_end_2", "poly_tail_end_2", FieldType::i64},
};

// Guards the table's length, so adding or removing a row means updating this count.
static_assert(sizeof(FIELDS) / sizeof(FIELDS[0]) == 103);

template <typename T>
const T* find_field(const interfaces::ReadMetadataView& view, std::string_view name) {
    // The view is searched by the name's hash together with the name; a null result means the
    // field is absent or was not found as type T.
    return view.get_internal<T>(interfaces::metadata_field_hash(name), name);
}

// Null when the field is absent.
py::object field_value(const interfaces::ReadMetadataView& view, const FieldSpec& field) {
    // Each case asks for exactly one type. A field stored under a different type therefore counts
    // as absent and is left out of the dict; it is not converted.
    switch (field.type) {
    case FieldType::text:
        if (const auto* value = find_field<std::string>(view, field.name)) {
            return server_text(*value);
        }
        break;
    case FieldType::flag:
        // Kept numeric: callers compare and sum these.
        if (const auto* value = find_field<bool>(view, field.name)) {
            // Gives 1 or 0 rather than True or False.
            return py::int_(*value ? 1 : 0);
        }
        break;
    case FieldType::i32:
        if (const auto* value = find_field<int32_t>(view, field.name)) {
            return py::int_(*value);
        }
        break;
    case FieldType::u16:
        if (const auto* value = find_field<uint16_t>(view, field.name)) {
            return py::int_(*value);
        }
        break;
    case FieldType::u32:
        if (const auto* value = find_field<uint32_t>(view, field.name)) {
            return py::int_(*value);
        }
        break;
    case FieldType::i64:
        if (const auto* value = find_field<int64_t>(view, field.name)) {
            return py::int_(*value);
        }
        break;
    case FieldType::u64:
        if (const auto* value = find_field<uint64_t>(view, field.name)) {
            return py::int_(*value);
        }
        break;
    case FieldType::f32:
        if (const auto* value = find_field<float>(view, field.name)) {
            // Widened to double because a Python float is a double.
            return py::float_(static_cast<double>(*value));
        }
        break;
    case FieldType::f64:
        if (const auto* value = find_field<double>(view, field.name)) {
            return py::float_(*value);
        }
        break;
    }
    // A null object is false, so metadata_to_dict skips the key instead of storing None.
    return py::object();
}

// The keys of the read dict and of its data-set dict.
enum ReadKey : std::size_t {
    READ_TAG,
    SUB_TAG,
    PRIORITY,
    METADATA,
    DATASETS,
    RAW_DATA,
    SEQUENCE,
    QSTRING,
    MOVEMENT,
    BASE_MOD_PROBS,
    ALIGN_RESULTS,
    NO_KEY,
};
// Indexed by ReadKey, so this order must follow the enum's order exactly.
const char* const READ_KEYS[NO_KEY] = {
    "read_tag", "sub_tag", "priority", "metadata", "datasets",
    "raw_data", "sequence", "qstring", "movement", "base_mod_probs", "align_results",
};

// A data set id with no case here gets NO_KEY, and datasets_to_dict then leaves it out of the
// dict.
ReadKey dataset_key(dataset id) {
    switch (id) {
    case dataset::raw_data: return RAW_DATA;
    case dataset::sequence: return SEQUENCE;
    case dataset::qstring: return QSTRING;
    case dataset::movement: return MOVEMENT;
    case dataset::base_mod_probs: return BASE_MOD_PROBS;
    case dataset::align_results: return ALIGN_RESULTS;
    }
    return NO_KEY;
}

// The dict keys as strs, each made once: made per dict, every read would
// carry its own copies of the same names, some 2 kB a read. They live as
// long as the process, as the interpreter's interned strs do; they are never
// released, since the interpreter may be gone by the time statics go.
class KeyTable {
public:
    template <typename Names>
    explicit KeyTable(const Names& names) {
        // Interning gives each name one str object for the whole interpreter, and the table holds
        // its own reference to it.
        m_keys.reserve(std::size(names));
        for (const char* name : names) {
            PyObject* key = PyUnicode_InternFromString(name);
            // If any name fails, the strs made so far are released, so a failed construction keeps
            // nothing.
            if (key == nullptr) {
                for (PyObject* made : m_keys) {
                    Py_DECREF(made);
                }
                throw py::error_already_set();
            }
            m_keys.push_back(key);
        }
    }
    // Returns a borrowed handle; assigning it as a dict key makes the dict take its own reference.
    py::handle operator[](std::size_t index) const { return m_keys[index]; }

private:
    std::vector<PyObject*> m_keys;
};

const KeyTable& field_keys() {
    // Keys are collected in FIELDS order, so index i of the table is the key of FIELDS[i];
    // metadata_to_dict relies on this.
    static const KeyTable* keys = [] {
        std::vector<const char*> names;
        for (const auto& field : FIELDS) {
            names.push_back(field.key);
        }
        return new KeyTable(names);
    }();
    return *keys;
}

const KeyTable& read_keys() {
    // Sized by READ_KEYS, so each ReadKey below NO_KEY is a valid index.
    static const KeyTable* keys = new KeyTable(READ_KEYS);
    return *keys;
}

// The members of read_priority by value: every dict holds the member itself.
// Making an enum instance per read would cost memory, and pybind11 does not
// survive making one when Python has no memory left.
const std::vector<PyObject*>& priority_members() {
    static const std::vector<PyObject*>* members = [] {
        std::vector<PyObject*> found;
        // Needs read_priority to be registered already, because the type is looked up from its C++
        // type.
        const py::dict entries = py::type::of<apps::Read::Priority>().attr("__members__");
        for (const auto& [name, member] : entries) {
            (void)name;
            // The slot is the member's integer value. Negative values get no slot and fall back to
            // py::cast in priority_object.
            const auto value = py::int_(py::reinterpret_borrow<py::object>(member)).cast<long>();
            if (value >= 0) {
                // Grows the vector so the value fits and leaves gaps null. For example, members
                // worth 0 and 2 give three slots, and slot 1 stays nullptr.
                found.resize(std::max(found.size(), static_cast<std::size_t>(value) + 1), nullptr);
                found[static_cast<std::size_t>(value)] = member.ptr();
            }
        }
        for (PyObject* member : found) {
            // The __members__ dict lends its members; these references keep them alive for good.
            // XINCREF skips the null gaps.
            Py_XINCREF(member);
        }
        return new std::vector<PyObject*>(std::move(found));
    }();
    return *members;
}

py::object priority_object(apps::Read::Priority priority) {
    const auto& members = priority_members();
    // Going through int32_t first means a negative priority becomes a huge size_t, fails the
    // bounds check and is converted by py::cast instead.
    const auto value = static_cast<std::size_t>(static_cast<int32_t>(priority));
    if (value < members.size() && members[value] != nullptr) {
        return py::reinterpret_borrow<py::object>(members[value]);
    }
    return py::cast(priority);
}

py::dtype numeric_dtype(DataSetType type) {
    switch (type) {
    case DataSetType::INT8: return py::dtype::of<int8_t>();
    case DataSetType::INT16: return py::dtype::of<int16_t>();
    case DataSetType::INT32: return py::dtype::of<int32_t>();
    case DataSetType::INT64: return py::dtype::of<int64_t>();
    case DataSetType::UINT8: return py::dtype::of<uint8_t>();
    case DataSetType::UINT16: return py::dtype::of<uint16_t>();
    case DataSetType::UINT32: return py::dtype::of<uint32_t>();
    case DataSetType::UINT64: return py::dtype::of<uint64_t>();
    case DataSetType::FLOAT: return py::dtype::of<float>();
    case DataSetType::DOUBLE: return py::dtype::of<double>();
    default: break;
    }
    // Any other type, in practice an alignment table, gets the AlignResults record dtype;
    // array_layout then checks that its size matches element_size.
    return py::dtype::of<apps::AlignResults>();
}

// Relies on every numeric DataSetType having a value no larger than DOUBLE's.
bool is_numeric(DataSetType type) { return static_cast<uint32_t>(type) <= static_cast<uint32_t>(DataSetType::DOUBLE); }

bool is_alignment_table(const DataSetData& data) {
    // A table counts as alignment results only when its first column is named "Genome"; any other
    // table gives no array.
    return data.type == DataSetType::TABLE && !data.fields.empty() && data.fields.front().name == "Genome";
}

// What a data set becomes in NumPy, checked against the bytes it claims.
struct ArrayLayout {
    py::dtype dtype;
    std::vector<py::ssize_t> shape;
    uint64_t byte_count = 0;
};

// False for an element type NumPy is not given (an empty array stands in);
// throws std::runtime_error when the sizes do not describe the bytes.
bool array_layout(const DataSetData& data, ArrayLayout& layout) {
    if (is_numeric(data.type)) {
        if (data.rows != 0) {
            // With rows set, the shape is two-dimensional, for example rows 4 and columns 3 give
            // (4, 3). Otherwise it is the flat element count.
            layout.shape = {static_cast<py::ssize_t>(data.rows), static_cast<py::ssize_t>(data.columns)};
        } else {
            layout.shape = {static_cast<py::ssize_t>(data.count)};
        }
    } else if (is_alignment_table(data)) {
        layout.shape = {static_cast<py::ssize_t>(data.count)};
    } else {
        return false;
    }

    layout.dtype = numeric_dtype(data.type);
    const auto item_size = static_cast<uint64_t>(layout.dtype.itemsize());
    // Comparing the dtype's itemsize with element_size stops an array from reading past, or
    // stopping short of, the stored elements.
    if (item_size != data.element_size) {
        throw std::runtime_error("Python data type size (" + std::to_string(item_size) + ") for DataType " +
                                 std::to_string(static_cast<uint32_t>(data.type)) +
                                 " does not match input data size (" + std::to_string(data.element_size) + ")");
    }
    // The copy must stay inside both buffers whatever the data set claims.
    if (data.rows != 0) {
        // Checks before multiplying, so rows * columns cannot wrap around and falsely match count.
        if (data.columns != 0 && data.rows > std::numeric_limits<uint64_t>::max() / data.columns) {
            throw std::runtime_error("Data set shape overflows");
        }
        // Example: rows 4 and columns 3 must have count 12, or the data set is refused.
        if (data.rows * data.columns != data.count) {
            throw std::runtime_error("Data set shape (" + std::to_string(data.rows) + ", " +
                                     std::to_string(data.columns) + ") does not match its element count (" +
                                     std::to_string(data.count) + ")");
        }
    }
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<py::ssize_t>::max());
    // count * item_size must fit in a ssize_t. With 8-byte items, count may be at most that
    // maximum divided by 8.
    if (data.count > limit / item_size || data.count > limit) {
        throw std::runtime_error("Data set of " + std::to_string(data.count) + " elements is too large");
    }
    layout.byte_count = data.count * item_size;
    // A null pointer is accepted only when there are no bytes to copy.
    if (layout.byte_count != 0 && data.data == nullptr) {
        throw std::runtime_error("Data set of " + std::to_string(data.count) + " elements has no data");
    }
    return true;
}

void check_array_size(const py::array& array, uint64_t byte_count) {
    // Checks that the array NumPy built holds exactly the bytes that will be copied into it or
    // read from it.
    if (static_cast<uint64_t>(array.nbytes()) != byte_count) {
        throw std::runtime_error("Array of " + std::to_string(array.nbytes()) + " bytes cannot take a data set of " +
                                 std::to_string(byte_count) + " bytes");
    }
}

// PyCapsule_GetPointer checks this name, so creating a capsule and reading it must use the same
// string.
const char* const SHARED_SAMPLES = "pelmora.shared_samples";

// Called when the last reference to the capsule goes away, which is after the last array over the
// samples is gone.
void free_shared_samples(PyObject* capsule) { PyMem_RawFree(PyCapsule_GetPointer(capsule, SHARED_SAMPLES)); }

// One copy of the data set's samples, owned by a capsule. The samples come
// from the raw allocator, which memory tracing sees as it sees NumPy's own.
py::object shared_samples(const DataSetData& data, const ArrayLayout& layout) {
    void* samples = PyMem_RawMalloc(layout.byte_count);
    if (samples == nullptr) {
        throw std::bad_alloc();
    }
    // From this point the capsule owns the block. Only if making the capsule fails is the block
    // freed here.
    PyObject* capsule = PyCapsule_New(samples, SHARED_SAMPLES, free_shared_samples);
    if (capsule == nullptr) {
        PyMem_RawFree(samples);
        throw py::error_already_set();
    }
    // A zero-byte payload is not copied, because data.data may be null then.
    if (layout.byte_count != 0) {
        std::memcpy(samples, data.data, layout.byte_count);
    }
    return py::reinterpret_steal<py::object>(capsule);
}

// A read-only array over the capsule's samples whose base is the capsule
// itself. NumPy lets anyone turn writing back on for an array that owns its
// memory, and for a view whose chain of bases ends at one; it refuses when
// the chain ends at an object without a writable buffer, and a capsule has
// no buffer. Nor may any array stand between a part and the capsule: what
// replaces an array's memory (__setstate__, setting .data) lets go of its
// base, and an array shared by the parts would take the samples from under
// all of them. Each array holds the capsule on its own, so the samples live
// as long as any part's array does.
py::array read_only_array(const py::object& capsule, const ArrayLayout& layout) {
    void* samples = PyCapsule_GetPointer(capsule.ptr(), SHARED_SAMPLES);
    if (samples == nullptr) {
        throw py::error_already_set();
    }
    // No copy is made: the array points at the capsule's samples and keeps the capsule as its
    // base.
    py::array array(layout.dtype, layout.shape, samples, capsule);
    check_array_size(array, layout.byte_count);
    // Clears the writeable flag directly on the new array, before any Python code can see it.
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

// Runs the conversion of one part of a read. Without a failure list a
// failure propagates; with one, it is noted there and the part is left out.
template <typename Convert>
void convert_part(ConversionFailures* failures, std::string_view part, Convert&& convert) {
    // With no list, exceptions reach the caller unchanged, including those thrown from the middle
    // of a dict.
    if (failures == nullptr) {
        convert();
        return;
    }
    try {
        convert();
    } catch (const std::exception& error) {
        // Also py::error_already_set, which has taken the Python error over.
        // pybind11's own failures (an object it could not allocate) leave
        // the Python error standing, which would fail the next call made.
        PyErr_Clear();
        failures->push_back(std::string(part) + ": " + error.what());
    }
}

py::dict metadata_to_dict(const interfaces::ReadMetadata& metadata, ConversionFailures* failures) {
    const interfaces::ReadMetadataView view(metadata);
    const KeyTable& keys = field_keys();
    py::dict result;
    // The same i indexes FIELDS and the key table, which share one order.
    for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
        const FieldSpec& field = FIELDS[i];
        // Each field gets its own convert_part, so a field that fails is the only field left out.
        convert_part(failures, field.name, [&] {
            py::object value = field_value(view, field);
            if (value) {
                result[keys[i]] = std::move(value);
            }
        });
    }
    return result;
}

py::dict datasets_to_dict(const apps::Read::DataSets& datasets, ConversionFailures* failures,
                          SharedRawData* shared) {
    const KeyTable& keys = read_keys();
    py::dict result;
    for (const auto& [id, data] : datasets) {
        // Data sets with no dict key are skipped silently and are not listed as failures.
        const ReadKey key = dataset_key(id);
        if (key == NO_KEY) {
            continue;
        }
        // key and data are copied into named captures because C++17 lambdas cannot capture
        // structured bindings directly.
        convert_part(failures, READ_KEYS[key], [&, key = key, &data = data] {
            if (data.type == DataSetType::STRING) {
                // An owned text's element size counts the terminating zero.
                if (data.object == nullptr) {
                    throw std::runtime_error(std::string("Text data set ") + READ_KEYS[key] + " has no text");
                }
                // The text comes from the object pointer, not from the data bytes.
                result[keys[key]] = server_text(*static_cast<const std::string*>(data.object));
                return;
            }
            // Only the raw signal is shared. When array_of returns null (the payload is not
            // shared, or its layout is not given), the read gets its own copy below.
            if (shared != nullptr && key == RAW_DATA) {
                if (py::object array = shared->array_of(data)) {
                    result[keys[key]] = std::move(array);
                    return;
                }
            }
            result[keys[key]] = dataset_to_ndarray(data);
        });
    }
    return result;
}

py::dict read_to_dict(const apps::Read& read, ConversionFailures* failures, SharedRawData* shared) {
    const KeyTable& keys = read_keys();
    py::dict result;
    // Tags, the metadata dict and the data-set dict are stored outside convert_part, so a failure
    // while storing them reaches the caller even when a failure list is given.
    result[keys[READ_TAG]] = py::int_(read.get_read_tag());
    result[keys[SUB_TAG]] = py::int_(read.get_sub_tag());
    convert_part(failures, "priority", [&] { result[keys[PRIORITY]] = priority_object(read.get_priority()); });
    // metadata_to_dict and datasets_to_dict handle failures of their own parts inside, so what
    // reaches this line is already a complete dict.
    result[keys[METADATA]] = metadata_to_dict(read.get_metadata(), failures);
    result[keys[DATASETS]] = datasets_to_dict(read.get_datasets(), failures, shared);
    return result;
}

}  // namespace

// Each getter builds its static on the first call; calling them here means later conversions only
// look things up.
void prepare_read_dicts() {
    field_keys();
    read_keys();
    priority_members();
}

void register_align_results_dtype() {
    // Registers the record layout that py::dtype::of<apps::AlignResults>() returns, which
    // numeric_dtype uses for alignment tables.
    PYBIND11_NUMPY_DTYPE(apps::AlignResults, genome, direction, genome_start, genome_end, strand_start, strand_end,
                         num_events, num_insertions, num_deletions, num_aligned, num_correct, coverage, identity,
                         accuracy, score, bed_hits, mapping_quality, secondary_alignment, supplementary_alignment);
}

py::array dataset_to_ndarray(const DataSetData& data) {
    ArrayLayout layout;
    if (!array_layout(data, layout)) {
        // Element types NumPy is not given become an empty float64 array, not an error.
        return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{0});
    }
    // A fresh array that owns its memory and stays writable, unlike the shared arrays.
    py::array array(layout.dtype, layout.shape);
    check_array_size(array, layout.byte_count);
    if (layout.byte_count != 0) {
        std::memcpy(array.mutable_data(), data.data, layout.byte_count);
    }
    return array;
}

// The public overloads pass no failure list, so any failure propagates.
py::dict metadata_to_dict(const interfaces::ReadMetadata& metadata) { return metadata_to_dict(metadata, nullptr); }

py::dict datasets_to_dict(const apps::Read::DataSets& datasets) { return datasets_to_dict(datasets, nullptr, nullptr); }

py::dict read_to_dict(const apps::Read& read) { return read_to_dict(read, nullptr, nullptr); }

// Passes the caller's list by address, which turns on failure collection.
py::dict read_to_dict(const apps::Read& read, ConversionFailures& failures, SharedRawData* shared) {
    return read_to_dict(read, &failures, shared);
}

bool SharedRawData::Payload::operator<(const Payload& other) const {
    // Compares all six fields in order. The same pointer with a different shape or type is a
    // different payload.
    return std::tie(data, type, element_size, count, rows, columns) <
           std::tie(other.data, other.type, other.element_size, other.count, other.rows, other.columns);
}

bool SharedRawData::Payload::operator==(const Payload& other) const {
    return std::tie(data, type, element_size, count, rows, columns) ==
           std::tie(other.data, other.type, other.element_size, other.count, other.rows, other.columns);
}

SharedRawData::Payload SharedRawData::payload_of(const DataSetData& data) {
    // The type is stored as its integer value so that Payload can compare it with the other
    // fields.
    return {data.data, static_cast<uint64_t>(data.type), data.element_size, data.count, data.rows, data.columns};
}

SharedRawData::SharedRawData(const std::vector<apps::Read>& group) {
    // An unsplit read, the common case, costs nothing here.
    if (group.size() < 2) {
        return;
    }
    std::vector<Payload> payloads;
    payloads.reserve(group.size());
    // Reads without a raw data set, or whose raw data is null or not numeric, add no payload.
    for (const auto& read : group) {
        const auto& datasets = read.get_datasets();
        const auto found = datasets.find(dataset::raw_data);
        // Only a payload of its own can be shared: a data set without data
        // gives an empty array anyway.
        if (found != datasets.end() && found->second.data != nullptr && is_numeric(found->second.type)) {
            payloads.push_back(payload_of(found->second));
        }
    }
    // After sorting, equal payloads sit next to each other. For example, [P, Q, P] becomes [P, P,
    // Q].
    std::sort(payloads.begin(), payloads.end());
    for (auto it = payloads.begin(); it != payloads.end();) {
        // upper_bound finds the end of the run of equal payloads. In [P, P, Q] the run of P has
        // length 2 and gets an entry, while Q's run of 1 gets none.
        const auto end = std::upper_bound(it, payloads.end(), *it);
        if (end - it > 1) {
            // One entry per shared payload, added in sorted order, so m_entries stays sorted for
            // array_of's binary search. The capsule stays null until first use.
            m_entries.push_back({*it, py::object()});
        }
        it = end;
    }
}

py::object SharedRawData::array_of(const DataSetData& data) {
    if (m_entries.empty()) {
        return py::object();
    }
    const Payload payload = payload_of(data);
    // Binary search over the sorted entries, compared by payload only.
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), payload,
                                        [](const Entry& entry, const Payload& key) { return entry.payload < key; });
    if (found == m_entries.end() || !(found->payload == payload)) {
        return py::object();
    }
    // The parts hold one payload, so they describe the same layout.
    ArrayLayout layout;
    // May throw like any array_layout call. A table that is not given NumPy returns null, and the
    // caller then makes its own copy.
    if (!array_layout(data, layout)) {
        return py::object();
    }
    if (!found->samples) {
        // The first part asking for this payload makes the copy, and later parts reuse the same
        // capsule.
        found->samples = shared_samples(data, layout);
    }
    // Each call makes a new array, so no two parts share an array object.
    return read_only_array(found->samples, layout);
}

}  // namespace pelmora
