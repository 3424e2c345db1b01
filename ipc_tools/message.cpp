/*
 * Wraps one FlatBuffers MessageData payload in a ZeroMQ message, whether received from a socket or
 * built locally, and works out its MessageType. A received payload must carry the file identifier
 * and is verified before it is read. A built payload lives in a shared DetachedBuffer that several
 * ZeroMQ messages can point at without copying; each holds a heap reference that
 * free_builder_buffer drops once ZeroMQ is done with it. Simple requests and replies map to and
 * from wire values by their position in two tables. transfer_to_zmq hands the bytes to ZeroMQ and
 * leaves the object empty.
 */
#include "ipc_tools/message.h"

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "ipc_tools/protocol_version.h"

namespace ipc_tools {

namespace {

constexpr const char* INVALID_MESSAGE_DATA = "Invalid MessageData in Message.";
constexpr const char* INVALID_SIMPLE_TYPE = "Invalid MessageType for simple message constructor.";

// A payload this short cannot hold a root offset and a file identifier.
constexpr std::size_t MIN_PAYLOAD_SIZE = 8;
// The identifier follows the 4-byte root offset at the start of the buffer.
constexpr std::size_t IDENTIFIER_OFFSET = 4;
constexpr std::size_t IDENTIFIER_SIZE = 4;
// Buffers are read in place only at this alignment: what the widest scalar
// of the schema needs (its one struct is 4-aligned). ZeroMQ puts the bytes of
// every large message 8 past a 16-aligned header, so asking for 16 copied
// every read block and every called batch once more on receipt.
constexpr std::uintptr_t PAYLOAD_ALIGNMENT = alignof(std::uint64_t);
// Only the builder's starting capacity; it grows as the message needs.
constexpr std::size_t SIMPLE_MESSAGE_INITIAL_SIZE = 256;

// Wire value of each simple request and reply, indexed by the wire value.
constexpr std::array<MessageType, selvo_ipc::SimpleRequestType_MAX + 1> REQUEST_KINDS = {
    CONNECT,      DISCONNECT,  TERMINATE,     GET_STATISTICS,   LOAD_CONFIG,
    GET_CONFIGS,  GET_FIRST_CALLED_BLOCK,     GET_NEXT_CALLED_BLOCK,
    LOAD_INDEX,   GET_INDICES, LOAD_BED,      GET_BARCODE_KITS, HEARTBEAT_PING,
    QUERY,        NO_MORE_DATA,
};

// The position of each entry is its wire value, so inserting or reordering an entry shifts every
// later one.
constexpr std::array<MessageType, selvo_ipc::SimpleReplyType_MAX + 1> REPLY_KINDS = {
    CONNECTED,         DISCONNECTED,          SHUTTING_DOWN,  INVALID_CONFIG,
    INVALID_BARCODE_KIT, CLIENT_NOT_RECOGNISED, RAW_BLOCK_ACCEPTED, BATCH_ACCEPTED,
    NOT_READY,         NONE_PENDING,          BAD_REQUEST,    INVALID_INDEX,
    INVALID_BED,       HEARTBEAT_ECHO,        RESPONSE,       LOADING,
    SUCCESS,           REQUEST_FAILED,        INVALID_ALIGNER_OPTIONS,
};

// A linear search that returns the first match. A type in neither table gives no value; for
// example, LOAD_CONFIG in REQUEST_KINDS gives 4.
template <std::size_t N>
std::optional<std::int32_t> wire_value_of(const std::array<MessageType, N>& kinds, MessageType type) {
    for (std::size_t i = 0; i < N; ++i) {
        if (kinds[i] == type) {
            return static_cast<std::int32_t>(i);
        }
    }
    return std::nullopt;
}

template <std::size_t N>
MessageType kind_of(const std::array<MessageType, N>& kinds, std::int32_t wire_value) {
    // A negative value, or one at or past N, classifies as UNSET rather than indexing outside the
    // table; in REPLY_KINDS, 15 gives LOADING.
    if (wire_value < 0 || static_cast<std::size_t>(wire_value) >= N) {
        return UNSET;
    }
    return kinds[static_cast<std::size_t>(wire_value)];
}

bool verify_message_data(const std::uint8_t* data, std::size_t size) {
    // The verifier asserts on buffers of 2 GiB or more instead of refusing them.
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return false;
    }
    flatbuffers::Verifier verifier(data, size);  // depth 64, 1e6 tables, alignment checked
    return selvo_ipc::VerifyMessageDataBuffer(verifier);
}

}  // namespace

Message::Message() = default;

// A payload under 8 bytes leaves the object empty, and `received` keeps its bytes.
Message::Message(zmq::message_t&& received) {
    const auto size = received.size();
    if (size < MIN_PAYLOAD_SIZE) {
        return;
    }
    const auto* bytes = static_cast<const char*>(received.data());
    if (std::memcmp(bytes + IDENTIFIER_OFFSET, selvo_ipc::MessageDataIdentifier(), IDENTIFIER_SIZE) != 0) {
        // The bytes are not taken here either, so empty() stays true while the type reports the
        // mismatch.
        m_type = INVALID_PROTOCOL;
        return;
    }
    m_message = std::make_unique<zmq::message_t>();
    // The bytes are moved into the object, not copied. check_message_type goes through
    // get_message_data, so a payload that fails verification makes this constructor throw.
    m_message->move(received);
    m_type = check_message_type(get_message_data());
}

Message::Message(flatbuffers::FlatBufferBuilder& builder)
    : m_built(std::make_shared<const flatbuffers::DetachedBuffer>(builder.Release())) {
    m_message = share_built_buffer(m_built);
    m_type = check_message_type(flatbuffers::GetRoot<selvo_ipc::MessageData>(m_built->data()));
}

std::unique_ptr<zmq::message_t> Message::share_built_buffer(const std::shared_ptr<const flatbuffers::DetachedBuffer>& built) {
    // Each ZeroMQ message over the buffer holds one reference; ZeroMQ drops
    // it through free_builder_buffer, possibly on its I/O thread, once sent.
    auto reference = std::make_unique<std::shared_ptr<const flatbuffers::DetachedBuffer>>(built);
    auto message = std::make_unique<zmq::message_t>(const_cast<std::uint8_t*>(built->data()), built->size(),
                                                    &Message::free_builder_buffer, reference.get());
    // Released only after the ZeroMQ message exists, so if its construction throws, the unique_ptr
    // still frees the reference.
    reference.release();
    return message;
}

Message::Message(MessageType type, const std::string& client_id, unsigned value, const std::string& text) {
    // The request table is searched first; a type found in neither table is refused below.
    const auto request_value = wire_value_of(REQUEST_KINDS, type);
    const auto reply_value = wire_value_of(REPLY_KINDS, type);
    if (!request_value && !reply_value) {
        throw std::runtime_error(INVALID_SIMPLE_TYPE);
    }

    flatbuffers::FlatBufferBuilder builder(SIMPLE_MESSAGE_INITIAL_SIZE);
    flatbuffers::Offset<flatbuffers::String> text_offset;
    // An empty text leaves the field absent rather than holding an empty string.
    if (!text.empty()) {
        // Peers read the text as a C string, so it ends at the first NUL.
        text_offset = builder.CreateString(text.c_str());
    }

    flatbuffers::Offset<void> content;
    selvo_ipc::Content content_type = selvo_ipc::Content_NONE;
    if (request_value) {
        content = selvo_ipc::CreateSimpleRequestData(
                          builder, static_cast<selvo_ipc::SimpleRequestType>(*request_value), value, text_offset)
                          .Union();
        content_type = selvo_ipc::Content_SimpleRequestData;
    } else {
        content = selvo_ipc::CreateSimpleReplyData(
                          builder, static_cast<selvo_ipc::SimpleReplyType>(*reply_value), value, text_offset)
                          .Union();
        content_type = selvo_ipc::Content_SimpleReplyData;
    }

    flatbuffers::Offset<flatbuffers::String> client_id_offset;
    if (!client_id.empty()) {
        // Written at its full length, unlike the text above, which stops at its first NUL.
        client_id_offset = builder.CreateString(client_id);
    }
    // The strings and content are finished before the root table, since FlatBuffers cannot build
    // one table while another is in progress.
    const auto root =
            selvo_ipc::CreateMessageData(builder, &current_version(), client_id_offset, content_type, content);
    selvo_ipc::FinishMessageDataBuffer(builder, root);
    *this = Message(builder);
}

Message::Message(Message&& other) noexcept
        : m_type(other.m_type),
          m_message(std::move(other.m_message)),
          m_built(std::move(other.m_built)),
          m_aligned_copy(std::move(other.m_aligned_copy)) {
    // The moved-from vector has an unspecified state, so clear() makes it definitely empty.
    other.m_type = UNSET;
    other.m_aligned_copy.clear();
}

Message& Message::operator=(Message&& other) noexcept {
    // By swapping, `other` takes over this object's old contents and frees them when it is
    // destroyed.
    std::swap(m_type, other.m_type);
    std::swap(m_message, other.m_message);
    std::swap(m_built, other.m_built);
    std::swap(m_aligned_copy, other.m_aligned_copy);
    return *this;
}

Message::~Message() = default;

// A deep copy of the bytes. m_built is not carried over, so sharing from a copy copies again, and
// the aligned copy is rebuilt on first read.
Message Message::copy() const {
    Message result;
    result.m_type = m_type;
    if (m_message && m_message->size() > 0) {
        result.m_message = std::make_unique<zmq::message_t>(m_message->data(), m_message->size());
    }
    return result;
}

// A built message gets another ZeroMQ message over the same buffer, adding one reference and
// copying no bytes. Received messages, and built ones already transferred, fall back to copy().
Message Message::share() const {
    if (!m_built || !m_message) {
        return copy();
    }
    Message result;
    result.m_type = m_type;
    result.m_built = m_built;
    result.m_message = share_built_buffer(m_built);
    return result;
}

bool Message::empty() const { return !m_message; }

std::size_t Message::size() const { return m_message ? m_message->size() : 0; }

MessageType Message::get_type() const { return m_type; }

void Message::transfer_to_zmq(zmq::message_t& out) {
    if (m_message) {
        // When the object held no message, `out` is rebuilt as an empty message.
        out.move(*m_message);
    } else {
        out.rebuild();
    }
    m_message.reset();
    // Drops only this object's reference; the ZeroMQ message in `out` holds its own, so the buffer
    // lives until that message is freed.
    m_built.reset();
    m_type = UNSET;
    m_aligned_copy.clear();
    // shrink_to_fit gives the aligned copy's memory back instead of keeping its capacity.
    m_aligned_copy.shrink_to_fit();
}

// Requires m_message to be set. For example, data at an address with remainder 4 modulo 8 is
// copied once, and later calls reuse that copy.
const std::uint8_t* Message::readable_payload() const {
    const auto* data = static_cast<const std::uint8_t*>(m_message->data());
    if (reinterpret_cast<std::uintptr_t>(data) % PAYLOAD_ALIGNMENT == 0) {
        return data;
    }
    // ZeroMQ keeps small messages inside the message object itself, at
    // whatever offset that leaves; FlatBuffers reads scalars in place.
    if (m_aligned_copy.empty()) {
        m_aligned_copy.assign(data, data + m_message->size());
    }
    return m_aligned_copy.data();
}

const selvo_ipc::MessageData* Message::get_message_data() const {
    if (!m_message || m_message->size() == 0) {
        throw std::runtime_error(INVALID_MESSAGE_DATA);
    }
    const auto* data = readable_payload();
    // Every call runs the verifier over the whole payload again, so a caller that reads many
    // fields should keep the returned pointer.
    if (!verify_message_data(data, m_message->size())) {
        throw std::runtime_error(INVALID_MESSAGE_DATA);
    }
    return selvo_ipc::GetMessageData(data);
}

selvo_ipc::ProtocolVersion Message::get_protocol_version() const {
    // Gives 0.0.0 instead of throwing for an empty, unclassified or wrong-protocol message, and
    // below when the optional version field is absent.
    if (!m_message || m_type == UNSET || m_type == INVALID_PROTOCOL) {
        return selvo_ipc::ProtocolVersion{0, 0, 0};
    }
    const auto* version = get_message_data()->version();
    return version ? *version : selvo_ipc::ProtocolVersion{0, 0, 0};
}

MessageType Message::check_message_type(const selvo_ipc::MessageData* data) {
    if (!data) {
        return UNSET;
    }
    // Content_NONE, and any content type not listed, classifies as UNSET.
    switch (data->content_type()) {
    case selvo_ipc::Content_SimpleRequestData:
        return simple_request_type(data->content_as_SimpleRequestData());
    case selvo_ipc::Content_SimpleReplyData:
        return simple_reply_type(data->content_as_SimpleReplyData());
    case selvo_ipc::Content_ReadBlockData:
        return read_block_type(data->content_as_ReadBlockData());
    case selvo_ipc::Content_ReadBatchData:
        return read_batch_type(data->content_as_ReadBatchData());
    case selvo_ipc::Content_ConfigData:
        return RETURN_CONFIGS;
    case selvo_ipc::Content_ServerStats:
        return RETURN_STATISTICS;
    default:
        return UNSET;
    }
}

MessageType Message::simple_request_type(const selvo_ipc::SimpleRequestData* data) {
    return data ? kind_of(REQUEST_KINDS, static_cast<std::int32_t>(data->type())) : UNSET;
}

MessageType Message::simple_reply_type(const selvo_ipc::SimpleReplyData* data) {
    return data ? kind_of(REPLY_KINDS, static_cast<std::int32_t>(data->type())) : UNSET;
}

MessageType Message::read_block_type(const selvo_ipc::ReadBlockData* data) {
    // The block type indexes this table: 0 is PASS_FIRST_RAW_BLOCK through 3 for
    // RETURN_NEXT_CALLED_BLOCK, and anything else is UNSET.
    static constexpr std::array<MessageType, 4> BLOCK_KINDS = {
            PASS_FIRST_RAW_BLOCK, PASS_NEXT_RAW_BLOCK, RETURN_FIRST_CALLED_BLOCK, RETURN_NEXT_CALLED_BLOCK};
    return data ? kind_of(BLOCK_KINDS, data->block_type()) : UNSET;
}

MessageType Message::read_batch_type(const selvo_ipc::ReadBatchData* data) {
    static constexpr std::array<MessageType, 2> BATCH_KINDS = {PASS_READ_BATCH, RETURN_COMPLETED_BATCH};
    return data ? kind_of(BATCH_KINDS, data->batch_type()) : UNSET;
}

// `data` is not freed here: the DetachedBuffer releases it when the last reference is gone,
// whether that is m_built or one of these hints.
void Message::free_builder_buffer(void* /*data*/, void* hint) {
    delete static_cast<std::shared_ptr<const flatbuffers::DetachedBuffer>*>(hint);
}

}  // namespace ipc_tools
