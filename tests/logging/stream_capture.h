#pragma once

// Captures what the process writes to a standard stream by swapping the
// stream's buffer; log sinks hold the stream object itself, so they follow.

#include <ostream>
#include <sstream>
#include <string>

namespace quorvel_test {

class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : m_stream(stream), m_saved(stream.rdbuf(m_buffer.rdbuf())) {}
    ~StreamCapture() { m_stream.rdbuf(m_saved); }
    StreamCapture(StreamCapture const&) = delete;
    StreamCapture& operator=(StreamCapture const&) = delete;

    std::string text() const { return m_buffer.str(); }
    void clear() { m_buffer.str(""); }

private:
    std::ostream& m_stream;
    std::ostringstream m_buffer;
    std::streambuf* m_saved;
};

}  // namespace quorvel_test
