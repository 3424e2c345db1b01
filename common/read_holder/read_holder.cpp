/*
 * Implements the move-only read holder. Moves hand over data sets, references, recorder and
 * metadata. clone() builds a new part of the same read: copied data sets and metadata, a strand id
 * derived by a version-5 UUID from the parent's, and the next sub tag of a ReadCoordinator shared
 * by the parent and its clones. Timing calls go to an optional recorder, and a shared empty list
 * answers when none is installed.
 */
#include "common/read_holder/read_holder.h"

#include <mutex>
#include <string>
#include <utility>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/contract/contract.h"
#include "common/read_holder/read_coordinator.h"

namespace common {

// Has static storage, so get_timestamps() can hand out a reference to it that outlives any holder.
const diagnostics::timings::Timestamps EMPTY_TIMESTAMPS{};

namespace {

// Namespace of the strand ids derived for clones. Changing it changes every
// derived id this library has ever produced.
constexpr boost::uuids::uuid namespace_uuid_1{{0x6b, 0x3e, 0x1f, 0x90, 0x2c, 0x57, 0x4d, 0x8a,
                                               0x9e, 0x04, 0xa1, 0x7c, 0x55, 0xd2, 0x38, 0xbf}};

// Version-5 (SHA-1, name-based) id of the parent's strand id, so that the same
// parent always yields the same child id.
std::string generate_dervived_uuid(const std::string& strand_id) {
    // Both statics are built once; the lock serializes every call on the one generator that all
    // threads share.
    static std::mutex generator_mutex;
    static const boost::uuids::name_generator_sha1 generator(namespace_uuid_1);
    std::lock_guard<std::mutex> lock(generator_mutex);
    return boost::uuids::to_string(generator(strand_id.data(), strand_id.size()));
}

}  // namespace

ReadHolder::ReadHolder(ReadHolder&& other) noexcept
    : read_tag(other.read_tag),
      priority(other.priority),
      datasets(std::move(other.datasets)),
      split_coordinator(std::move(other.split_coordinator)),
      sub_tag(other.sub_tag),
      configuration(std::move(other.configuration)),
      event_recorder(std::move(other.event_recorder)),
      m_metadata(std::move(other.m_metadata)) {
    // A moved-from map is only valid, not necessarily empty; clearing makes sure the source holds
    // no data sets.
    other.datasets.clear();
}

ReadHolder& ReadHolder::operator=(ReadHolder&& other) noexcept {
    // Without this check a self-move would clear the data sets it had just moved into itself.
    if (this != &other) {
        read_tag = other.read_tag;
        priority = other.priority;
        datasets = std::move(other.datasets);
        other.datasets.clear();
        split_coordinator = std::move(other.split_coordinator);
        sub_tag = other.sub_tag;
        configuration = std::move(other.configuration);
        event_recorder = std::move(other.event_recorder);
        m_metadata = std::move(other.m_metadata);
    }
    return *this;
}

ReadHolder ReadHolder::empty_holder() { return ReadHolder(); }

ReadHolder ReadHolder::make_read() {
    ReadHolder holder;
    holder.m_metadata = std::make_unique<interfaces::ReadMetadata>();
    return holder;
}

ReadHolder ReadHolder::clone() {
    QUORVEL_CONTRACT_MSG(m_metadata != nullptr, "Trying to clone an unset ReadHolder");

    // Each data set entry is copy-constructed from the parent's, and the whole metadata record is
    // copied before its strand id is replaced.
    ReadHolder copy = make_read();
    for (const auto& [kind, data_set] : datasets) {
        copy.datasets.emplace(kind, data_set);
    }
    *copy.m_metadata = *m_metadata;
    // Derived only from the parent's id, so two clones of one holder get the same strand id, while
    // cloning a clone derives from that clone's own id.
    copy.m_metadata->strand_id = generate_dervived_uuid(m_metadata->strand_id);
    if (event_recorder) {
        copy.event_recorder = event_recorder->clone();
    }
    copy.read_tag = read_tag;
    copy.priority = priority;
    // The parent keeps sub tag 0 and the coordinator starts its count at 1, so the first clone
    // gets sub tag 1 and the next gets 2.
    if (!split_coordinator) {
        split_coordinator = std::make_shared<ReadCoordinator>(read_tag);
    }
    copy.split_coordinator = split_coordinator;
    copy.sub_tag = split_coordinator->add_sub_tag();
    copy.configuration = configuration;
    return copy;
}

// For read_tag 7 and sub_tag 2 this gives "read 7 : 2".
std::string ReadHolder::get_display_tag() const {
    return "read " + std::to_string(read_tag) + " : " + std::to_string(sub_tag);
}

void ReadHolder::set_event_recorder(std::unique_ptr<diagnostics::timings::ReadEventRecorder> recorder) {
    event_recorder = std::move(recorder);
}

void ReadHolder::create_read_event(diagnostics::timings::ReadEventId event,
                                   diagnostics::timings::EventMode mode) {
    // Without a recorder the event is dropped silently.
    if (event_recorder) {
        event_recorder->create_read_event(event, mode);
    }
}

const diagnostics::timings::Timestamps& ReadHolder::get_timestamps() const {
    return event_recorder ? event_recorder->get_timestamps() : EMPTY_TIMESTAMPS;
}

interfaces::ReadMetadata& ReadHolder::metadata() {
    QUORVEL_CONTRACT_MSG(m_metadata != nullptr, "ReadHolder has no metadata record");
    return *m_metadata;
}

const interfaces::ReadMetadata& ReadHolder::metadata() const {
    QUORVEL_CONTRACT_MSG(m_metadata != nullptr, "ReadHolder has no metadata record");
    return *m_metadata;
}

std::size_t total_size(const ReadListsByPriority& lists) {
    return lists[0].size() + lists[1].size() + lists[2].size();
}

bool is_empty(const ReadListsByPriority& lists) {
    return lists[0].empty() && lists[1].empty() && lists[2].empty();
}

}  // namespace common
