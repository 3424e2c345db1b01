#pragma once

#include <cstdint>
#include <string>

namespace common::diagnostics::tracing::details {

// An append-only trace file. It is never opened through a symbolic link at its
// final component, so a planted link cannot redirect trace output.
class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Closes a file already open; false when the new one cannot be opened.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return m_fd >= 0; }
    // Bytes in the file, counting those there before it was opened.
    std::uint64_t position() const { return m_position; }
    // Writes all of `text`; false on an error.
    bool write(const std::string& text);

private:
    int m_fd = -1;
    std::uint64_t m_position = 0;
};

}  // namespace common::diagnostics::tracing::details
