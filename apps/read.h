#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/export.h"
#include "common/read_holder/dataset.h"
#include "common/read_holder/read_holder.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_set_data.h"

namespace apps {

// One read, owned on the heap, passed to a client and handed back by it.
// Move-only: a moved-from read holds nothing and may only be destroyed,
// assigned to or given a holder with set_readholder.
class QUORVEL_EXPORT Read {
public:
    enum class Priority : int32_t {
        invalid = -1,
        high = 0,
        medium = 1,
        low = 2,
    };

    using DataSets = std::map<dataset, plim::data_wrappers::v2::DataSetData>;

    Read();
    Read(Read&& other) noexcept;
    Read& operator=(Read&& other) noexcept;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();

    void set_readholder(common::ReadHolder holder);
    common::ReadHolder& get_readholder();
    const common::ReadHolder& get_readholder() const;
    // A fresh, empty read in place of the held one.
    void clear();

    uint64_t get_read_tag() const;
    void set_read_tag(uint64_t tag);
    // Parts of a split read share the read tag and differ in this.
    uint64_t get_sub_tag() const;

    // invalid when the holder carries a number other than 0, 1 or 2.
    Priority get_priority() const;
    // invalid stores medium; a number outside the enumeration changes nothing.
    void set_priority(Priority priority);

    interfaces::ReadMetadata& get_metadata();
    const interfaces::ReadMetadata& get_metadata() const;
    DataSets& get_datasets();
    const DataSets& get_datasets() const;

    bool has_alignment_data() const;

    // "@<strand id>" and the read's fields, tab separated; with include_moves
    // and a move table, followed by a tab and the move-table field. Throws
    // std::runtime_error for a text that would end its field or the line early.
    std::string extract_fastq_header_line(bool include_moves) const;

    // The read's SAM lines (one per alignment, else one unmapped line), each
    // with its BED lines. Base modifications are written for probabilities at
    // or above threshold_percent (clamped to 0..100). Throws std::runtime_error
    // for a read whose results cannot be written as SAM text, and
    // std::out_of_range for a base-modification context whose motif holds a
    // letter without an IUPAC meaning.
    std::vector<std::pair<std::string, std::vector<std::string>>> extract_sam_and_bed_lines(
        float threshold_percent) const;

private:
    friend class Quorvel;
    friend class QuorvelImpl;
    // Takes the holder over: a read the client hands back costs one heap
    // allocation, not a default holder first.
    explicit Read(common::ReadHolder holder);

    std::unique_ptr<common::ReadHolder> m_holder;
};

// "HIGH_PRIORITY", "MEDIUM_PRIORITY", "LOW_PRIORITY"; anything else, -1
// included, is "invalid_priority_value".
QUORVEL_EXPORT std::string to_string(Read::Priority priority);

}  // namespace apps
