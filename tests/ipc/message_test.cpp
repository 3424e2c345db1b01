/*
 * Tests ipc_tools::Message, which builds simple request and reply messages as FlatBuffers
 * MessageData buffers and moves them in and out of zmq::message_t. A Message made from received
 * bytes is verified and then sorted into a MessageType from its content union and type fields;
 * short, foreign and corrupt buffers are rejected. GOLDEN_PING fixes the exact wire bytes of one
 * message, so any change to the layout shows up. Further tests cover copy, move and transfer
 * ownership, misaligned input, query codes, type names and the protocol version string. The small
 * helpers turn builders and byte vectors into ZeroMQ messages and back.
 */
#include "ipc_tools/message.h"

#include <cstring>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/contract/contract.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/query_code.h"

namespace {

using ipc_tools::Message;
using ipc_tools::MessageType;
using testing::ThrowsMessage;

// Copies the payload into a vector, so comparisons stay valid after the ZeroMQ message is released
// or rebuilt.
std::vector<std::uint8_t> bytes_of(const zmq::message_t& message) {
    const auto* data = static_cast<const std::uint8_t*>(message.data());
    return {data, data + message.size()};
}

// The (data, size) constructor of zmq::message_t copies the bytes, so a test may change its vector
// afterwards without touching the message.
zmq::message_t zmq_of(const std::vector<std::uint8_t>& bytes) { return zmq::message_t(bytes.data(), bytes.size()); }

// Copies the finished buffer out of the builder, which must already be finished.
zmq::message_t zmq_of(flatbuffers::FlatBufferBuilder& builder) {
    return zmq::message_t(builder.GetBufferPointer(), builder.GetSize());
}

// HEARTBEAT_PING from client "0", laid out by hand from the wire layout:
// root offset, identifier, the root's vtable and table, the client id string,
// then the request table and its vtable.
const std::vector<std::uint8_t> GOLDEN_PING = {
        0x14, 0x00, 0x00, 0x00,  // root table at 20
        '0',  '0',  '2',  '6',   // file identifier
        // vtable of MessageData: 12 bytes, table of 28 bytes; version at 8,
        // client_id at 20, content_type at 7, content at 24
        0x0c, 0x00, 0x1c, 0x00, 0x08, 0x00, 0x14, 0x00, 0x07, 0x00, 0x18, 0x00,
        0x0c, 0x00, 0x00, 0x00,  // 20: table, vtable 12 bytes back
        0x00, 0x00, 0x00,        // padding
        0x01,                    // 27: content_type SimpleRequestData
        0x1a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 28: version 26.0.0
        0x08, 0x00, 0x00, 0x00,  // 40: client_id at 48
        0x10, 0x00, 0x00, 0x00,  // 44: content at 60
        0x01, 0x00, 0x00, 0x00, '0', 0x00,  // 48: "0"
        // 54: vtable of SimpleRequestData: 6 bytes, table of 8; type at 4
        0x06, 0x00, 0x08, 0x00, 0x04, 0x00,
        0x06, 0x00, 0x00, 0x00,  // 60: table, vtable 6 bytes back
        0x0c, 0x00, 0x00, 0x00,  // 64: type 12 (HEARTBEAT_PING); no value, no text
};

// Checks both directions: building ("0", 0, "") must give exactly the golden bytes, and reading
// the golden bytes must give back the type, the client id and version 26.0.0.
TEST(MessageTest, HeartbeatPingMatchesHandBuiltBytes) {
    Message ping(ipc_tools::HEARTBEAT_PING, "0", 0, "");
    EXPECT_EQ(ping.get_type(), ipc_tools::HEARTBEAT_PING);
    zmq::message_t wire;
    ping.transfer_to_zmq(wire);
    EXPECT_EQ(bytes_of(wire), GOLDEN_PING);

    Message received(zmq_of(GOLDEN_PING));
    EXPECT_EQ(received.get_type(), ipc_tools::HEARTBEAT_PING);
    const auto* root = received.get_message_data();
    ASSERT_NE(root->client_id(), nullptr);
    EXPECT_EQ(root->client_id()->str(), "0");
    const auto version = received.get_protocol_version();
    EXPECT_EQ(version.major(), 26u);
    EXPECT_EQ(version.minor(), 0u);
    EXPECT_EQ(version.patch(), 0u);
}

// Walks every value from -1 to 44, one past each end of the known types; values in the set must
// make the simple constructor throw, and every other value must build, survive the wire, and land
// in either SimpleRequestData or SimpleReplyData with its value and text intact.
TEST(MessageTest, SimpleConstructorCoversExactlyTheSimpleKinds) {
    const std::set<int> not_simple = {ipc_tools::UNSET,
                                      ipc_tools::INVALID_PROTOCOL,
                                      ipc_tools::RETURN_STATISTICS,
                                      ipc_tools::RETURN_CONFIGS,
                                      ipc_tools::PASS_FIRST_RAW_BLOCK,
                                      ipc_tools::PASS_NEXT_RAW_BLOCK,
                                      ipc_tools::PASS_READ_BATCH,
                                      ipc_tools::RETURN_FIRST_CALLED_BLOCK,
                                      ipc_tools::RETURN_NEXT_CALLED_BLOCK,
                                      ipc_tools::RETURN_COMPLETED_BATCH,
                                      44,
                                      -1};
    for (int value = -1; value <= 44; ++value) {
        const auto type = static_cast<MessageType>(value);
        SCOPED_TRACE(ipc_tools::message_type_as_string(type));
        if (not_simple.count(value)) {
            // The temporary Message is built only to trigger the throw.
            EXPECT_THAT([&] { Message(type, "c", 1, "t"); },
                        ThrowsMessage<std::runtime_error>("Invalid MessageType for simple message constructor."));
            continue;
        }
        Message built(type, "client", 7, "text");
        ASSERT_EQ(built.get_type(), type);
        zmq::message_t wire;
        built.transfer_to_zmq(wire);
        // The wire message moves into the Message, whose type is then read again from the received
        // content.
        Message received(std::move(wire));
        EXPECT_EQ(received.get_type(), type);
        const auto* root = received.get_message_data();
        EXPECT_EQ(root->client_id()->str(), "client");
        const auto* request = root->content_as_SimpleRequestData();
        const auto* reply = root->content_as_SimpleReplyData();
        ASSERT_TRUE(request || reply);
        EXPECT_EQ(request ? request->value() : reply->value(), 7u);
        EXPECT_EQ(request ? request->text()->str() : reply->text()->str(), "text");
    }
}

// An empty client id or text is not written, so both read back as nullptr; text given as a
// std::string with an embedded NUL is cut at the NUL, so "ab\0cd" of length 5 becomes "ab".
TEST(MessageTest, EmptyTextAndClientIdAreLeftOutAndTextStopsAtNul) {
    Message connect(ipc_tools::CONNECT, "", 0, "");
    const auto* root = connect.get_message_data();
    EXPECT_EQ(root->client_id(), nullptr);
    const auto* request = root->content_as_SimpleRequestData();
    ASSERT_NE(request, nullptr);
    // CONNECT is wire value 0, the default, so no type field is written at all.
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(request)->CheckField(
            selvo_ipc::SimpleRequestData::VT_TYPE));
    EXPECT_EQ(request->text(), nullptr);

    // RESPONSE is a reply kind, so its text is read from SimpleReplyData.
    Message with_nul(ipc_tools::RESPONSE, "", 0, std::string("ab\0cd", 5));
    EXPECT_EQ(with_nul.get_message_data()->content_as_SimpleReplyData()->text()->str(), "ab");
}

// One received buffer per row, built field by field so that absent fields
// really are absent.
TEST(MessageTest, ReceivedBuffersAreClassifiedFromTheirContent) {
    using Build = std::function<void(flatbuffers::FlatBufferBuilder&)>;
    // Wraps any content in a MessageData root with the current version and no client id, then
    // finishes it with the file identifier.
    auto finish = [](flatbuffers::FlatBufferBuilder& b, selvo_ipc::Content kind, flatbuffers::Offset<void> table) {
        selvo_ipc::FinishMessageDataBuffer(
                b, selvo_ipc::CreateMessageData(b, &ipc_tools::current_version(), 0, kind, table));
    };
    // Sets the union tag directly; when a table is wanted it adds an empty TrimResults table,
    // which has no fields and so also passes verification under the other tags used here, such as
    // config data and server stats.
    auto raw_kind = [&](std::uint8_t kind, bool with_table) {
        return [=](flatbuffers::FlatBufferBuilder& b) {
            flatbuffers::Offset<void> table;
            if (with_table) {
                selvo_ipc::TrimResultsBuilder t(b);
                table = t.Finish().Union();
            }
            finish(b, static_cast<selvo_ipc::Content>(kind), table);
        };
    };
    // Type 0 is the schema default and is not written, so "without type" cases read as 0; -1 is
    // cast through unchanged.
    auto reply_type = [&](int type) {
        return [=](flatbuffers::FlatBufferBuilder& b) {
            finish(b, selvo_ipc::Content_SimpleReplyData,
                   selvo_ipc::CreateSimpleReplyData(b, static_cast<selvo_ipc::SimpleReplyType>(type)).Union());
        };
    };
    auto request_type = [&](int type) {
        return [=](flatbuffers::FlatBufferBuilder& b) {
            finish(b, selvo_ipc::Content_SimpleRequestData,
                   selvo_ipc::CreateSimpleRequestData(b, static_cast<selvo_ipc::SimpleRequestType>(type)).Union());
        };
    };
    // The block and batch types are added field by field, so type 0 really is present and still
    // reads as the first kind.
    auto block_type = [&](int type) {
        return [=](flatbuffers::FlatBufferBuilder& b) {
            selvo_ipc::ReadBlockDataBuilder block(b);
            block.add_block_type(type);
            finish(b, selvo_ipc::Content_ReadBlockData, block.Finish().Union());
        };
    };
    auto batch_type = [&](int type) {
        return [=](flatbuffers::FlatBufferBuilder& b) {
            selvo_ipc::ReadBatchDataBuilder batch(b);
            batch.add_batch_type(type);
            finish(b, selvo_ipc::Content_ReadBatchData, batch.Finish().Union());
        };
    };
    struct Case {
        const char* name;
        Build build;
        MessageType expected;
    };
    // A type one past the last known value (reply 19, request 15, block 4, batch 2), a negative
    // type, a tag with no table, and the unknown tag 7 all classify as UNSET.
    const std::vector<Case> cases = {
            {"no content", raw_kind(0, false), ipc_tools::UNSET},
            {"reply without type", reply_type(0), ipc_tools::CONNECTED},
            {"reply 18", reply_type(18), ipc_tools::INVALID_ALIGNER_OPTIONS},
            {"reply 19", reply_type(19), ipc_tools::UNSET},
            {"reply -1", reply_type(-1), ipc_tools::UNSET},
            {"request without type", request_type(0), ipc_tools::CONNECT},
            {"request 14", request_type(14), ipc_tools::NO_MORE_DATA},
            {"request 15", request_type(15), ipc_tools::UNSET},
            {"block 0", block_type(0), ipc_tools::PASS_FIRST_RAW_BLOCK},
            {"block 1", block_type(1), ipc_tools::PASS_NEXT_RAW_BLOCK},
            {"block 2", block_type(2), ipc_tools::RETURN_FIRST_CALLED_BLOCK},
            {"block 3", block_type(3), ipc_tools::RETURN_NEXT_CALLED_BLOCK},
            {"block 4", block_type(4), ipc_tools::UNSET},
            {"batch without type", batch_type(0), ipc_tools::PASS_READ_BATCH},
            {"batch 1", batch_type(1), ipc_tools::RETURN_COMPLETED_BATCH},
            {"batch 2", batch_type(2), ipc_tools::UNSET},
            {"config data", raw_kind(5, true), ipc_tools::RETURN_CONFIGS},
            {"server stats", raw_kind(6, true), ipc_tools::RETURN_STATISTICS},
            {"request kind, table absent", raw_kind(1, false), ipc_tools::UNSET},
            {"block kind, table absent", raw_kind(3, false), ipc_tools::UNSET},
            {"unknown kind 7", raw_kind(7, true), ipc_tools::UNSET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flatbuffers::FlatBufferBuilder builder;
        c.build(builder);
        Message received(zmq_of(builder));
        EXPECT_EQ(received.get_type(), c.expected);
        // Classification alone never empties the message: even an UNSET result keeps its received
        // buffer.
        EXPECT_FALSE(received.empty());
    }
}

TEST(MessageTest, ShortForeignAndCorruptBuffers) {
    // Buffers of 0 to 7 bytes are shorter than the root offset plus the four-byte identifier; they
    // give UNSET and an empty Message, and the ZeroMQ message keeps its bytes instead of being
    // moved from.
    for (std::size_t size = 0; size <= 7; ++size) {
        zmq::message_t wire(std::vector<std::uint8_t>(size, 0x30).data(), size);
        Message received(std::move(wire));
        EXPECT_EQ(received.get_type(), ipc_tools::UNSET);
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(wire.size(), size) << "a short message is left with the caller";
    }

    // Byte 7 is the last identifier byte, so the identifier no longer matches: the type is
    // INVALID_PROTOCOL, no payload is kept, and the version reads as zero.
    auto foreign = GOLDEN_PING;
    foreign[7] = '7';
    Message other_protocol(zmq_of(foreign));
    EXPECT_EQ(other_protocol.get_type(), ipc_tools::INVALID_PROTOCOL);
    EXPECT_TRUE(other_protocol.empty());
    EXPECT_EQ(other_protocol.get_protocol_version().major(), 0u);

    auto outside = GOLDEN_PING;
    outside[0] = 0xf0;  // root offset past the end
    EXPECT_THAT([&] { Message m(zmq_of(outside)); },
                ThrowsMessage<std::runtime_error>("Invalid MessageData in Message."));

    // Dropping the last four bytes cuts the request table short, so verification fails and the
    // constructor throws.
    auto truncated = GOLDEN_PING;
    truncated.resize(truncated.size() - 4);
    EXPECT_THAT([&] { Message m(zmq_of(truncated)); },
                ThrowsMessage<std::runtime_error>("Invalid MessageData in Message."));
}

// Verification is all or nothing: one bad field deep inside refuses the message.
TEST(MessageTest, PayloadTablesAreVerifiedToTheLastField) {
    // fill returns the union tag and the content table; the result is a byte vector so that a test
    // can corrupt it afterwards.
    auto build = [](auto fill) {
        flatbuffers::FlatBufferBuilder builder;
        const auto [kind, content] = fill(builder);
        selvo_ipc::FinishMessageDataBuffer(
                builder, selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), 0, kind, content));
        const auto* data = builder.GetBufferPointer();
        return std::vector<std::uint8_t>(data, data + builder.GetSize());
    };
    using Content = std::pair<selvo_ipc::Content, flatbuffers::Offset<void>>;

    // A block with only read_tag set has no block_type field, which reads as 0 and so classifies
    // as PASS_FIRST_RAW_BLOCK.
    const auto tag_only = build([](flatbuffers::FlatBufferBuilder& b) {
        selvo_ipc::ReadBlockDataBuilder block(b);
        block.add_read_tag(9);
        return Content{selvo_ipc::Content_ReadBlockData, block.Finish().Union()};
    });
    EXPECT_EQ(Message(zmq_of(tag_only)).get_type(), ipc_tools::PASS_FIRST_RAW_BLOCK);

    const auto kits_only = build([](flatbuffers::FlatBufferBuilder& b) {
        const std::vector<flatbuffers::Offset<selvo_ipc::BarcodeKitDefinition>> kits = {
                selvo_ipc::CreateBarcodeKitDefinition(b, b.CreateString("SI-BC12"))};
        return Content{selvo_ipc::Content_ConfigData,
                       selvo_ipc::CreateConfigData(b, 0, 0, 0, b.CreateVector(kits)).Union()};
    });
    EXPECT_EQ(Message(zmq_of(kits_only)).get_type(), ipc_tools::RETURN_CONFIGS);

    // One alignment with is_secondary set to true, nested three tables below the root, so that a
    // deep field can be corrupted below.
    auto called = build([](flatbuffers::FlatBufferBuilder& b) {
        const std::vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>> alignments = {
                selvo_ipc::CreateAlignmentResults(b, b.CreateString("chr1"), 1, 2, 3, 4, 5, 6, 7, 8, 9, 1.0f, 1.0f,
                                                  1.0f, 10, 0, 0, 0, '+', 60, true, false)};
        const auto called_data = selvo_ipc::CreateCalledBlockData(b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   b.CreateVector(alignments));
        selvo_ipc::ReadBlockDataBuilder block(b);
        block.add_block_type(2);
        block.add_called_data(called_data);
        return Content{selvo_ipc::Content_ReadBlockData, block.Finish().Union()};
    });
    Message intact(zmq_of(called));
    ASSERT_EQ(intact.get_type(), ipc_tools::RETURN_FIRST_CALLED_BLOCK);
    const auto* alignment =
            intact.get_message_data()->content_as_ReadBlockData()->called_data()->alignments()->Get(0);
    EXPECT_TRUE(alignment->is_secondary());

    // Point the alignment's is_secondary slot past the end of the buffer.
    const auto* root = flatbuffers::GetRoot<selvo_ipc::MessageData>(called.data());
    const auto* table = reinterpret_cast<const std::uint8_t*>(
            root->content_as_ReadBlockData()->called_data()->alignments()->Get(0));
    const auto table_at = static_cast<std::size_t>(table - called.data());
    const auto vtable_at = table_at - flatbuffers::ReadScalar<flatbuffers::soffset_t>(table);
    const auto slot_at = vtable_at + selvo_ipc::AlignmentResults::VT_IS_SECONDARY;
    flatbuffers::WriteScalar<flatbuffers::voffset_t>(called.data() + slot_at,
                                                     static_cast<flatbuffers::voffset_t>(called.size() - table_at));
    // The same buffer that was accepted intact is now refused as a whole, even though only one
    // nested scalar moved.
    EXPECT_THAT([&] { Message m(zmq_of(called)); },
                ThrowsMessage<std::runtime_error>("Invalid MessageData in Message."));
}

TEST(MessageTest, CopyMoveAndTransfer) {
    // A default Message copies to another empty UNSET message, transfers as a zero-length ZeroMQ
    // message, and throws when its data is asked for.
    Message empty;
    EXPECT_TRUE(empty.copy().empty());
    EXPECT_EQ(empty.copy().get_type(), ipc_tools::UNSET);
    zmq::message_t zero;
    empty.transfer_to_zmq(zero);
    EXPECT_EQ(zero.size(), 0u);

    Message original(ipc_tools::LOAD_CONFIG, "id", 3, "cfg");
    Message duplicate = original.copy();
    EXPECT_EQ(duplicate.get_type(), ipc_tools::LOAD_CONFIG);
    // The copy owns its own buffer, so its root pointer differs from the original's even though
    // the bytes match.
    EXPECT_NE(duplicate.get_message_data(), original.get_message_data());

    zmq::message_t first;
    zmq::message_t second;
    original.transfer_to_zmq(first);
    duplicate.transfer_to_zmq(second);
    EXPECT_EQ(bytes_of(first), bytes_of(second));
    // After a transfer the source is empty and reports UNSET.
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(original.get_type(), ipc_tools::UNSET);

    Message moved_from(ipc_tools::QUERY, "", 1, "");
    Message moved_to(std::move(moved_from));
    EXPECT_EQ(moved_to.get_type(), ipc_tools::QUERY);
    EXPECT_TRUE(moved_from.empty());
    EXPECT_EQ(moved_from.get_type(), ipc_tools::UNSET);

    Message assigned(ipc_tools::NO_MORE_DATA, "", 0, "");
    // Move assignment replaces the NO_MORE_DATA message with the moved QUERY message.
    assigned = std::move(moved_to);
    EXPECT_EQ(assigned.get_type(), ipc_tools::QUERY);
    EXPECT_THROW(empty.get_message_data(), std::runtime_error);
}

// The payload starts one byte past a 16-byte boundary; reading it must go through a copy outside
// storage, and a second call must return the same pointer, so the copy is made once.
TEST(MessageTest, MisalignedPayloadIsReadThroughOneAlignedCopy) {
    alignas(16) std::uint8_t storage[128] = {};
    std::uint8_t* misaligned = storage + 1;
    std::memcpy(misaligned, GOLDEN_PING.data(), GOLDEN_PING.size());
    // No release function: ZeroMQ reads our storage in place.
    zmq::message_t wire(misaligned, GOLDEN_PING.size(), nullptr, nullptr);
    Message received(std::move(wire));
    const auto* first = received.get_message_data();
    const auto* address = reinterpret_cast<const std::uint8_t*>(first);
    EXPECT_FALSE(address >= storage && address < storage + sizeof(storage));
    EXPECT_EQ(received.get_message_data(), first);
    EXPECT_EQ(received.get_type(), ipc_tools::HEARTBEAT_PING);
}

// A request built for internal_state reads back as internal_state; a raw value of 7 reads as
// last_code and 0 as undefined.
TEST(MessageTest, QueryCodes) {
    EXPECT_EQ(ipc_tools::get_query_code(ipc_tools::create_query_request(ipc_tools::QueryCode::internal_state)),
              ipc_tools::QueryCode::internal_state);
    EXPECT_EQ(ipc_tools::get_query_code(Message(ipc_tools::QUERY, "", 7, "")), ipc_tools::QueryCode::last_code);
    EXPECT_EQ(ipc_tools::get_query_code(Message(ipc_tools::QUERY, "", 0, "")), ipc_tools::QueryCode::undefined);

    // Contract violations are switched to exceptions so that they can be checked here, and the
    // earlier policy is put back afterwards; EXPECT failures do not stop the test, so the restore
    // still runs.
    const auto previous =
            common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    // Building a request for undefined and reading a code from a non-QUERY message both break a
    // contract.
    EXPECT_ANY_THROW(ipc_tools::create_query_request(ipc_tools::QueryCode::undefined));
    EXPECT_ANY_THROW(ipc_tools::get_query_code(Message(ipc_tools::RESPONSE, "", 1, "")));
    common::contract::set_contract_violation_policy(previous);
}

TEST(MessageTest, NamesAndVersion) {
    EXPECT_EQ(ipc_tools::message_type_as_string(ipc_tools::UNSET), "UNSET");
    EXPECT_EQ(ipc_tools::message_type_as_string(ipc_tools::RETURN_COMPLETED_BATCH), "RETURN_COMPLETED_BATCH");
    EXPECT_EQ(ipc_tools::message_type_as_string(ipc_tools::NO_MORE_DATA), "NO_MORE_DATA");
    // Values outside the known range, 44 and -1, are named "<unknown>".
    EXPECT_EQ(ipc_tools::message_type_as_string(static_cast<MessageType>(44)), "<unknown>");
    EXPECT_EQ(ipc_tools::message_type_as_string(static_cast<MessageType>(-1)), "<unknown>");
    // Matches the 26.0.0 version written into GOLDEN_PING.
    EXPECT_EQ(ipc_tools::current_version_as_string(), "26.0.0");
}

}  // namespace
