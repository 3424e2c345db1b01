#pragma once

namespace plim::util {

// Names the calling thread as the OS shows it in thread listings. Only the
// first 15 bytes are used (the kernel's limit); a name the OS refuses leaves
// the thread's name unchanged, and nothing is reported either way.
void set_thread_name(const char* name) noexcept;

}  // namespace plim::util
