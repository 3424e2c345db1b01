#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace plim::bam::io {

// Forward-only read cursor over bytes owned by someone else. Every read is
// checked against what is left; a failed read leaves the cursor where it was.
class IOBuffer {
public:
    IOBuffer(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t const* get_bytes(std::size_t count) {
        check_available(count);
        std::uint8_t const* bytes = m_data + m_offset;
        m_offset += count;
        return bytes;
    }

    // Little-endian value of an arithmetic type.
    template <typename T>
    T get() {
        static_assert(std::is_arithmetic_v<T>);
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BAM data is little-endian");
        T value;
        std::memcpy(&value, get_bytes(sizeof(T)), sizeof(T));
        return value;
    }

    std::uint8_t const* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t offset() const { return m_offset; }
    std::size_t remaining() const { return m_size - m_offset; }

private:
    void check_available(std::size_t count) const {
        if (count > m_size - m_offset) {
            throw std::runtime_error("Hit end of buffer while extracting data");
        }
    }

    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

}  // namespace plim::bam::io
