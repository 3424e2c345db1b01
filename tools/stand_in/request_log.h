#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace stand_in {

// One served request, as tests read it back.
struct RequestRecord {
    std::string kind;
    std::string client_id;
    std::uint32_t value = 0;
    std::string text;
    // Read tags of the blocks a read message carried, in message order.
    std::vector<std::uint32_t> read_tags;
    // Block index of a raw block; -1 for other messages.
    std::int64_t block_index = -1;
    std::string reply;
    std::string fault;
};

// Appends one JSON object per line to a file, flushed at once so that a test
// can read it while the server runs. Without a path it writes nothing. Each
// line carries "t_us", the monotonic clock in microseconds when it was
// written: after the request arrived and before its reply went out, so that
// the gap between two lines bounds from below what the client waited between
// a reply and its next request.
class RequestLog {
public:
    explicit RequestLog(const std::string& path);
    void write(const RequestRecord& record);
    std::uint64_t count() const;

private:
    std::ofstream m_file;
    std::uint64_t m_count = 0;
};

}  // namespace stand_in
