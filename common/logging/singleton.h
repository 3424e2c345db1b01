#pragma once

#include <memory>

namespace common {

// Holds one process-wide instance, created by whoever first needs it and
// destroyed at process exit with the library's other statics.
template <typename T>
class Singleton {
public:
    static std::unique_ptr<T> s_instance;
};

template <typename T>
std::unique_ptr<T> Singleton<T>::s_instance;

}  // namespace common
