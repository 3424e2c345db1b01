#include "common/read_holder/read_coordinator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/contract/contract.h"

namespace common {

ReadCoordinator::ReadCoordinator(std::uint64_t read_tag) : m_read_tag(read_tag) {
    m_completed_reads.reserve(8);
}

std::uint64_t ReadCoordinator::add_sub_tag() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_num_sub_tags++;
}

std::optional<std::vector<ReadHolder>> ReadCoordinator::complete_read(ReadHolder read) {
    QUORVEL_CONTRACT_MSG(m_read_tag == read.read_tag,
                         "Tried to complete read on the wrong coordinator: " + std::to_string(m_read_tag) +
                             " vs " + read.get_display_tag());
    QUORVEL_CONTRACT_MSG(read.split_coordinator.get() == this, "Tried to add read to incorrect coordinator");

    // Stored parts must not keep the coordinator alive, but the part handed in
    // may hold its last share: this local keeps it alive until the lock is
    // released and the parts are moved out (locals die after the return value
    // is built, and the lock before this share).
    const std::shared_ptr<ReadCoordinator> self = std::move(read.split_coordinator);
    std::lock_guard<std::mutex> lock(m_mutex);

    if (read.sub_tag >= m_num_sub_tags) {
        throw std::runtime_error("Tried to completed unexpected sub_tag: " + read.get_display_tag() +
                                 ", #tags=" + std::to_string(m_num_sub_tags));
    }
    for (const ReadHolder& part : m_completed_reads) {
        if (part.sub_tag == read.sub_tag) {
            throw std::runtime_error("Tried to completed read twice: " + read.get_display_tag());
        }
    }
    m_completed_reads.push_back(std::move(read));
    if (m_completed_reads.size() != m_num_sub_tags) {
        return std::nullopt;
    }
    // Swapping leaves the coordinator with an empty list and no reserved room.
    std::vector<ReadHolder> parts;
    parts.swap(m_completed_reads);
    return std::optional<std::vector<ReadHolder>>(std::move(parts));
}

}  // namespace common
