#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "common/read_holder/dataset.h"
#include "common/read_holder/read_event_recorder.h"
#include "common/read_holder/read_priority.h"
#include "interfaces/read_metadata.h"
#include "plim/data_wrappers/v2/data_set_data.h"

namespace common {

namespace configuration {
class Configuration;
}

class ReadCoordinator;

// Returned by get_timestamps() for a holder without a recorder.
extern const diagnostics::timings::Timestamps EMPTY_TIMESTAMPS;

// One read in memory. Move-only: the one way to copy a read is clone(), which
// makes it a new part of the same read.
class ReadHolder {
public:
    ReadHolder() = default;
    // read_tag, priority and sub_tag are copied and stay in the source; the
    // data sets, references, recorder and metadata are taken over.
    ReadHolder(ReadHolder&& other) noexcept;
    ReadHolder& operator=(ReadHolder&& other) noexcept;
    ReadHolder(const ReadHolder&) = delete;
    ReadHolder& operator=(const ReadHolder&) = delete;
    // Member order makes this destroy the metadata, the recorder, the
    // configuration reference, the coordinator reference, then the data sets.
    ~ReadHolder() = default;

    static ReadHolder empty_holder();
    // An empty holder with a default metadata record: how every read starts.
    static ReadHolder make_read();

    // A copy of this read as its next part: a derived strand id, the next sub
    // tag of a coordinator shared with this holder (created on the first clone).
    ReadHolder clone();

    // "read <tag> : <sub tag>"
    std::string get_display_tag() const;

    // Takes ownership; the previous recorder is destroyed. Null removes it.
    void set_event_recorder(std::unique_ptr<diagnostics::timings::ReadEventRecorder> recorder);
    void create_read_event(diagnostics::timings::ReadEventId event, diagnostics::timings::EventMode mode);
    const diagnostics::timings::Timestamps& get_timestamps() const;

    // The holder must own a record (made by make_read); a contract otherwise.
    interfaces::ReadMetadata& metadata();
    const interfaces::ReadMetadata& metadata() const;
    bool has_metadata() const { return m_metadata != nullptr; }

    std::uint64_t read_tag = 0;
    ReadPriority priority = ReadPriority::medium;
    std::map<dataset, plim::data_wrappers::v2::DataSetData> datasets;
    std::shared_ptr<ReadCoordinator> split_coordinator;
    // 0 for a read as the caller passed it; non-zero for a part of a split read.
    std::uint64_t sub_tag = 0;
    std::shared_ptr<const common::configuration::Configuration> configuration;
    std::unique_ptr<diagnostics::timings::ReadEventRecorder> event_recorder;

private:
    std::unique_ptr<interfaces::ReadMetadata> m_metadata;
};

using ReadList = std::list<ReadHolder>;
// One list per priority value.
using ReadListsByPriority = std::array<ReadList, 3>;

std::size_t total_size(const ReadListsByPriority& lists);
bool is_empty(const ReadListsByPriority& lists);

}  // namespace common
