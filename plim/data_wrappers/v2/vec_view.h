#pragma once

#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace plim::data_wrappers::v2 {

// A strided view of count elements: element i is data[i * stride]. Owns
// nothing; valid only while the memory it points into is neither changed in
// shape nor destroyed. VecView<const T> is the read-only form.
template <typename T>
class VecView {
public:
    // Checks run stride first, then the null data.
    VecView(T* data, std::uint64_t count, std::uint64_t stride) : m_data(data), m_count(count), m_stride(stride) {
        if (stride == 0) {
            throw std::runtime_error("Stride cannot be zero.");
        }
        if (data == nullptr && count > 0) {
            throw std::runtime_error("Cannot view nullptr with size > 0");
        }
    }

    // A writable view converts to a read-only one.
    template <typename U, typename = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
    VecView(const VecView<U>& other)  // NOLINT: implicit on purpose
        : m_data(other.data()), m_count(other.size()), m_stride(other.stride()) {}

    T* data() const { return m_data; }
    std::uint64_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::uint64_t stride() const { return m_stride; }

    // Unchecked, as for a raw array.
    T& operator[](std::uint64_t index) const { return m_data[index * m_stride]; }

private:
    T* m_data;
    std::uint64_t m_count;
    std::uint64_t m_stride;  // in elements
};

}  // namespace plim::data_wrappers::v2
