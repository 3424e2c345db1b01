#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apps/read.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_set_data.h"

namespace pelmora {

// Registers the NumPy record type of apps::AlignResults; once, at import.
void register_align_results_dtype();
// Makes the objects every read dict shares (its keys, the priority members),
// so that no conversion has to; once, at import, after the enums.
void prepare_read_dicts();

// What could not be converted of a read: one "part: reason" entry per part.
using ConversionFailures = std::vector<std::string>;

// The raw signal of the parts of one split read, converted once for all of
// them. The engine hands every part the same samples in one payload; a copy
// per part would cost the caller the square of the read's length. Parts of
// the group that hold one payload get read-only arrays of their own over one
// copy of the samples, so that an edit through one part's dict cannot change
// the others behind its back. The samples belong to an object that offers no
// writable buffer, not to an array, and every part's array holds that object
// directly: NumPy then refuses to make any array over them writable again,
// and nothing done to one part's array can free the samples under the others.
// A payload held by one read only is not noted: that read gets an array of
// its own as always.
class SharedRawData {
public:
    explicit SharedRawData(const std::vector<apps::Read>& group);

    // A new read-only array over the one copy of this payload's samples,
    // which is made on first use; null when the payload is not shared. The
    // samples are freed with the last such array.
    pybind11::object array_of(const plim::data_wrappers::v2::DataSetData& data);

private:
    struct Payload {
        const void* data;
        uint64_t type;
        uint64_t element_size;
        uint64_t count;
        uint64_t rows;
        uint64_t columns;
        bool operator<(const Payload& other) const;
        bool operator==(const Payload& other) const;
    };
    struct Entry {
        Payload payload;
        // The capsule that owns the copy, once made.
        pybind11::object samples;
    };
    static Payload payload_of(const plim::data_wrappers::v2::DataSetData& data);

    // Sorted by payload.
    std::vector<Entry> m_entries;
};

// Everything below copies: the Python objects share no memory with the read
// (the parts of a group share one copy of their signal, through
// SharedRawData). Texts are decoded with replacement characters (server_text).
pybind11::dict read_to_dict(const apps::Read& read);
// The same, except that a part that fails to convert (a metadata field, a
// data set, the priority) is left out and noted in `failures`, so that the
// caller still gets the read's tags and ids with everything else. With
// `shared`, a raw signal shared with other reads of the group is an array
// over their common copy instead of a copy of its own.
pybind11::dict read_to_dict(const apps::Read& read, ConversionFailures& failures,
                            SharedRawData* shared = nullptr);
pybind11::dict metadata_to_dict(const interfaces::ReadMetadata& metadata);
pybind11::dict datasets_to_dict(const apps::Read::DataSets& datasets);
// Throws std::runtime_error when the data set's sizes do not describe its
// bytes; an unknown element type gives an empty float64 array.
pybind11::array dataset_to_ndarray(const plim::data_wrappers::v2::DataSetData& data);

}  // namespace pelmora
