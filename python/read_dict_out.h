#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "apps/read.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_set_data.h"

namespace pelmora {

// Registers the NumPy record type of apps::AlignResults; once, at import.
void register_align_results_dtype();

// Everything below copies: the Python objects share no memory with the read.
pybind11::dict read_to_dict(const apps::Read& read);
pybind11::dict metadata_to_dict(const interfaces::ReadMetadata& metadata);
pybind11::dict datasets_to_dict(const apps::Read::DataSets& datasets);
// Throws std::runtime_error when the data set's sizes do not describe its
// bytes; an unknown element type gives an empty float64 array.
pybind11::array dataset_to_ndarray(const plim::data_wrappers::v2::DataSetData& data);

}  // namespace pelmora
