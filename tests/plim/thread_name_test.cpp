/*
 * Checks that set_thread_name names the calling thread as pthread_getname_np reads it back, cut to
 * 15 bytes.
 */
#include "plim/util/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

// Runs on a new thread that is first named 'before', so an empty or null request must leave an
// empty name; seen stays empty if the name cannot be read.
std::string name_after(const char* requested) {
    std::string seen;
    std::thread worker([&] {
        plim::util::set_thread_name("before");
        plim::util::set_thread_name(requested);
        char buffer[64] = {};
        if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0) {
            seen = buffer;
        }
    });
    worker.join();
    return seen;
}

TEST(ThreadNameTest, NamesTheCallingThreadWithAtMost15Bytes) {
    const struct {
        const char* requested;
        const char* expected;
    } cases[] = {
        {"client_worker", "client_worker"},
        {"exactly15_bytes", "exactly15_bytes"},
        {"twenty_characters_xx", "twenty_characte"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_after(c.requested), c.expected) << (c.requested ? c.requested : "(null)");
    }
}

}  // namespace
