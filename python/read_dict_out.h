#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "apps/read.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_set_data.h"

namespace pelmora {

// Registers the NumPy record type of apps::AlignResults; once, at import.
void register_align_results_dtype();

// What could not be converted of a read: one "part: reason" entry per part.
using ConversionFailures = std::vector<std::string>;

// Everything below copies: the Python objects share no memory with the read.
// Texts are decoded with replacement characters (server_text).
pybind11::dict read_to_dict(const apps::Read& read);
// The same, except that a part that fails to convert (a metadata field, a
// data set, the priority) is left out and noted in `failures`, so that the
// caller still gets the read's tags and ids with everything else.
pybind11::dict read_to_dict(const apps::Read& read, ConversionFailures& failures);
pybind11::dict metadata_to_dict(const interfaces::ReadMetadata& metadata);
pybind11::dict datasets_to_dict(const apps::Read::DataSets& datasets);
// Throws std::runtime_error when the data set's sizes do not describe its
// bytes; an unknown element type gives an empty float64 array.
pybind11::array dataset_to_ndarray(const plim::data_wrappers::v2::DataSetData& data);

}  // namespace pelmora
