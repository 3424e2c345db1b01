#include "plim/util/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace plim::util {

void set_thread_name(const char* name) noexcept {
    // 15 bytes and a terminator: pthread_setname_np refuses anything longer
    // outright rather than truncating it.
    char buffer[16] = {};
    if (name != nullptr) {
        std::strncpy(buffer, name, sizeof(buffer) - 1);
    }
    static_cast<void>(pthread_setname_np(pthread_self(), buffer));
}

}  // namespace plim::util
