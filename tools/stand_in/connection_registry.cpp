/*
 * Hands out and looks up client connections by string id, where each id joins a per-process
 * prefix, the current generation and a counter. forget_all empties the map and starts a new
 * generation, so ids from earlier generations miss. Connection::forget_reads drops every held read
 * but keeps the client's details and counters.
 */
#include "tools/stand_in/connection_registry.h"

#include <unistd.h>

namespace stand_in {

void Connection::forget_reads() {
    partial_reads.clear();
    ready.clear();
    unfetched.clear();
    returned_parts.clear();
}

std::size_t Connection::held_reads() const {
    return partial_reads.size() + ready.size() + unfetched.size();
}

ConnectionRegistry::ConnectionRegistry() : m_prefix("si" + std::to_string(::getpid()) + "-") {}

Connection& ConnectionRegistry::add() {
    // With process id 1234 in generation 1, the first id is "si1234-1-1". The counter only grows
    // within a generation, so ids never repeat. operator[] creates the entry, and the returned
    // reference stays valid until that id is removed or forget_all runs.
    std::string id = m_prefix + std::to_string(m_generation) + "-" + std::to_string(m_next_id++);
    Connection& connection = m_connections[id];
    connection.id = id;
    return connection;
}

Connection* ConnectionRegistry::find(const std::string& id) {
    auto found = m_connections.find(id);
    return found == m_connections.end() ? nullptr : &found->second;
}

bool ConnectionRegistry::remove(const std::string& id) {
    return m_connections.erase(id) > 0;
}

void ConnectionRegistry::forget_all() {
    m_connections.clear();
    ++m_generation;
    m_next_id = 1;
}

const std::map<std::string, Connection>& ConnectionRegistry::connections() const {
    return m_connections;
}

std::uint64_t ConnectionRegistry::generation() const {
    return m_generation;
}

}  // namespace stand_in
