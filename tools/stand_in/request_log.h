#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace stand_in {

// What the log notes of the socket a request came on ("socket_note"). The
// server knows a client by the id its requests carry and serves them all the
// same, whatever socket they come on: ZeroMQ reconnects a REQ socket by
// itself after a network drop or a restart of its server, and the ROUTER then
// hears the same client under a new routing id. The notes let a test catch a
// client that moves a live connection to another socket of its own.
//
// A request under a live connection from a socket other than the one the
// connection last spoke on (noted once for each move).
constexpr const char* SOCKET_NOTE_MOVED = "connection_moved";
// A socket's first request that is not HEARTBEAT_PING with client id "0".
constexpr const char* SOCKET_NOTE_NO_GREETING = "no_greeting";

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
    // SOCKET_NOTE_MOVED, SOCKET_NOTE_NO_GREETING or empty.
    std::string socket_note;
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
