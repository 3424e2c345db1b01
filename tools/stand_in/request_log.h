#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace stand_in {

// The "fault" of a request refused for breaking the rule of one socket per
// connection (ServerSettings::one_socket_per_connection): no fault a test
// planned, but the log marks it so that tests can tell.
constexpr const char* SOCKET_RULE_REFUSAL = "socket_rule";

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
    // The socket the request came from: 1 for the first the server saw, and
    // so on, whatever the server's restarts.
    std::uint64_t socket = 0;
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
