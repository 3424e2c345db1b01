/*
 * Builds fixed reads, datasets and metadata maps in C++ and passes each one through a single
 * conversion function. Every helper is registered as a module function, so a Python test can
 * compare the result with expected values without a server. Most helpers go from C++ to a dict.
 * dict_to_read_example goes the other way and then back, so its output shows what survived both
 * conversions.
 */
#include "python/test_helpers.h"

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

#include "apps/read.h"
#include "interfaces/metadata_field_hash.h"
#include "interfaces/read_metadata_mutable_view.h"
#include "python/params.h"
#include "python/read_dict_in.h"
#include "python/read_dict_out.h"

namespace py = pybind11;
using plim::data_wrappers::v2::DataSetData;

namespace pelmora {

namespace {

// Writes one metadata field through a mutable view of the read's metadata. The field is keyed both
// by the hash of its name and by the name itself. T must match the type the later conversion
// expects for that field.
template <typename T>
void set_field(apps::Read& read, std::string_view name, T value) {
    interfaces::ReadMetadataMutableView view(read.get_metadata());
    view.set_internal<T>(interfaces::metadata_field_hash(name), name, std::move(value));
}

// The ramp holds 1000 samples valued 0 to 999, which all fit in int16_t. The data set takes
// ownership of the vector.
DataSetData sample_ramp() {
    std::vector<int16_t> samples(1000);
    std::iota(samples.begin(), samples.end(), int16_t{0});
    DataSetData data;
    data.own(std::move(samples));
    return data;
}

DataSetData sequence_text() {
    DataSetData data;
    // A ten-base sequence held as a string.
    data.own(std::string("ACGTCGTGTT"));
    return data;
}

py::dict metadata_example() {
    apps::Read read;
    set_field<std::string>(read, "read_data::read_id", "Test read-id");
    set_field<int32_t>(read, "read_data::channel", 4);
    set_field<float>(read, "read_data::daq_scaling", 2.7f);
    // 12000450138 is larger than 2^32, so this value only comes through intact if the conversion
    // keeps it as 64 bits.
    set_field<uint64_t>(read, "read_data::duration", 12000450138ull);
    return metadata_to_dict(read.get_metadata());
}

py::dict datasets_example() {
    apps::Read::DataSets datasets;
    datasets.emplace(dataset::raw_data, sample_ramp());
    datasets.emplace(dataset::sequence, sequence_text());
    return datasets_to_dict(datasets);
}

py::dict dict_to_read_example() {
    py::dict input;
    // 4294967286 is 2^32 − 10. It fits in 32 unsigned bits but not in a signed 32-bit integer.
    input["read_tag"] = py::int_(4294967286ull);
    input["read_id"] = py::str("test_read");
    input["daq_offset"] = py::float_(1.5);
    input["daq_scaling"] = py::float_(2.5);
    input["sampling_rate"] = py::float_(5.5);
    input["start_time"] = py::int_(6);
    py::array_t<int16_t> raw(100);
    // The unchecked view skips bounds checks, so the loop bound must stay within the 100 elements
    // allocated above.
    auto samples = raw.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < 100; ++i) {
        samples(i) = static_cast<int16_t>(i);
    }
    input["raw_data"] = raw;

    apps::Read read;
    // A failed conversion yields an empty dict, which a test can tell apart from any converted
    // read.
    if (!dict_to_read(input, read)) {
        return py::dict();
    }
    return read_to_dict(read);
}

// Sets tag, priority, metadata and two datasets, so the whole read dict is exercised in one call.
py::dict read_to_dict_example() {
    apps::Read read;
    read.set_read_tag(4294967286ull);
    read.set_priority(apps::Read::Priority::medium);
    set_field<std::string>(read, "read_data::read_id", "Test read-id");
    set_field<int32_t>(read, "read_data::channel", 4);
    set_field<float>(read, "read_data::daq_offset", 1.8f);
    set_field<float>(read, "read_data::daq_scaling", 2.7f);
    set_field<uint64_t>(read, "read_data::duration", 12000450138ull);
    read.get_datasets().emplace(dataset::raw_data, sample_ramp());
    read.get_datasets().emplace(dataset::sequence, sequence_text());
    return read_to_dict(read);
}

// Returns whether the join succeeded, together with the text as str_list_to_std_string left it.
// The text comes back even when the flag is false.
py::tuple str_list_concat(py::list list) {
    std::string text;
    const bool joined = str_list_to_std_string(list, text);
    return py::make_tuple(py::bool_(joined), py::str(text));
}

// The map mixes string, unsigned integer and boolean values, covering each value kind the
// conversion handles here.
py::dict config_details_example() {
    plim::data_wrappers::v3::Metadata map;
    map.insert("config_name", std::string("test_config_filename.cfg"));
    map.insert("model_version_id", std::string("test_model_version_id"));
    map.insert("model_stride", uint64_t{1});
    map.insert("duplex", false);
    return config_details_to_dict(map);
}

}  // namespace

// Each helper takes no arguments except test_str_list_concat, which takes a Python list.
void register_test_helpers(py::module_& module) {
    module.def("test_metadata_to_dict", &metadata_example,
               "Helper function for use in testing conversion of Metadata objects to Python dicts.");
    module.def("test_datasets_to_dict", &datasets_example,
               "Helper function for use in testing conversion of DatasetMap objects to Python dicts.");
    module.def("test_dict_to_readholder", &dict_to_read_example,
               "Helper function for use in testing conversion of python dict to ReadHolder object.");
    module.def("test_readholder_to_dict", &read_to_dict_example,
               "Helper function for use in testing conversion of a ReadHolder object to a python dict.");
    module.def("test_str_list_concat", &str_list_concat,
               "Helper function for use in testing the str_list_to_std_string() function.");
    module.def("test_config_details_to_dict", &config_details_example,
               "Helper function for use in testing the config_details_to_dict() function.");
}

}  // namespace pelmora
