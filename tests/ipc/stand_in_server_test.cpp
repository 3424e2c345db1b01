#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "ipc_tools/message.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/query_code.h"
#include "tests/support/stand_in_server.h"
#include "tools/stand_in/socket_path_claim.h"
#include "tools/stand_in/read_caller.h"
#include "tools/stand_in/request_log.h"
#include "tools/stand_in/synthetic_reference.h"

namespace {

using ipc_tools::Message;
using ipc_tools::MessageType;
using test_support::StandInServer;

// Default time each exchange waits for a reply.
constexpr auto REPLY_WAIT = std::chrono::milliseconds(3000);

// A bare REQ peer, the way a client talks to the server; a fresh socket
// after every unanswered request, as a REQ socket cannot send again before
// it has its reply. A fresh socket greets the server with a heartbeat before
// its first request, as a client's does: the server ties each connection to
// the socket that made it.
class RawClient {
public:
    // Connects at once. With greet false the socket counts as already greeted, so its first
    // request goes out with no heartbeat before it; tests that count every request rely on this.
    explicit RawClient(std::string endpoint, bool greet = true) : m_endpoint(std::move(endpoint)), m_greet(greet) {
        reset();
    }

    // The raw reply, or nothing within `wait`.
    std::optional<zmq::message_t> exchange_raw(Message request, std::chrono::milliseconds wait = REPLY_WAIT) {
        // The first exchange on each socket sends a HEARTBEAT_PING with id "0" before the request.
        // If that gets no reply, the request is never sent and the socket has already been
        // replaced.
        if (!m_greeted) {
            m_greeted = true;
            if (!send_and_wait(Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""), wait)) {
                return std::nullopt;
            }
        }
        return send_and_wait(std::move(request), wait);
    }

    // The reply as a message; UNSET when none came.
    Message exchange(Message request, std::chrono::milliseconds wait = REPLY_WAIT) {
        auto raw = exchange_raw(std::move(request), wait);
        // A missing reply becomes a default Message, whose type is UNSET.
        return raw ? Message(std::move(*raw)) : Message();
    }

    Message simple(MessageType type, const std::string& client_id = "", unsigned value = 0,
                   const std::string& text = "") {
        return exchange(Message(type, client_id, value, text));
    }

private:
    // Sends, then polls up to `wait`. A late reply would arrive on a socket that is then
    // discarded, because a REQ socket that has sent cannot send again until it receives.
    std::optional<zmq::message_t> send_and_wait(Message request, std::chrono::milliseconds wait) {
        zmq::message_t out;
        request.transfer_to_zmq(out);
        m_socket->send(out, zmq::send_flags::none);
        zmq::pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, wait);
        if ((item.revents & ZMQ_POLLIN) == 0) {
            // Linger 0 lets the abandoned socket close without waiting on its unsent or unanswered
            // traffic.
            reset();
            return std::nullopt;
        }
        zmq::message_t reply;
        (void)m_socket->recv(reply, zmq::recv_flags::none);
        return reply;
    }

    void reset() {
        m_socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::req);
        m_socket->set(zmq::sockopt::linger, 0);
        m_socket->connect(m_endpoint);
        // A fresh socket must greet again unless greeting is switched off.
        m_greeted = !m_greet;
    }

    std::string m_endpoint;
    bool m_greet;
    bool m_greeted = false;
    // Declared before m_socket, so the context is built first and destroyed last; every socket
    // must close before its context.
    zmq::context_t m_context{1};
    std::unique_ptr<zmq::socket_t> m_socket;
};

// Returns the reply table, or null when the content is a request or any type other than a simple
// reply.
const selvo_ipc::SimpleReplyData* simple_reply(const Message& message) {
    return message.get_message_data()->content_as_SimpleRequestData() == nullptr
               ? message.get_message_data()->content_as_SimpleReplyData()
               : nullptr;
}

std::string reply_text(const Message& message) {
    const auto* reply = simple_reply(message);
    // Empty when there is no simple reply or it carries no text.
    return reply != nullptr && reply->text() != nullptr ? reply->text()->str() : std::string();
}

stand_in::RawRead make_read(std::uint32_t tag, std::size_t samples) {
    stand_in::RawRead read;
    read.read_tag = tag;
    read.read_id = "read-" + std::to_string(tag);
    read.strand_id = read.read_id;
    read.start_time = 1000 + tag;
    read.sampling_rate = 4000.0f;
    for (std::size_t i = 0; i < samples; ++i) {
        // The unsigned value minus 200, once cast to int16, gives samples from -200 to 699.
        read.samples.push_back(static_cast<std::int16_t>((i * 37 + tag * 101) % 900 - 200));
    }
    return read;
}

// The vectors and strings are created before ReadBlockDataBuilder opens, as FlatBuffers requires.
// duration is the whole read's sample count, not this block's. block_type is 0 for the first block
// and 1 for later ones.
flatbuffers::Offset<selvo_ipc::ReadBlockData> write_raw_block(flatbuffers::FlatBufferBuilder& builder,
                                                              const stand_in::RawRead& read, std::size_t first,
                                                              std::size_t count, std::uint32_t index,
                                                              std::uint32_t num_blocks) {
    auto samples = builder.CreateVector(read.samples.data() + first, count);
    auto read_id = builder.CreateString(read.read_id);
    auto strand_id = builder.CreateString(read.strand_id);
    selvo_ipc::ReadBlockDataBuilder block(builder);
    block.add_start_time(read.start_time);
    block.add_sampling_rate(read.sampling_rate);
    block.add_strand_id(strand_id);
    block.add_raw_data(samples);
    block.add_read_id(read_id);
    block.add_duration(static_cast<std::uint32_t>(read.samples.size()));
    block.add_num_blocks(num_blocks);
    block.add_block_index(index);
    block.add_read_tag(read.read_tag);
    block.add_block_type(index == 0 ? 0 : 1);
    block.add_split_point(-1);
    return block.Finish();
}

// Adds the client id, finishes the buffer with the MessageData file identifier, and hands the
// buffer to a Message.
template <typename Table>
Message envelope(flatbuffers::FlatBufferBuilder& builder, const std::string& client_id, selvo_ipc::Content content,
                 flatbuffers::Offset<Table> table) {
    auto id = builder.CreateString(client_id);
    builder.Finish(selvo_ipc::CreateMessageData(builder, &ipc_tools::current_version(), id, content, table.Union()),
                   selvo_ipc::MessageDataIdentifier());
    return Message(builder);
}

// The raw blocks of one read, `block_size` samples each.
std::vector<Message> raw_block_messages(const stand_in::RawRead& read, const std::string& client_id,
                                        std::size_t block_size) {
    std::vector<Message> messages;
    const std::size_t total = read.samples.size();
    // Rounds up: 2500 samples in blocks of 1000 give 3 blocks of 1000, 1000 and 500, because each
    // block takes the smaller of block_size and what is left. A read with no samples gives no
    // blocks.
    const auto blocks = static_cast<std::uint32_t>((total + block_size - 1) / block_size);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        flatbuffers::FlatBufferBuilder builder;
        std::size_t first = k * block_size;
        auto block = write_raw_block(builder, read, first, std::min(block_size, total - first), k, blocks);
        messages.push_back(envelope(builder, client_id, selvo_ipc::Content_ReadBlockData, block));
    }
    return messages;
}

// Each read goes whole as one block (index 0 of 1), all of them in one ReadBatchData.
Message batch_message(const std::vector<stand_in::RawRead>& reads, const std::string& client_id) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
    for (const auto& read : reads) {
        blocks.push_back(write_raw_block(builder, read, 0, read.samples.size(), 0, 1));
    }
    auto list = builder.CreateVector(blocks);
    return envelope(builder, client_id, selvo_ipc::Content_ReadBatchData, selvo_ipc::CreateReadBatchData(builder, 0, list));
}

// What a client reassembles from the called blocks of one read.
struct Received {
    std::uint32_t read_tag = 0;
    std::uint32_t sub_tag = 0;
    std::string strand_id;
    std::uint32_t num_blocks = 0;
    std::uint32_t duration = 0;
    std::int32_t split_point = 0;
    std::string model_version_id;
    std::string sequence;
    std::string qstring;
    std::vector<std::uint8_t> moves;
    std::vector<std::uint8_t> probs;
    std::vector<bool> mask;
    std::string sam;
    std::string bed;
    std::string arrangement;
    // These two flags record only whether the table was present.
    bool has_trimming = false;
    bool has_poly_tail = false;
};

// Concatenates sequence, qualities, moves and probabilities in arrival order. Each part's mask is
// unpacked from its own bytes, one bit per base of that part: base k is bit k % 8 of byte k / 8,
// so base 10 is bit 2 of byte 1.
void append_part(Received& received, const selvo_ipc::CalledBlockData& called) {
    received.sequence += called.sequence()->str();
    received.qstring += called.qstring()->str();
    if (called.moves() != nullptr) {
        received.moves.insert(received.moves.end(), called.moves()->begin(), called.moves()->end());
    }
    if (called.base_mod_probs() != nullptr) {
        received.probs.insert(received.probs.end(), called.base_mod_probs()->begin(), called.base_mod_probs()->end());
    }
    if (called.base_mod_mask() != nullptr) {
        for (std::size_t k = 0; k < called.sequence()->size(); ++k) {
            received.mask.push_back(((called.base_mod_mask()->Get(static_cast<flatbuffers::uoffset_t>(k / 8)) >> (k % 8)) & 1) != 0);
        }
    }
}

// Folds a first called block and fetches the read's further blocks.
Received receive_read(RawClient& client, const std::string& client_id, const selvo_ipc::ReadBlockData& block) {
    // Header fields, alignments and barcoding come only from the first block. The SAM records of
    // all alignments are joined by "\n", and BED text is added only for alignments with hits,
    // matching how expect_matches builds its expected text. Each further block is asked for by
    // read tag and strand id, num_blocks - 1 times, stopping at the first reply of another type.
    Received received;
    received.read_tag = block.read_tag();
    received.sub_tag = block.sub_tag();
    received.strand_id = block.strand_id()->str();
    received.num_blocks = block.num_blocks();
    received.duration = block.duration();
    received.split_point = block.split_point();
    const auto& called = *block.called_data();
    received.model_version_id = called.model_version_id()->str();
    append_part(received, called);
    if (called.alignments() != nullptr) {
        for (const auto* alignment : *called.alignments()) {
            received.sam += (received.sam.empty() ? "" : "\n") + alignment->sam_record()->str();
            if (alignment->bed_hits() > 0) {
                received.bed += (received.bed.empty() ? "" : "\n") + alignment->bed_lines()->str();
            }
        }
    }
    if (called.barcoding() != nullptr) {
        received.arrangement = called.barcoding()->arrangement()->str();
    }
    received.has_trimming = called.trimming() != nullptr;
    received.has_poly_tail = called.poly_tail() != nullptr;
    for (std::uint32_t i = 1; i < block.num_blocks(); ++i) {
        Message next = client.simple(ipc_tools::GET_NEXT_CALLED_BLOCK, client_id, received.read_tag, received.strand_id);
        EXPECT_EQ(next.get_type(), ipc_tools::RETURN_NEXT_CALLED_BLOCK);
        if (next.get_type() != ipc_tools::RETURN_NEXT_CALLED_BLOCK) {
            break;
        }
        append_part(received, *next.get_message_data()->content_as_ReadBlockData()->called_data());
    }
    return received;
}

// Pulls until the server has nothing more for the client.
std::vector<Received> pull_all(RawClient& client, const std::string& client_id, bool moves = true) {
    std::vector<Received> reads;
    for (;;) {
        // Value 1 asks for moves and 0 asks for none; expect_matches then expects an empty moves
        // vector.
        Message reply = client.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, client_id, moves ? 1 : 0);
        if (reply.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
            reads.push_back(receive_read(client, client_id, *reply.get_message_data()->content_as_ReadBlockData()));
        } else if (reply.get_type() == ipc_tools::RETURN_COMPLETED_BATCH) {
            const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
            EXPECT_EQ(batch->batch_type(), 1);
            for (const auto* block : *batch->reads()) {
                reads.push_back(receive_read(client, client_id, *block));
            }
        } else {
            // Any reply other than a first block or a batch ends the pull, and it is expected to
            // be NONE_PENDING.
            EXPECT_EQ(reply.get_type(), ipc_tools::NONE_PENDING);
            return reads;
        }
    }
}

void expect_matches(const Received& received, const stand_in::CalledRead& expected, bool moves) {
    SCOPED_TRACE("read " + std::to_string(expected.read_tag) + "/" + std::to_string(expected.sub_tag));
    EXPECT_EQ(received.read_tag, expected.read_tag);
    EXPECT_EQ(received.sub_tag, expected.sub_tag);
    EXPECT_EQ(received.strand_id, expected.strand_id);
    EXPECT_EQ(received.duration, expected.duration);
    EXPECT_EQ(received.split_point, expected.split_point);
    EXPECT_EQ(received.model_version_id, expected.model_version_id);
    EXPECT_EQ(received.sequence, expected.sequence);
    EXPECT_EQ(received.qstring, expected.qstring);
    // Moves are expected only when they were asked for.
    EXPECT_EQ(received.moves, moves ? expected.moves : std::vector<std::uint8_t>{});
    EXPECT_EQ(received.probs, expected.base_mod_probs);
    EXPECT_EQ(received.mask, expected.base_mod_mask);
    std::string sam;
    std::string bed;
    for (const auto& alignment : expected.alignments) {
        sam += (sam.empty() ? "" : "\n") + alignment.sam_record;
        if (alignment.bed_hits > 0) {
            bed += (bed.empty() ? "" : "\n") + alignment.bed_lines;
        }
    }
    EXPECT_EQ(received.sam, sam);
    EXPECT_EQ(received.bed, bed);
    EXPECT_EQ(received.arrangement, expected.barcoding ? expected.barcoding->arrangement : "");
    EXPECT_EQ(received.has_trimming, expected.trimming.has_value());
    EXPECT_EQ(received.has_poly_tail, expected.poly_tail.has_value());
}

// Loads a configuration and registers; returns the connection id.
std::string connect(RawClient& client, const std::string& config = "dna_fast.cfg", const std::string& items = "") {
    EXPECT_EQ(client.simple(ipc_tools::LOAD_CONFIG, "", 0, config).get_type(), ipc_tools::SUCCESS);
    Message reply = client.simple(ipc_tools::CONNECT, "", 1, config + ":>timeout_interval=15000>client_name=t" + items);
    EXPECT_EQ(reply.get_type(), ipc_tools::CONNECTED);
    std::string text = reply_text(reply);
    auto start = text.find(">client_uid=");
    auto end = text.find('>', start + 1);
    return start == std::string::npos ? std::string() : text.substr(start + 12, end - start - 12);
}

class StandInServerTest : public test_support::StandInServerTest {
protected:
    // Every call gives a fresh client with its own context and socket.
    RawClient client() { return RawClient(m_server.endpoint()); }
};

// With loading_polls 2, each load answers LOADING twice, then SUCCESS, and SUCCESS again once
// loaded. The devices appear in the given order as CUDA devices 0 and 1.
TEST_F(StandInServerTest, FullHandshakeWithLoadingIndexAndBed) {
    m_server.control("set loading_polls 2");
    m_server.control("set devices GPU B,GPU A");
    RawClient raw = client();
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO);

    for (auto [kind, text] : {std::pair{ipc_tools::LOAD_CONFIG, "dna_modbases.cfg"},
                              std::pair{ipc_tools::LOAD_INDEX, "/ref/x.mmi:>minimap_opt_string=-k 15"},
                              std::pair{ipc_tools::LOAD_BED, "/ref/x.bed"}}) {
        EXPECT_EQ(raw.simple(kind, "", 0, text).get_type(), ipc_tools::LOADING) << text;
        EXPECT_EQ(raw.simple(kind, "", 0, text).get_type(), ipc_tools::LOADING) << text;
        EXPECT_EQ(raw.simple(kind, "", 0, text).get_type(), ipc_tools::SUCCESS) << text;
        EXPECT_EQ(raw.simple(kind, "", 0, text).get_type(), ipc_tools::SUCCESS) << "loaded already: " << text;
    }

    Message configs = raw.simple(ipc_tools::GET_CONFIGS, "", 0, "dna_modbases.cfg");
    ASSERT_EQ(configs.get_type(), ipc_tools::RETURN_CONFIGS);
    const auto* config_list = configs.get_message_data()->content_as_ConfigData()->configs();
    ASSERT_EQ(config_list->size(), 1u);
    // Model ids follow from the config name "dna_modbases".
    EXPECT_EQ(config_list->Get(0)->model_version_id()->str(), "dna_modbases@stand_in_v1");
    EXPECT_EQ(config_list->Get(0)->modbase_model_version_id()->str(), "dna_modbases@stand_in_v1_5mC_5hmC");
    // A config that was never loaded gives an empty list, not an error.
    EXPECT_EQ(raw.simple(ipc_tools::GET_CONFIGS, "", 0, "other.cfg")
                  .get_message_data()->content_as_ConfigData()->configs()->size(),
              0u);

    Message indices = raw.simple(ipc_tools::GET_INDICES);
    ASSERT_EQ(indices.get_type(), ipc_tools::RETURN_CONFIGS);
    const auto* index_list = indices.get_message_data()->content_as_ConfigData()->indices();
    ASSERT_EQ(index_list->size(), 1u);
    EXPECT_EQ(index_list->Get(0)->index_file()->str(), "/ref/x.mmi");
    // The SAM header follows from the index path and the minimap options given when the index was
    // loaded.
    EXPECT_EQ(index_list->Get(0)->sam_header()->str(), stand_in::sam_header("/ref/x.mmi", "-k 15"));

    Message connected = raw.simple(ipc_tools::CONNECT, "", 2,
                                   "dna_modbases.cfg:>timeout_interval=15000>client_name=c1>align_ref=/ref/x.mmi"
                                   ">bed_file=/ref/x.bed>minimap_opt_string=-k 15");
    ASSERT_EQ(connected.get_type(), ipc_tools::CONNECTED);
    const std::string text = reply_text(connected);
    // The reply text must begin with the client_uid item.
    ASSERT_EQ(text.rfind(">client_uid=", 0), 0u) << text;
    EXPECT_NE(text.find(">server_version=7.4.0+stand-in>minimap_version=2.26-stand-in"), std::string::npos) << text;
    // Skips the 12 characters of ">client_uid=" and stops at the next item's '>'.
    const std::string id = text.substr(12, text.find('>', 1) - 12);

    // The internal_state query answers with JSON in the reply text.
    Message state = raw.exchange(ipc_tools::create_query_request(ipc_tools::QueryCode::internal_state));
    ASSERT_EQ(state.get_type(), ipc_tools::RESPONSE);
    const std::string json = reply_text(state);
    EXPECT_NE(json.find("\"ServerInformation\":{"), std::string::npos) << json;
    EXPECT_NE(json.find("\"CUDA Devices\":{\"0\":{\"name\":\"GPU B\"},\"1\":{\"name\":\"GPU A\"}}"), std::string::npos)
        << json;

    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, id).get_type(), ipc_tools::HEARTBEAT_ECHO);
    EXPECT_EQ(raw.simple(ipc_tools::NO_MORE_DATA, id).get_type(), ipc_tools::SUCCESS);
    EXPECT_EQ(raw.simple(ipc_tools::DISCONNECT, id).get_type(), ipc_tools::DISCONNECTED);
    // After DISCONNECT the id is unknown, both to a heartbeat and to a second disconnect.
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, id).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
    EXPECT_EQ(raw.simple(ipc_tools::DISCONNECT, id).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);

    // The log keeps each request's value, text and reply name. The last entry is the refused
    // second disconnect.
    auto connects = m_server.requests_of("CONNECT");
    ASSERT_EQ(connects.size(), 1u);
    const auto& connect_entry = connects[0];
    EXPECT_EQ(connect_entry.value, 2u);
    EXPECT_NE(connect_entry.text.find(">align_ref=/ref/x.mmi"), std::string::npos);
    EXPECT_EQ(connect_entry.reply, "CONNECTED");
    auto log = m_server.request_log();
    EXPECT_EQ(log.back().kind, "DISCONNECT");
    EXPECT_EQ(log.back().client_id, id);
    EXPECT_EQ(log.back().reply, "CLIENT_NOT_RECOGNISED");
}

// Each unloaded or mismatched item has its own refusal. An index loaded without options does not
// match a request that names "-k 15". An empty item (">>") is BAD_REQUEST. The last case shows
// that a zero timeout and an empty client name are accepted.
TEST_F(StandInServerTest, ConnectIsRefusedForWhatIsNotLoaded) {
    RawClient raw = client();
    const std::string base = ":>timeout_interval=0>client_name=";
    EXPECT_EQ(raw.simple(ipc_tools::CONNECT, "", 0, "never_loaded.cfg" + base).get_type(), ipc_tools::INVALID_CONFIG);
    ASSERT_EQ(raw.simple(ipc_tools::LOAD_CONFIG, "", 0, "a.cfg").get_type(), ipc_tools::SUCCESS);
    ASSERT_EQ(raw.simple(ipc_tools::LOAD_INDEX, "", 0, "/ref/x.mmi").get_type(), ipc_tools::SUCCESS);
    const std::pair<std::string, MessageType> cases[] = {
        {">barcode_kits=NO-SUCH-KIT", ipc_tools::INVALID_BARCODE_KIT},
        {">align_ref=/ref/other.mmi", ipc_tools::INVALID_INDEX},
        {">align_ref=/ref/x.mmi>minimap_opt_string=-k 15", ipc_tools::INVALID_INDEX},
        {">bed_file=/ref/x.bed", ipc_tools::INVALID_BED},
        {">>", ipc_tools::BAD_REQUEST},
        {">barcode_kits=SI-BC12>align_ref=/ref/x.mmi", ipc_tools::CONNECTED},
    };
    for (const auto& [items, expected] : cases) {
        EXPECT_EQ(raw.simple(ipc_tools::CONNECT, "", 0, "a.cfg" + base + items).get_type(), expected) << items;
    }
}

// With called_block_bases 100, results go out in blocks of 100 bases, so this read needs more than
// two called blocks. Its 2500 samples go in as 3 raw blocks: the first as PASS_FIRST_RAW_BLOCK and
// the next two as PASS_NEXT_RAW_BLOCK. The expected result uses the settings that the connect
// items ask for.
TEST_F(StandInServerTest, RawBlockReadComesBackAsComputedOverSeveralCalledBlocks) {
    m_server.control("set called_block_bases 100");
    RawClient raw = client();
    ASSERT_EQ(raw.simple(ipc_tools::LOAD_INDEX, "", 0, "/ref/x.mmi").get_type(), ipc_tools::SUCCESS);
    ASSERT_EQ(raw.simple(ipc_tools::LOAD_BED, "", 0, "/ref/x.bed").get_type(), ipc_tools::SUCCESS);
    const std::string id = connect(raw, "rna_modbases.cfg",
                                   ">barcode_kits=SI-BC12>enable_trim_barcodes=1>align_ref=/ref/x.mmi>bed_file=/ref/x.bed"
                                   ">estimate_poly_a=1");
    const stand_in::RawRead read = make_read(7, 2500);
    for (auto& block : raw_block_messages(read, id, 1000)) {
        EXPECT_EQ(raw.exchange(std::move(block)).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    }
    auto received = pull_all(raw, id);

    stand_in::CallSettings settings;
    settings.model_version_id = "rna_modbases@stand_in_v1";
    settings.modbase_model_version_id = "rna_modbases@stand_in_v1_5mC_5hmC";
    settings.barcode_kit = "SI-BC12";
    settings.trim_barcodes = true;
    settings.estimate_poly_a = true;
    settings.align = true;
    settings.bed = true;
    auto expected = stand_in::call_read(read, settings);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_GT(received[0].num_blocks, 2u);
    EXPECT_FALSE(expected[0].alignments.empty());
    EXPECT_FALSE(expected[0].base_mod_probs.empty());
    expect_matches(received[0], expected[0], true);

    auto blocks = m_server.requests_of("PASS_NEXT_RAW_BLOCK");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].block_index, 2);
    EXPECT_EQ(blocks[1].read_tags, std::vector<std::uint64_t>{7});
    // One GET_NEXT_CALLED_BLOCK for each called block after the first.
    EXPECT_EQ(m_server.requests_of("GET_NEXT_CALLED_BLOCK").size(), received[0].num_blocks - 1);
}

// With split_parts 2, reads of 800 and 1200 samples each come back as sub-read 1 followed by the
// whole read, in the order call_read returns them. Moves are not asked for.
TEST_F(StandInServerTest, BatchComesBackAsCompletedBatchWithSplitReadsBeforeTheirParent) {
    m_server.control("set split_parts 2");
    RawClient raw = client();
    const std::string id = connect(raw);
    std::vector<stand_in::RawRead> reads{make_read(1, 300), make_read(2, 800), make_read(3, 1200)};
    EXPECT_EQ(raw.exchange(batch_message(reads, id)).get_type(), ipc_tools::BATCH_ACCEPTED);
    auto received = pull_all(raw, id, false);

    stand_in::CallSettings settings;
    settings.model_version_id = "dna_fast@stand_in_v1";
    settings.split_parts = 2;
    std::vector<stand_in::CalledRead> expected;
    for (const auto& read : reads) {
        for (auto& called : stand_in::call_read(read, settings)) {
            expected.push_back(std::move(called));
        }
    }
    // The 300-sample read is too short to split; the others come as sub-read 1, then the read.
    ASSERT_EQ(expected.size(), 5u);
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expect_matches(received[i], expected[i], false);
    }
    EXPECT_EQ(received[1].sub_tag, 1u);
    EXPECT_EQ(received[2].sub_tag, 0u);

    auto batches = m_server.requests_of("PASS_READ_BATCH");
    ASSERT_EQ(batches.size(), 1u);
    // The batch is logged once, with all three tags and the connection's id.
    EXPECT_EQ(batches[0].read_tags, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(batches[0].client_id, id);
}

// Two reads sent in one batch come back in one completed batch, and the statistics count both in
// and both out for the single client.
TEST_F(StandInServerTest, StatisticsAndBarcodeKits) {
    RawClient raw = client();
    const std::string id = connect(raw);
    ASSERT_EQ(raw.exchange(batch_message({make_read(1, 300), make_read(2, 300)}, id)).get_type(),
              ipc_tools::BATCH_ACCEPTED);
    ASSERT_EQ(raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, id).get_type(), ipc_tools::RETURN_COMPLETED_BATCH);

    Message stats = raw.simple(ipc_tools::GET_STATISTICS);
    ASSERT_EQ(stats.get_type(), ipc_tools::RETURN_STATISTICS);
    const auto* table = stats.get_message_data()->content_as_ServerStats();
    EXPECT_EQ(table->lifetime_reads_in(), 2u);
    EXPECT_EQ(table->lifetime_reads_out(), 2u);
    ASSERT_EQ(table->client_statistics()->size(), 1u);
    EXPECT_EQ(table->client_statistics()->Get(0)->input_read_count(), 2u);

    Message kits = raw.simple(ipc_tools::GET_BARCODE_KITS);
    ASSERT_EQ(kits.get_type(), ipc_tools::RETURN_CONFIGS);
    const auto* list = kits.get_message_data()->content_as_ConfigData()->barcode_kits();
    // The server lists three kits; the first and second are checked field by field.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->Get(0)->kit_name()->str(), "SI-BC12");
    EXPECT_EQ(list->Get(0)->name_pattern()->str(), "barcode%02i");
    EXPECT_EQ(list->Get(1)->last_index(), 24);
    EXPECT_TRUE(list->Get(1)->barcode_12a());
}

// The silenced heartbeat is the new socket's greeting, so the request after it is never sent. The
// fault fires once, so the fresh socket's greeting and heartbeat are both answered.
TEST_F(StandInServerTest, SilentAndDelayedReplies) {
    m_server.control("fault silent kind=HEARTBEAT_PING");
    m_server.control("fault delay kind=LOAD_CONFIG delay_ms=400");
    RawClient raw = client();
    EXPECT_FALSE(raw.exchange_raw(Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""), std::chrono::milliseconds(300)));
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO) << "one-shot fault";

    // A 400 ms delay outlasts the 100 ms wait, so the socket is replaced without a reply.
    EXPECT_FALSE(raw.exchange_raw(Message(ipc_tools::LOAD_CONFIG, "", 0, "a.cfg"), std::chrono::milliseconds(100)));
    // The server serves the next socket while the late reply is still held back.
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO);

    // The reply arrives, but not before the delay; 190 ms leaves slack for clock granularity.
    m_server.control("fault delay kind=GET_CONFIGS delay_ms=200");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw.simple(ipc_tools::GET_CONFIGS, "", 0, "a.cfg").get_type(), ipc_tools::RETURN_CONFIGS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    // The log records which fault shaped each reply.
    EXPECT_EQ(m_server.requests_of("LOAD_CONFIG").at(0).fault, "delay");
}

TEST_F(StandInServerTest, FaultsCountRequestsOfTheirKind) {
    // after=2 count=2 lets two requests through, silences the next two, then serves again. Without
    // greetings each exchange is one request, so the answers run true, true, false, false, true. A
    // silenced request is logged with reply "(none)".
    m_server.control("fault silent kind=any after=2 count=2");
    // Every request counts, a new socket's greeting too: here there is none.
    RawClient raw(m_server.endpoint(), false);
    const auto wait = std::chrono::milliseconds(200);
    std::vector<bool> answered;
    for (int i = 0; i < 5; ++i) {
        answered.push_back(raw.exchange_raw(Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""), wait).has_value());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false, false, true}));
    auto log = m_server.request_log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2].reply, "(none)");
}

// The first block is refused once and then accepted when sent again, which is why a copy goes
// first. The PASS_NEXT fault lets one block through and refuses the second. The read never
// completes, so nothing is pending.
TEST_F(StandInServerTest, NotReadyOnFirstOrLaterBlocks) {
    RawClient raw = client();
    const std::string id = connect(raw);
    m_server.control("fault not_ready kind=PASS_FIRST_RAW_BLOCK");
    m_server.control("fault not_ready kind=PASS_NEXT_RAW_BLOCK after=1");
    auto blocks = raw_block_messages(make_read(4, 3000), id, 1000);
    EXPECT_EQ(raw.exchange(blocks[0].copy()).get_type(), ipc_tools::NOT_READY);
    EXPECT_EQ(raw.exchange(std::move(blocks[0])).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    EXPECT_EQ(raw.exchange(std::move(blocks[1])).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    EXPECT_EQ(raw.exchange(std::move(blocks[2])).get_type(), ipc_tools::NOT_READY);
    EXPECT_EQ(raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, id).get_type(), ipc_tools::NONE_PENDING);
}

// The reply's value counts the lost reads: 1 where the batch's one read was lost, and 0 on the
// next poll.
TEST_F(StandInServerTest, NonePendingWithLostReads) {
    RawClient raw = client();
    const std::string id = connect(raw);
    ASSERT_EQ(raw.exchange(batch_message({make_read(1, 300)}, id)).get_type(), ipc_tools::BATCH_ACCEPTED);
    m_server.control("fault lose_reads kind=GET_FIRST_CALLED_BLOCK");
    Message lost = raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, id);
    ASSERT_EQ(lost.get_type(), ipc_tools::NONE_PENDING);
    EXPECT_EQ(simple_reply(lost)->value(), 1u);
    Message after = raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, id);
    ASSERT_EQ(after.get_type(), ipc_tools::NONE_PENDING);
    EXPECT_EQ(simple_reply(after)->value(), 0u);
}

// The greeting goes out before the faults are set, so it is not counted. Each fault counts
// heartbeats on its own: short on the first, wrong_identifier after 1, corrupt after 2, and the
// RESPONSE reply after 3. The fifth heartbeat is answered normally.
TEST_F(StandInServerTest, MalformedReplies) {
    RawClient raw = client();
    // The socket greets the server before the heartbeats go wrong.
    ASSERT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO);
    m_server.control("fault short kind=HEARTBEAT_PING");
    m_server.control("fault wrong_identifier kind=HEARTBEAT_PING after=1");
    m_server.control("fault corrupt kind=HEARTBEAT_PING after=2");
    m_server.control("fault reply kind=HEARTBEAT_PING after=3 with=RESPONSE");

    auto short_reply = raw.exchange_raw(Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""));
    ASSERT_TRUE(short_reply);
    EXPECT_EQ(short_reply->size(), 5u);
    // A 5-byte reply decodes as UNSET rather than throwing.
    EXPECT_EQ(Message(std::move(*short_reply)).get_type(), ipc_tools::UNSET);

    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::INVALID_PROTOCOL);

    auto corrupt = raw.exchange_raw(Message(ipc_tools::HEARTBEAT_PING, "0", 0, ""));
    ASSERT_TRUE(corrupt);
    // A corrupt buffer makes the Message constructor throw.
    EXPECT_THROW(Message(std::move(*corrupt)), std::runtime_error);

    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::RESPONSE);
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO);
}

// A reply fault replaces LOAD_CONFIG's answer with the given type. text= sets the reply text, and
// an empty text is allowed.
TEST_F(StandInServerTest, InjectedRefusals) {
    RawClient raw = client();
    const std::pair<std::string, MessageType> cases[] = {
        {"fault reply kind=LOAD_CONFIG with=REQUEST_FAILED text=cannot open model file", ipc_tools::REQUEST_FAILED},
        {"fault reply kind=LOAD_CONFIG with=INVALID_ALIGNER_OPTIONS", ipc_tools::INVALID_ALIGNER_OPTIONS},
        {"fault reply kind=LOAD_CONFIG with=BAD_REQUEST text=", ipc_tools::BAD_REQUEST},
    };
    for (const auto& [command, expected] : cases) {
        m_server.control(command);
        EXPECT_EQ(raw.simple(ipc_tools::LOAD_CONFIG, "", 0, "a.cfg").get_type(), expected) << command;
    }
    m_server.control("fault reply kind=LOAD_CONFIG with=REQUEST_FAILED text=cannot open model file");
    EXPECT_EQ(reply_text(raw.simple(ipc_tools::LOAD_CONFIG, "", 0, "a.cfg")), "cannot open model file");

    const std::string id = connect(raw);
    // Connecting still works once the injected refusals have been used up.
    EXPECT_FALSE(id.empty());
    for (const char* refusal : {"INVALID_CONFIG", "INVALID_BARCODE_KIT", "INVALID_INDEX", "INVALID_BED"}) {
        m_server.control(std::string("fault reply kind=CONNECT with=") + refusal);
        // The reply type's name must be the refusal named in the command.
        EXPECT_EQ(ipc_tools::message_type_as_string(
                      raw.simple(ipc_tools::CONNECT, "", 0, "dna_fast.cfg:>timeout_interval=0>client_name=").get_type()),
                  refusal);
    }
}

// After a restart the old id is unknown to every request, a batch included. The refused batch is
// still logged with its read tags. A new connection gets a different id and finds nothing pending.
TEST_F(StandInServerTest, SimulatedRestartForgetsConnectionsAndHeldReads) {
    RawClient raw = client();
    const std::string first = connect(raw);
    ASSERT_EQ(raw.exchange(batch_message({make_read(1, 300)}, first)).get_type(), ipc_tools::BATCH_ACCEPTED);

    m_server.control("restart");
    EXPECT_EQ(raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, first).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, first).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
    EXPECT_EQ(raw.exchange(batch_message({make_read(2, 300)}, first)).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
    auto refused = m_server.requests_of("PASS_READ_BATCH").back();
    EXPECT_EQ(refused.read_tags, std::vector<std::uint64_t>{2}) << "refused requests are logged whole";
    EXPECT_EQ(refused.reply, "CLIENT_NOT_RECOGNISED");

    const std::string second = connect(raw);
    EXPECT_NE(second, first);
    EXPECT_EQ(raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, second).get_type(), ipc_tools::NONE_PENDING);

    // The same, triggered by a request: the restart happens just before it is served.
    m_server.control("fault restart kind=GET_FIRST_CALLED_BLOCK");
    EXPECT_EQ(raw.simple(ipc_tools::GET_FIRST_CALLED_BLOCK, second).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
    // The status JSON reports no connections after the restart triggered by the request.
    EXPECT_NE(m_server.control("status").find("\"connections\":0"), std::string::npos);
}

// A killed server leaves its endpoint dead until a new process starts on the same path. The new
// process knows neither the old id nor any loaded config, and gives a new id.
TEST_F(StandInServerTest, KilledAndStartedAgainOnTheSameEndpoint) {
    RawClient raw = client();
    const std::string id = connect(raw);
    m_server.kill();
    EXPECT_TRUE(std::filesystem::exists(m_server.folder() + "/server.ipc"))
        << "a killed server leaves its socket file, which the next one takes over";
    EXPECT_FALSE(raw.exchange_raw(Message(ipc_tools::HEARTBEAT_PING, id, 0, ""), std::chrono::milliseconds(200)));
    m_server.start();
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, id).get_type(), ipc_tools::CLIENT_NOT_RECOGNISED);
    EXPECT_EQ(raw.simple(ipc_tools::GET_CONFIGS, "", 0, "dna_fast.cfg")
                  .get_message_data()->content_as_ConfigData()->configs()->size(),
              0u)
        << "a new process has loaded nothing";
    EXPECT_NE(connect(raw), id);
}

// In fast mode the result is fast_result for this read's tag, ids, 5000 samples, start time and
// model id. The read goes in as 3 raw blocks of up to 2000 samples.
TEST_F(StandInServerTest, FastModeReturnsTheFixedResult) {
    m_server.control("set fast 1");
    RawClient raw = client();
    const std::string id = connect(raw);
    stand_in::RawRead read = make_read(9, 5000);
    for (auto& block : raw_block_messages(read, id, 2000)) {
        ASSERT_EQ(raw.exchange(std::move(block)).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    }
    auto received = pull_all(raw, id);
    ASSERT_EQ(received.size(), 1u);
    auto expected = stand_in::fast_result(9, read.read_id, read.strand_id, 5000, read.start_time, "dna_fast@stand_in_v1");
    expect_matches(received[0], expected, true);
}

// The stand-in knows a client by the id its requests carry, as ZeroMQ leaves
// it no other way: a socket reconnected after a network drop or a restart of
// its server speaks under a new routing id. So a connection's request from
// another socket, and a socket that opens with anything but the heartbeat
// "0", are served as any other, and noted in the log: a move once, until the
// connection moves again. The check every test makes of its stand-in as the
// stand-in ends reports any note.
TEST(StandInServerControl, ARequestIsServedByItsClientIdAndItsSocketIsNoted) {
    // Held by unique_ptr so that reset() ends the server inside EXPECT_NONFATAL_FAILURE, where its
    // end-of-life check reports the notes.
    auto server = std::make_unique<StandInServer>();
    server->start();
    RawClient owner(server->endpoint());
    const std::string id = connect(owner);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(owner.exchange(batch_message({make_read(1, 300)}, id)).get_type(), ipc_tools::BATCH_ACCEPTED);

    // A second socket pulls the owner's read under the owner's id and gets it. Its greeting is
    // noted nowhere; its first GET_FIRST_CALLED_BLOCK is noted as a move. The owner's next
    // heartbeat is a move back.
    RawClient other(server->endpoint());
    const auto taken_over = pull_all(other, id);
    ASSERT_EQ(taken_over.size(), 1u) << "the read is served to the connection's id on another socket";
    EXPECT_EQ(taken_over[0].read_tag, 1u);
    EXPECT_EQ(owner.simple(ipc_tools::HEARTBEAT_PING, id).get_type(), ipc_tools::HEARTBEAT_ECHO);

    struct Rude {
        std::string client_id;
        MessageType kind;
        MessageType reply;
    };
    // Each case opens an ungreeted socket. Requests under "" and "0" are noted as missing the
    // greeting, a heartbeat under the live id is noted as a move, and a request under an id never
    // issued gets no note.
    for (const auto& rude : {Rude{"", ipc_tools::LOAD_CONFIG, ipc_tools::SUCCESS},
                             Rude{"0", ipc_tools::GET_CONFIGS, ipc_tools::RETURN_CONFIGS},
                             Rude{id, ipc_tools::HEARTBEAT_PING, ipc_tools::HEARTBEAT_ECHO},
                             Rude{"an-id-never-made", ipc_tools::GET_FIRST_CALLED_BLOCK,
                                  ipc_tools::CLIENT_NOT_RECOGNISED}}) {
        RawClient ungreeted(server->endpoint(), false);
        EXPECT_EQ(ungreeted.simple(rude.kind, rude.client_id, 0, "dna_fast.cfg").get_type(), rude.reply)
            << ipc_tools::message_type_as_string(rude.kind);
    }
    EXPECT_EQ(owner.simple(ipc_tools::DISCONNECT, id).get_type(), ipc_tools::DISCONNECTED);

    std::vector<std::pair<std::string, std::string>> notes;
    for (const auto& entry : server->request_log()) {
        // No request was refused as malformed: noted requests are served as any other.
        EXPECT_NE(entry.reply, "BAD_REQUEST") << entry.kind << " #" << entry.seq;
        if (!entry.socket_note.empty()) {
            notes.emplace_back(entry.kind, entry.socket_note);
        }
    }
    // A request under an id never made is no request of a live connection.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"GET_FIRST_CALLED_BLOCK", stand_in::SOCKET_NOTE_MOVED}, {"HEARTBEAT_PING", stand_in::SOCKET_NOTE_MOVED},
        {"LOAD_CONFIG", stand_in::SOCKET_NOTE_NO_GREETING},     {"GET_CONFIGS", stand_in::SOCKET_NOTE_NO_GREETING},
        {"HEARTBEAT_PING", stand_in::SOCKET_NOTE_MOVED},        {"DISCONNECT", stand_in::SOCKET_NOTE_MOVED},
    };
    EXPECT_EQ(notes, expected);

    // Destroying the server runs its check, which fails the test with this message; the check here
    // captures that failure.
    EXPECT_NONFATAL_FAILURE(server.reset(), "the stand-in noted a request off its connection's socket");

    // A test that drops the transport or restarts the stand-in says so.
    StandInServer::Options options;
    // socket_notes_expected turns off the failure, but the note is still written to the log file.
    options.socket_notes_expected = true;
    StandInServer allowed(options);
    allowed.start();
    RawClient ungreeted(allowed.endpoint(), false);
    EXPECT_EQ(ungreeted.simple(ipc_tools::GET_CONFIGS, "", 0, "dna_fast.cfg").get_type(), ipc_tools::RETURN_CONFIGS);
    EXPECT_FALSE(test_support::first_socket_note(allowed.log_path()).empty());
}

TEST(StandInServerControl, RefusesBadCommandsAndStopsCleanly) {
    StandInServer server;
    server.start();
    for (const char* bad : {"frobnicate", "set nothing 1", "set loading_polls x", "fault explode",
                            "fault silent kind=NOT_A_KIND", "fault reply with=RETURN_CONFIGS", "fault delay after=x"}) {
        // Each bad command, setting, value or fault kind makes control() throw.
        EXPECT_THROW(server.control(bad), std::runtime_error) << bad;
    }
    EXPECT_NE(server.control("status").find("\"ok\":true"), std::string::npos);
    const std::string control_socket = server.folder() + "/control.sock";
    EXPECT_EQ(::access(control_socket.c_str(), F_OK), 0);
    server.stop();
    // The control socket file exists while the server runs, and stop() must remove it.
    EXPECT_NE(::access(control_socket.c_str(), F_OK), 0) << "SIGTERM ends the server through its own clean-up";
}

TEST(StandInServerControl, RemovesItsSocketFilesOnEitherStopSignal) {
    // Both stop signals must remove both socket files and their lock files.
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(stop_signal));
        StandInServer server;
        server.start();
        // The lock files beside them too: no clutter is left behind.
        const std::string files[] = {server.folder() + "/server.ipc", server.folder() + "/control.sock",
                                     server.folder() + "/server.ipc.lock", server.folder() + "/control.sock.lock"};
        for (const auto& file : files) {
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
        }
        server.stop(stop_signal);
        for (const auto& file : files) {
            EXPECT_FALSE(std::filesystem::exists(file)) << file;
        }
    }
}

// The server must remove only a socket file it bound. Here the file is replaced by another socket,
// so the path must survive stop(); the test then closes and removes it.
TEST(StandInServerControl, LeavesASocketFileItDidNotBind) {
    StandInServer server;
    server.start();
    // Something else took the path while the server ran: removed its file and
    // bound a socket of its own there.
    const std::string path = server.folder() + "/server.ipc";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    server.stop();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the stand-in removed a socket file it did not bind";
    ::close(other);
    ::unlink(path.c_str());
}

struct Finished {
    // Stays -1 when the process could not start or did not exit normally.
    int exit_code = -1;
    std::string output;
};

// Starts the stand-in with `arguments`, its standard output and error
// together in `output`; -1 when it cannot. With a gate, the child execs only
// once the gate's write end is closed.
pid_t spawn_stand_in(const std::vector<std::string>& arguments, int& output, const int* gate = nullptr) {
    // The argv pointers point into `command`, which lives until the child calls execv. The child's
    // standard output and error both go to the pipe's write end. With a gate, the child closes its
    // own copy of the write end and blocks reading until every copy is closed, which gives
    // end-of-file; it retries on EINTR. If exec fails, the child exits with 127.
    std::vector<std::string> command{test_support::stand_in_server_binary()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        if (gate) {
            ::close(gate[1]);
            char c = 0;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so end-of-file arrives once the child and anything it
    // started have closed theirs.
    output = fds[0];
    return pid;
}

// Runs the stand-in with `arguments` until it ends (killed after 10 s: one
// that serves when it should have refused), with its standard output and
// error together.
Finished run_stand_in(const std::vector<std::string>& arguments) {
    int output = -1;
    const pid_t pid = spawn_stand_in(arguments, output);
    if (pid < 0) {
        return {};
    }
    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd item{output, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[512];
        const ssize_t got = ::read(output, chunk, sizeof(chunk));
        // A read of 0 means the child closed its output, normally by exiting.
        if (got <= 0) {
            break;
        }
        finished.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

// Each start must fail within 5 s with exit code 1 and a message prefixed "stand_in_server: ", and
// must never print READY. A lock path is the socket path plus ".lock", so piped.ipc looks for
// piped.ipc.lock, where a FIFO sits. Afterwards no file may be left at any path tried, what sat
// there is left as it was, and the live server still serves on both paths.
TEST(StandInServerControl, RefusesAPathThatIsTaken) {
    StandInServer live;
    live.start();
    const std::string folder = live.folder();
    const std::string plain_file = folder + "/notes.txt";
    std::ofstream(plain_file) << "kept\n";
    // What sits where a lock file goes is no lock file. A FIFO there once
    // held the start in open() for good, deaf to SIGTERM.
    const std::string fifo_lock = folder + "/piped.ipc.lock";
    ASSERT_EQ(::mkfifo(fifo_lock.c_str(), 0600), 0) << std::strerror(errno);
    const std::string folder_lock = folder + "/foldered.ipc.lock";
    ASSERT_TRUE(std::filesystem::create_directory(folder_lock));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {"the ipc path of a live server", {"--endpoint", live.endpoint()},
         "another server is listening on " + folder + "/server.ipc; stop it or choose another path"},
        {"the control path of a live server",
         {"--endpoint", "ipc://" + folder + "/second.ipc", "--control", folder + "/control.sock"},
         "another server is listening on " + folder + "/control.sock"},
        {"a file that is no socket", {"--endpoint", "ipc://" + plain_file},
         plain_file + " exists and is not a socket"},
        {"a FIFO at the lock path", {"--endpoint", "ipc://" + folder + "/piped.ipc"},
         fifo_lock + " exists and is not a regular file; it is left as it is"},
        {"a FIFO at the control path's lock path",
         {"--endpoint", "ipc://" + folder + "/second.ipc", "--control", folder + "/piped.ipc"},
         fifo_lock + " exists and is not a regular file"},
        {"a folder at the lock path", {"--endpoint", "ipc://" + folder + "/foldered.ipc"},
         "lock file " + folder_lock + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const Finished second = run_stand_in(c.arguments);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000) << "refused at once";
        EXPECT_EQ(second.exit_code, 1) << second.output;
        EXPECT_NE(second.output.find("stand_in_server: " + c.message), std::string::npos) << second.output;
        EXPECT_EQ(second.output.find("READY"), std::string::npos) << second.output;
    }
    // The endpoints that were tried, and the lock paths a refused start could have made.
    for (const char* left : {"/second.ipc", "/second.ipc.lock", "/notes.txt.lock", "/piped.ipc", "/foldered.ipc"}) {
        EXPECT_FALSE(std::filesystem::exists(folder + left)) << "a refused start leaves no file: " << left;
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo_lock)) << "what was at a lock path is left as it was";
    EXPECT_TRUE(std::filesystem::is_directory(folder_lock));
    std::ifstream plain(plain_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "kept\n");
    // The first server still has both paths and serves on them.
    RawClient raw(live.endpoint());
    EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO);
    EXPECT_NE(live.control("status").find("\"ok\":true"), std::string::npos);
    std::filesystem::remove(plain_file);
    std::filesystem::remove(fifo_lock);
    std::filesystem::remove(folder_lock);
}

// A folder of a test's own, removed however the test ends, a failed round
// included.
struct RemovedAtEnd {
    // The destructor removes the folder even when an ASSERT leaves the test early.
    std::string path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
};

// A stand-in started behind a gate: it execs once the gate's write end is
// closed, so that several start as nearly at once as processes can.
struct GatedStart {
    pid_t pid = -1;
    int output = -1;  // standard output and error together
    std::string said;
    // Set once the output so far contains READY; ended is set at end-of-file or on a read error.
    bool ready = false;
    bool ended = false;
};

GatedStart start_behind_gate(const std::vector<std::string>& arguments, const int (&gate)[2]) {
    GatedStart started;
    started.pid = spawn_stand_in(arguments, started.output, gate);
    return started;
}

// A socket file nobody listens on, as a killed server leaves it: every start
// finds the path taken and must decide whether it is stale.
void leave_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    ::close(fd);
}

// In each of 12 rounds, 6 servers start behind one gate on a path holding a stale socket file.
// Exactly one may say READY. The others must exit 1 with the refusal, the winner must answer a
// heartbeat and exit 0 on SIGTERM, and it must remove both the socket and its lock file, which
// also lets the next round bind. Rounds stop after the first failure.
TEST(StandInServerControl, OfManyStartedAtOnceOnOnePathOneServesAndKeepsIt) {
    char folder_name[] = "/tmp/quorvel-race-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_name), nullptr);
    const RemovedAtEnd folder{folder_name};
    const std::string path = folder.path + "/raced.ipc";
    const std::string refusal =
        "stand_in_server: another server is listening on " + path + "; stop it or choose another path";
    constexpr int ROUNDS = 12;
    constexpr int STARTS = 6;
    for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        leave_stale_socket(path);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<GatedStart> starts;
        for (int i = 0; i < STARTS; ++i) {
            starts.push_back(start_behind_gate({"--endpoint", "ipc://" + path}, gate));
        }
        ::close(gate[0]);
        ::close(gate[1]);
        // Each start either says READY and serves, or ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::vector<pollfd> items;
            std::vector<GatedStart*> open;
            for (auto& start : starts) {
                if (!start.ready && !start.ended) {
                    items.push_back({start.output, POLLIN, 0});
                    open.push_back(&start);
                }
            }
            if (items.empty() || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            ::poll(items.data(), items.size(), 100);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].revents == 0) {
                    continue;
                }
                char chunk[512];
                const ssize_t got = ::read(open[i]->output, chunk, sizeof(chunk));
                if (got <= 0) {
                    open[i]->ended = true;
                } else {
                    open[i]->said.append(chunk, static_cast<std::size_t>(got));
                    // Output is accumulated before searching, so a READY split across two reads is
                    // still found.
                    open[i]->ready = open[i]->said.find("READY") != std::string::npos;
                }
            }
        }
        GatedStart* winner = nullptr;
        int winners = 0;
        for (auto& start : starts) {
            if (start.ready) {
                ++winners;
                winner = &start;
                continue;
            }
            // Starts that never said READY are reaped and must have ended with exit code 1.
            int status = 0;
            ::waitpid(start.pid, &status, 0);
            EXPECT_TRUE(start.ended && WIFEXITED(status) && WEXITSTATUS(status) == 1) << start.said;
            EXPECT_NE(start.said.find(refusal), std::string::npos) << start.said;
        }
        EXPECT_EQ(winners, 1);
        // The others have ended: none took the path from the one that serves.
        if (winner != nullptr) {
            RawClient raw("ipc://" + path);
            EXPECT_EQ(raw.simple(ipc_tools::HEARTBEAT_PING, "0").get_type(), ipc_tools::HEARTBEAT_ECHO);
        }
        for (auto& start : starts) {
            if (start.ready) {
                ::kill(start.pid, SIGTERM);
                int status = 0;
                ::waitpid(start.pid, &status, 0);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << start.said;
            }
            ::close(start.output);
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << "the server that served left its socket file";
        EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "the server that served left its lock file";
    }
}

// The claim itself, from threads that start together: far closer together
// than processes can, so that every interleaving of two claims comes up.
TEST(SocketPathClaim, OfClaimsMadeAtOnceOneHoldsThePathAndKeepsIt) {
    // In 200 rounds, 4 threads claim one path, with a stale socket file there in odd rounds.
    // Exactly one claim may succeed, and the others must fail with the refusal. A peer connected
    // to the path must be accepted on the holder's descriptor, which shows the file is the
    // holder's socket. Destroying the claims must remove the socket file and the lock file.
    char folder_name[] = "/tmp/quorvel-claim-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_name), nullptr);
    const RemovedAtEnd folder{folder_name};
    const std::string path = folder.path + "/claimed.sock";
    constexpr int ROUNDS = 200;
    constexpr int CLAIMS = 4;
    for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round the path starts out with a stale socket file.
        if (round % 2 == 1) {
            leave_stale_socket(path);
        }
        std::atomic<int> waiting{CLAIMS};
        std::vector<std::unique_ptr<stand_in::SocketPathClaim>> held(CLAIMS);
        std::vector<std::string> refused(CLAIMS);
        std::vector<std::thread> threads;
        for (int i = 0; i < CLAIMS; ++i) {
            threads.emplace_back([&, i] {
                // Each thread counts itself in, then spins until all have, so the claims start as
                // close together as possible.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                try {
                    held[i] = std::make_unique<stand_in::SocketPathClaim>(path);
                } catch (const std::exception& error) {
                    refused[i] = error.what();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        int holders = 0;
        stand_in::SocketPathClaim* holder = nullptr;
        for (int i = 0; i < CLAIMS; ++i) {
            if (held[i]) {
                ++holders;
                holder = held[i].get();
            } else {
                EXPECT_EQ(refused[i], "another server is listening on " + path + "; stop it or choose another path");
            }
        }
        ASSERT_EQ(holders, 1);
        // A peer connecting to the path reaches the holder's socket.
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
        const int accepted = ::accept(holder->descriptor(), nullptr, nullptr);
        EXPECT_GE(accepted, 0) << "the path leads to another socket than the holder's";
        ::close(accepted);
        ::close(peer);
        held.clear();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    }
}

TEST(StandInServerControl, ServesLoopbackTcpAndRefusesOtherAddresses) {
    StandInServer::Options loopback;
    // A loopback address with a wildcard port starts; binding to every interface is refused at
    // start.
    loopback.arguments = {"--endpoint", "tcp://127.0.0.1:*"};
    StandInServer local(loopback);
    EXPECT_NO_THROW(local.start());
    local.stop();

    StandInServer::Options exposed;
    exposed.arguments = {"--endpoint", "tcp://0.0.0.0:*"};
    StandInServer refused(exposed);
    EXPECT_THROW(refused.start(), std::runtime_error);
}

TEST(StandInServerControl, ScenarioFileAppliesAtStartAndABadOneStopsIt) {
    StandInServer::Options options;
    // Scenario lines apply in order at start, and a line starting with "#" is skipped. With
    // loading_polls 1 the first load answers LOADING, and CONNECT is refused by the injected
    // reply.
    options.scenario = {"# loads take two polls", "set loading_polls 1", "fault reply kind=CONNECT with=INVALID_CONFIG"};
    StandInServer server(options);
    server.start();
    RawClient raw(server.endpoint());
    EXPECT_EQ(raw.simple(ipc_tools::LOAD_CONFIG, "", 0, "a.cfg").get_type(), ipc_tools::LOADING);
    EXPECT_EQ(raw.simple(ipc_tools::CONNECT, "", 0, "a.cfg").get_type(), ipc_tools::INVALID_CONFIG);

    StandInServer::Options broken;
    // A scenario line with a bad value stops the start with an exception, and no server is left
    // running.
    broken.scenario = {"set loading_polls many"};
    StandInServer refused(broken);
    EXPECT_THROW(refused.start(), std::runtime_error);
    EXPECT_FALSE(refused.running());
}

// kill with signal 0 fails with ESRCH once the process is gone. Otherwise the state field of
// /proc/<pid>/stat is read, and a zombie (Z) or dead (X) process counts as ended.
bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    // An orphan that has exited may wait a moment for its new parent to reap it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return state == "Z" || state == "X";
}

TEST(StandInServerControl, EndsWhenTheProcessThatStartedItDies) {
    // The build folder that holds tools/stand_in_server.
    const char* binary_dir = std::getenv("QUORVEL_BINARY_DIR");
    ASSERT_NE(binary_dir, nullptr);
    char folder[] = "/tmp/quorvel-orphan-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // A shell starts the server in the background, prints its pid and then
    // becomes a sleep, which the test kills as a crashing test process dies.
    const std::string command = std::string("'") + binary_dir + "/tools/stand_in_server' --endpoint ipc://" +
                                folder + "/server.ipc >/dev/null & echo $!; exec sleep 60";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    // Reads one character at a time up to the first newline: the server's pid from $!.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(fds[0]);
    const pid_t server = static_cast<pid_t>(std::stol(line));
    // The server notes its parent before it binds: killing the shell before
    // the socket exists could let it start as an orphan already, which it
    // cannot tell from a parent that lives (a slow, instrumented start).
    const std::string socket_path = std::string(folder) + "/server.ipc";
    // Waits up to 20 s for the socket file, stopping early if the server has already ended.
    const auto bound_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket_path) && !process_ended(server) &&
           std::chrono::steady_clock::now() < bound_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(socket_path)) << "the stand-in did not bind";
    EXPECT_FALSE(process_ended(server));

    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    // After the parent is killed and reaped, the server has 5 s to end; a server still running is
    // killed so that it does not outlive the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_ended(server) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool ended = process_ended(server);
    if (!ended) {
        ::kill(server, SIGKILL);
    }
    EXPECT_TRUE(ended) << "the orphaned stand-in kept running";
    std::filesystem::remove_all(folder);
}

}  // namespace
