/*
 * Appends each served request to an optional log file as one JSON line, numbered by a counter that
 * advances whether or not a file is open. The constructor opens the file in append mode, so
 * restarts add to earlier lines, and throws if it cannot; write builds each line by plain string
 * joining and flushes it at once.
 */
#include "tools/stand_in/request_log.h"

#include <chrono>
#include <stdexcept>

#include "tools/stand_in/json_text.h"

namespace stand_in {

RequestLog::RequestLog(const std::string& path) {
    if (!path.empty()) {
        m_file.open(path, std::ios::app);
        if (!m_file) {
            throw std::runtime_error("cannot open request log " + path);
        }
    }
}

void RequestLog::write(const RequestRecord& record) {
    // The count rises before the file check, so the first line gets seq 1 and count() agrees with
    // the seq numbers whether or not anything is written.
    ++m_count;
    if (!m_file.is_open()) {
        return;
    }
    // steady_clock has an arbitrary epoch, so only the difference between two lines' t_us means
    // anything.
    const auto now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::string line = "{\"seq\":" + std::to_string(m_count) + ",\"t_us\":" + std::to_string(now_us) +
                       ",\"kind\":" + json_quote(record.kind) + ",\"client_id\":" + json_quote(record.client_id) +
                       ",\"value\":" + std::to_string(record.value) + ",\"text\":" + json_quote(record.text) +
                       ",\"read_tags\":[";
    for (std::size_t i = 0; i < record.read_tags.size(); ++i) {
        // The comma goes before every tag but the first, so tags 3 and 7 give [3,7].
        line += (i == 0 ? "" : ",") + std::to_string(record.read_tags[i]);
    }
    line += "],\"block_index\":" + std::to_string(record.block_index) + ",\"reply\":" + json_quote(record.reply) +
            ",\"fault\":" + json_quote(record.fault) + ",\"socket\":" + std::to_string(record.socket) +
            ",\"socket_note\":" + json_quote(record.socket_note) + "}\n";
    m_file << line;
    m_file.flush();
}

std::uint64_t RequestLog::count() const {
    return m_count;
}

}  // namespace stand_in
