#include "ipc_tools/builder_buffer_pool.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_tools/message.h"

namespace {

using ipc_tools::BuilderBufferPool;
using ipc_tools::Message;

std::vector<std::uint8_t> bytes_of(const zmq::message_t& message) {
    const auto* data = static_cast<const std::uint8_t*>(message.data());
    return std::vector<std::uint8_t>(data, data + message.size());
}

TEST(BuilderBufferPoolTest, FreedBlocksComeBackInTheirClassWithinTheCap) {
    BuilderBufferPool pool(3 * 128 * 1024);
    // A small block is never kept.
    std::uint8_t* small = pool.allocate(1000);
    pool.deallocate(small, 1000);
    EXPECT_EQ(pool.kept_bytes(), 0u);

    // Sizes in one class share blocks; the class covers the size asked for.
    const std::size_t size = 100 * 1024;
    ASSERT_GE(BuilderBufferPool::size_class(size), size);
    ASSERT_EQ(BuilderBufferPool::size_class(size), BuilderBufferPool::size_class(size - 100));
    std::uint8_t* block = pool.allocate(size);
    std::memset(block, 1, size);
    pool.deallocate(block, size);
    EXPECT_EQ(pool.kept_bytes(), BuilderBufferPool::size_class(size));
    EXPECT_EQ(pool.allocate(size - 100), block);
    EXPECT_EQ(pool.kept_bytes(), 0u);

    // Past the cap, freed blocks go back to the heap.
    std::vector<std::uint8_t*> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(pool.allocate(size));
    }
    blocks.push_back(block);
    for (auto* each : blocks) {
        pool.deallocate(each, size);
    }
    EXPECT_LE(pool.kept_bytes(), 3u * 128 * 1024);

    // A full pool makes room for a block of another size: reads change length.
    const std::size_t other = 200 * 1024;
    std::uint8_t* large = pool.allocate(other);
    pool.deallocate(large, other);
    EXPECT_EQ(pool.allocate(other), large);
    pool.deallocate(large, other);
}

TEST(BuilderBufferPoolTest, SharedMessageOutlivesTheOriginalWithTheSameBytes) {
    BuilderBufferPool pool(1024 * 1024);
    flatbuffers::FlatBufferBuilder builder(64 * 1024, &pool);
    const std::vector<std::int16_t> samples(30000, 7);
    // Any finished MessageData root will do; the samples only make it large.
    builder.CreateVector(samples);
    const selvo_ipc::ProtocolVersion version{1, 2, 3};
    const auto root = selvo_ipc::CreateMessageData(builder, &version, 0, selvo_ipc::Content_NONE, 0);
    selvo_ipc::FinishMessageDataBuffer(builder, root);

    zmq::message_t first_sent;
    zmq::message_t second_sent;
    zmq::message_t copy_sent;
    {
        Message original(builder);
        Message shared = original.share();
        Message deep = original.copy();
        EXPECT_EQ(shared.get_type(), original.get_type());
        original.transfer_to_zmq(first_sent);
        EXPECT_TRUE(original.empty());
        EXPECT_FALSE(shared.empty());
        shared.transfer_to_zmq(second_sent);
        deep.transfer_to_zmq(copy_sent);
    }
    // One buffer under both messages, another under the deep copy.
    EXPECT_EQ(first_sent.data(), second_sent.data());
    EXPECT_NE(copy_sent.data(), first_sent.data());
    EXPECT_EQ(bytes_of(first_sent), bytes_of(second_sent));
    EXPECT_EQ(bytes_of(copy_sent), bytes_of(first_sent));
    EXPECT_EQ(pool.kept_bytes(), 0u);
    first_sent.rebuild();
    EXPECT_EQ(pool.kept_bytes(), 0u);
    second_sent.rebuild();
    // The last reference gone, the block is back in the pool.
    EXPECT_GT(pool.kept_bytes(), 0u);
}

}  // namespace
