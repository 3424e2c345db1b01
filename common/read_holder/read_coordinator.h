#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/read_holder/read_holder.h"

namespace common {

// Collects the parts of a cloned read. Every part shares it through its
// split_coordinator; once every issued part has been completed, they are all
// handed out at once.
class ReadCoordinator {
public:
    explicit ReadCoordinator(std::uint64_t read_tag);
    ReadCoordinator(const ReadCoordinator&) = delete;
    ReadCoordinator& operator=(const ReadCoordinator&) = delete;

    // The next sub tag; the read the coordinator was made for holds 0.
    std::uint64_t add_sub_tag();

    // All parts, in completion order, when `read` is the last outstanding one;
    // otherwise nothing. Throws std::runtime_error for a sub tag never issued or
    // completed twice.
    std::optional<std::vector<ReadHolder>> complete_read(ReadHolder read);

private:
    std::mutex m_mutex;
    std::uint64_t m_num_sub_tags = 1;
    std::vector<ReadHolder> m_completed_reads;
    const std::uint64_t m_read_tag;
};

}  // namespace common
