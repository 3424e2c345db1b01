#pragma once

#include <zlib.h>

namespace plim::bgzf {

// Raw deflate (no zlib or gzip wrapper: the BGZF block carries its own header
// and CRC) with a 32 KiB window at zlib's default level.
struct DeflateStreamTraits {
    static int init(z_stream& stream) {
        return deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    }
    static int reset(z_stream& stream) { return deflateReset(&stream); }
    static void end(z_stream& stream) { deflateEnd(&stream); }
};

struct InflateStreamTraits {
    static int init(z_stream& stream) { return inflateInit2(&stream, -15); }
    static int reset(z_stream& stream) { return inflateReset(&stream); }
    static void end(z_stream& stream) { inflateEnd(&stream); }
};

// A zlib stream kept for the life of a thread: set up on first use and reset
// for every later chunk, which costs far less than a fresh init per block.
template <typename Traits>
class ReusableZlibStream {
public:
    ReusableZlibStream() = default;
    ReusableZlibStream(ReusableZlibStream const&) = delete;
    ReusableZlibStream& operator=(ReusableZlibStream const&) = delete;

    ~ReusableZlibStream() {
        if (m_initialised) {
            Traits::end(m_stream);
        }
    }

    // The stream ready for a new chunk, or null when zlib could not set it up;
    // a failed setup is tried again on the next call.
    z_stream* acquire() {
        if (m_initialised) {
            if (Traits::reset(m_stream) == Z_OK) {
                return &m_stream;
            }
            Traits::end(m_stream);
            m_initialised = false;
            return nullptr;
        }
        m_stream = z_stream{};
        if (Traits::init(m_stream) != Z_OK) {
            return nullptr;
        }
        m_initialised = true;
        return &m_stream;
    }

private:
    z_stream m_stream{};
    bool m_initialised = false;
};

}  // namespace plim::bgzf
