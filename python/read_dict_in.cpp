/*
 * Fills an apps::Read from a Python read dict. dict_to_read walks the dict, matches each key's
 * text against a fixed table, checks the value's Python type, and writes it either as read
 * metadata or, for raw_data, as an owned int16 dataset. Keys not in the table are ignored. A wrong
 * type or a bad value returns false at once, leaving the read partly filled. True comes only when
 * all seven required keys were seen.
 */
#include "python/read_dict_in.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

#include "interfaces/metadata_field_hash.h"
#include "interfaces/read_metadata_mutable_view.h"
#include "plim/data_wrappers/v2/data_set_data.h"
#include "python/python_text.h"

namespace py = pybind11;

namespace pelmora {

namespace {

enum class Kind { integer, real, text, array };

template <typename T>
void write_field(apps::Read& read, std::string_view name, T value) {
    interfaces::ReadMetadataMutableView view(read.get_metadata());
    view.set_internal<T>(interfaces::metadata_field_hash(name), name, std::move(value));
}

// PyLong_Check also accepts bool, so True passes as the integer 1; real requires an actual float,
// so daq_offset=0 (an int) is refused.
bool has_kind(py::handle value, Kind kind) {
    switch (kind) {
    case Kind::integer: return PyLong_Check(value.ptr());
    case Kind::real: return PyFloat_Check(value.ptr());
    case Kind::text: return PyUnicode_Check(value.ptr());
    case Kind::array: return py::isinstance<py::array>(value);
    }
    return false;
}

// False when the array is not a one-dimensional native int16 array.
bool take_raw_data(py::handle value, apps::Read& read) {
    auto array = py::reinterpret_borrow<py::array>(value);
    // Only native int16 matches: an int32 array or a byte-swapped int16 array returns false.
    if (!array.dtype().equal(py::dtype::of<int16_t>())) {
        return false;
    }
    const py::buffer_info buffer = array.request();
    if (buffer.ndim != 1) {
        return false;
    }
    auto& datasets = read.get_datasets();
    // The dataset is already present only when another spelling of "raw_data" came earlier in the
    // dict.
    if (datasets.find(dataset::raw_data) != datasets.end()) {
        // The first spelling of the key supplied the samples.
        return true;
    }
    const auto count = static_cast<std::size_t>(buffer.shape[0]);
    const py::ssize_t stride = buffer.strides[0];
    // The samples are copied, so the read does not depend on the numpy buffer staying alive.
    std::vector<int16_t> samples(count);
    const auto* base = static_cast<const char*>(buffer.ptr);
    if (stride == static_cast<py::ssize_t>(sizeof(int16_t))) {
        // An empty array skips memcpy, whose data pointer may then be null.
        if (count != 0) {
            std::memcpy(samples.data(), base, count * sizeof(int16_t));
        }
    } else {
        // Views (every second sample, reversed) have strides of their own.
        for (std::size_t i = 0; i < count; ++i) {
            // Element i lies at base + i * stride; for a[::-1] the stride is -2 and base points at
            // the last sample of the original array.
            std::memcpy(&samples[i], base + static_cast<py::ssize_t>(i) * stride, sizeof(int16_t));
        }
    }
    plim::data_wrappers::v2::DataSetData raw;
    raw.own(std::move(samples));
    datasets.emplace(dataset::raw_data, std::move(raw));
    return true;
}

}  // namespace

bool dict_to_read(py::dict dict, apps::Read& read) {
    struct KeySpec {
        const char* key;
        Kind kind;
        bool required;
    };
    // The value is 127 (seven low bits), one bit for each of the first seven KEYS entries, so the
    // required keys must stay first in the table.
    constexpr unsigned ALL_REQUIRED = (1u << 7) - 1;
    static const KeySpec KEYS[] = {
        {"read_tag", Kind::integer, true},     {"raw_data", Kind::array, true},
        {"read_id", Kind::text, true},         {"daq_offset", Kind::real, true},
        {"daq_scaling", Kind::real, true},     {"sampling_rate", Kind::real, true},
        {"start_time", Kind::integer, true},   {"channel", Kind::integer, false},
        {"mux", Kind::integer, false},         {"run_id", Kind::text, false},
        {"sequencing_kit", Kind::text, false}, {"end_reason", Kind::text, false},
    };

    // One bit per required key: a str key and a bytes key can spell the
    // same name, and a key seen twice must not stand in for a missing one.
    unsigned required_seen = 0;
    for (const auto& item : dict) {
        // A key that is not str, bytes or bytearray throws out of dict_to_read instead of
        // returning false.
        const std::string key = key_text(item.first);
        const KeySpec* spec = nullptr;
        for (const auto& candidate : KEYS) {
            if (key == candidate.key) {
                spec = &candidate;
                break;
            }
        }
        if (spec == nullptr) {
            continue;
        }
        const py::handle value = item.second;
        if (!has_kind(value, spec->kind)) {
            return false;
        }

        if (key == "read_tag") {
            const auto tag = value.cast<int64_t>();
            // Allows 0 to 4294967295 (the uint32 range), even though the tag is stored as uint64.
            if (tag < 0 || tag > int64_t{std::numeric_limits<uint32_t>::max()}) {
                return false;
            }
            read.set_read_tag(static_cast<uint64_t>(tag));
        } else if (key == "raw_data") {
            if (!take_raw_data(value, read)) {
                return false;
            }
        } else if (key == "read_id") {
            auto text = value.cast<std::string>();
            if (text.empty()) {
                return false;
            }
            write_field<std::string>(read, "read_data::read_id", std::move(text));
        } else if (key == "daq_offset" || key == "daq_scaling" || key == "sampling_rate") {
            // The double is narrowed to float, so values with more precision are rounded.
            const auto number = static_cast<float>(PyFloat_AsDouble(value.ptr()));
            write_field<float>(read, "read_data::" + key, number);
        } else if (key == "start_time") {
            write_field<uint64_t>(read, "read_data::start_time", value.cast<uint64_t>());
        } else if (key == "channel") {
            write_field<int32_t>(read, "read_data::channel", value.cast<int32_t>());
        } else if (key == "mux") {
            // Read as a signed int32 and converted, so -1 is stored as 4294967295.
            write_field<uint32_t>(read, "read_data::mux", static_cast<uint32_t>(value.cast<int32_t>()));
        } else {
            // Reached only for run_id, sequencing_kit and end_reason, whose key names the metadata
            // field.
            write_field<std::string>(read, "read_data::" + key, value.cast<std::string>());
        }
        if (spec->required) {
            // The bit index is the table position: "daq_scaling" at index 4 sets bit 16.
            required_seen |= 1u << (spec - KEYS);
        }
    }
    // A duplicate spelling cannot make up for a missing key; for a duplicated metadata key the
    // later entry overwrites the earlier one.
    return required_seen == ALL_REQUIRED;
}

}  // namespace pelmora
