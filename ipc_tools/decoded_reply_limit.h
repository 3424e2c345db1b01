#pragma once

#include <cstddef>

namespace ipc_tools {

// What the texts and entries read out of a reply that carries no reads
// (configurations, barcode kits, the server's state) may take beyond the
// reply's own size. FlatBuffers lets any number of entries point at one table
// or text, and JSON can print longer than it came (a number in exponent form
// prints in full), so the size on the wire bounds neither; with this limit
// such a reply makes the client hold at most about twice its size. A
// legitimate reply reads out to less than it carries, but for what each entry
// costs the client besides its texts: the allowance covers tens of thousands
// of entries.
constexpr std::size_t DECODED_REPLY_ALLOWANCE = std::size_t(8) << 20;

// Counts what is read out of one reply against its size plus
// DECODED_REPLY_ALLOWANCE.
class DecodedReplyLimit {
public:
    explicit DecodedReplyLimit(std::size_t reply_bytes) : m_left(reply_bytes + DECODED_REPLY_ALLOWANCE) {}

    // Counts `bytes` more; false, and nothing is left, once the total passes
    // the limit.
    bool take(std::size_t bytes) {
        if (bytes > m_left) {
            m_left = 0;
            return false;
        }
        m_left -= bytes;
        return true;
    }

    std::size_t left() const { return m_left; }

private:
    std::size_t m_left;
};

}  // namespace ipc_tools
