#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/stand_in/called_block_writer.h"
#include "tools/stand_in/read_caller.h"

namespace stand_in {

// A read whose raw blocks are still arriving.
struct PartialRead {
    RawRead read;
    std::uint32_t duration = 0;
    std::uint32_t num_blocks = 1;
    std::uint32_t next_block = 1;
};

// A returned read whose further called blocks the client has yet to fetch.
struct UnfetchedBlocks {
    std::shared_ptr<const CalledRead> read;
    std::vector<called_block_writer::BlockSlice> slices;
    std::size_t next = 1;
    bool with_moves = false;
    // More than 0: served for ever, this many bases a block, past the slices.
    std::size_t endless_bases = 0;
};

// One registered client and every read the server holds for it.
struct Connection {
    std::string id;
    std::string client_name;
    std::string config_name;
    std::int32_t priority = 0;
    CallSettings settings;
    // The routing id of the socket the connection last spoke on: the one
    // that sent CONNECT, until a request of it comes on another.
    std::string socket;

    std::map<std::uint32_t, PartialRead> partial_reads;
    // Called and waiting to be pulled, in return order.
    std::deque<CalledRead> ready;
    // Keyed by read tag and strand id: the two things GET_NEXT_CALLED_BLOCK names.
    std::map<std::pair<std::uint32_t, std::string>, UnfetchedBlocks> unfetched;

    std::uint32_t reads_in = 0;
    std::uint32_t reads_out = 0;
    // The last sub tag a sub-read flood handed out.
    std::uint32_t flood_sub_tag = 0;
    // The parts returned so far of each read whose own entry is still to
    // come, kept only while the server repeats them (repeated_parts).
    std::map<std::uint32_t, std::vector<std::shared_ptr<const CalledRead>>> returned_parts;

    void forget_reads();
    std::size_t held_reads() const;
};

// The clients the server knows. Ids carry the process id and a generation
// that every simulated restart advances, so an id from before a restart, or
// from an earlier process on the same endpoint, is never recognised again.
class ConnectionRegistry {
public:
    ConnectionRegistry();

    Connection& add();
    Connection* find(const std::string& id);
    bool remove(const std::string& id);
    // A simulated restart: every connection and every held read is gone.
    void forget_all();

    const std::map<std::string, Connection>& connections() const;
    std::uint64_t generation() const;

private:
    std::map<std::string, Connection> m_connections;
    std::uint64_t m_generation = 1;
    std::uint64_t m_next_id = 1;
    std::string m_prefix;
};

}  // namespace stand_in
