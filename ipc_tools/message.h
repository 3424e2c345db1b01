#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <zmq.hpp>

#include "ipc_tools/message_type.h"
#include "ipc_tools/selvo_ipc_generated.h"

namespace ipc_tools {

// One protocol message: a FlatBuffers buffer rooted at selvo_ipc::MessageData,
// held inside a ZeroMQ message so it can be sent and received without a copy.
// Move-only; use copy() for the one deliberate deep copy. Not thread-safe,
// not even for const use (get_message_data may fill the aligned copy).
class Message {
public:
    // UNSET and empty.
    Message();

    // Takes over a message received from a peer. Fewer than 8 bytes gives
    // UNSET, a foreign file identifier INVALID_PROTOCOL (in both cases the
    // ZeroMQ message is left with the caller). Otherwise the buffer is taken
    // and verified: throws std::runtime_error when it fails verification and
    // zmq::error_t when the ZeroMQ message cannot be moved.
    explicit Message(zmq::message_t&& received);

    // Takes the finished buffer out of the builder without copying. The
    // builder must hold a finished MessageData root with identifier "0026";
    // it is trusted, not verified. Throws zmq::error_t.
    explicit Message(flatbuffers::FlatBufferBuilder& builder);

    // A simple request or reply. Throws std::runtime_error for the kinds whose
    // payload is not a simple table, and for kinds that never travel.
    Message(MessageType type, const std::string& client_id, unsigned value, const std::string& text);

    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    // A deep copy of the payload; the aligned copy is not carried over.
    Message copy() const;
    // A second message over the same bytes, for a message that may have to
    // go again after this one is sent. Built messages are never written
    // after building, so they share one buffer; a received one is copied.
    Message share() const;

    bool empty() const;
    // The bytes of the payload; 0 when empty.
    std::size_t size() const;
    MessageType get_type() const;

    // Moves the payload into `out` for sending; this message becomes UNSET and
    // empty. An empty message gives a zero-byte ZeroMQ message.
    void transfer_to_zmq(zmq::message_t& out);

    // The verified root table; valid while this message keeps its payload.
    // Throws std::runtime_error when there is no payload or it fails
    // verification.
    const selvo_ipc::MessageData* get_message_data() const;

    // 0.0.0 for an empty message, for UNSET and INVALID_PROTOCOL, and for a
    // root without a version.
    selvo_ipc::ProtocolVersion get_protocol_version() const;

    static MessageType check_message_type(const selvo_ipc::MessageData* data);
    static MessageType simple_request_type(const selvo_ipc::SimpleRequestData* data);
    static MessageType simple_reply_type(const selvo_ipc::SimpleReplyData* data);
    static MessageType read_block_type(const selvo_ipc::ReadBlockData* data);
    static MessageType read_batch_type(const selvo_ipc::ReadBatchData* data);

    // ZeroMQ's release function for buffers taken from a builder; `hint` is
    // a heap-allocated std::shared_ptr to the flatbuffers::DetachedBuffer
    // that owns them, one per ZeroMQ message sharing the buffer.
    static void free_builder_buffer(void* data, void* hint);

private:
    const std::uint8_t* readable_payload() const;
    static std::unique_ptr<zmq::message_t> share_built_buffer(
        const std::shared_ptr<const flatbuffers::DetachedBuffer>& built);

    MessageType m_type = UNSET;
    std::unique_ptr<zmq::message_t> m_message;
    // The buffer taken from a builder, shared by copies; empty for received
    // messages, whose bytes belong to ZeroMQ alone.
    std::shared_ptr<const flatbuffers::DetachedBuffer> m_built;
    mutable std::vector<std::uint8_t> m_aligned_copy;
};

}  // namespace ipc_tools
