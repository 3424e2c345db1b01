#include "quorvel/read_processing_protocol.h"

#include "common/contract/contract.h"
#include "common/logging/loggers.h"
#include "common/read_alignment/read_alignment_helper.h"
#include "ipc_tools/message.h"
#include "quorvel/read_buffer.h"
#include "quorvel/reply_budget.h"
#include "quorvel/request_broker_adapter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// An idle turn sleeps this long, so an idle connection costs at most 100
// turns a second.
constexpr auto IDLE_TURN_SLEEP = std::chrono::milliseconds(10);

const char* const MALFORMED_BATCH = "Failed to pull from server, incorrectly formed read batch.";

uint32_t first_read_tag(const ipc_tools::Message& message, bool batch) {
    const auto* data = message.get_message_data();
    if (batch) {
        const auto* reads = data->content_as_ReadBatchData()
                                    ? data->content_as_ReadBatchData()->reads()
                                    : nullptr;
        return reads && reads->size() > 0 && reads->Get(0) ? reads->Get(0)->read_tag() : 0;
    }
    const auto* block = data->content_as_ReadBlockData();
    return block ? block->read_tag() : 0;
}

}  // namespace

ReadProcessingProtocol::ReadProcessingProtocol() { auto trace = create_trace("ReadProcessingProtocol"); }

ReadProcessingProtocol::~ReadProcessingProtocol() { auto trace = create_trace("~ReadProcessingProtocol"); }

void ReadProcessingProtocol::stop() {
    auto trace = create_trace("stop");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
}

bool ReadProcessingProtocol::stop_requested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

bool ReadProcessingProtocol::keep_alive() const { return !stop_requested(); }

void ReadProcessingProtocol::set_connection_id(std::string id) {
    get_trace_context()->write_message("set_connection_id", id);
    m_connection_id = std::move(id);
    m_sent_no_more_data.store(false, std::memory_order_release);
}

void ReadProcessingProtocol::set_enable_moves(bool enable) {
    get_trace_context()->write_message("set_enable_moves", enable ? "1" : "0");
    m_enable_moves = enable;
}

void ReadProcessingProtocol::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    m_no_more_data.store(true, std::memory_order_release);
    m_sent_no_more_data.store(false, std::memory_order_release);
}

ErrorState ReadProcessingProtocol::process_reads(ReadBuffer* read_buffer,
                                                 RequestBrokerAdapter* request_broker) {
    QUORVEL_CONTRACT_MSG(!m_connection_id.empty(), "process_reads requires valid connection id");
    QUORVEL_CONTRACT_MSG(request_broker != nullptr, "process_reads requires valid request_broker");
    QUORVEL_CONTRACT_MSG(read_buffer != nullptr, "process_reads requires valid read_buffer");
    auto trace = create_trace("process_reads");
    m_error_state = ErrorState{};
    m_read_buffer = read_buffer;
    m_reply_limit_wanted = 0;
    m_limit_wait_since.reset();
    RequestBrokerAdapter& adapter = *request_broker;

    for (;;) {
        if (stop_requested()) {
            break;
        }
        if (!adapter.ping_server_if_quiet(m_connection_id)) {
            m_error_state = adapter.error_state();
            break;
        }
        ErrorState buffer_error = m_read_buffer->get_error_state();
        if (buffer_error.code != ConnectionError::no_error) {
            m_error_state = std::move(buffer_error);
            break;
        }
        bool did_work = false;
        bool push_refused = false;
        const uint64_t input_generation = m_read_buffer->input_generation();
        if (m_read_buffer->num_queued_reads() > 0) {
            QUORVEL_CONTRACT_MSG(!m_sent_no_more_data.load(),
                                 "Data added to ReadProceessingProtocol::m_read_buffer after "
                                 "NO_MORE_DATA message was sent.");
            if (front_entry_fits(adapter)) {
                const Result result = push_into_server(adapter);
                if (result == Result::error) {
                    break;
                }
                did_work = result == Result::work_done;
                push_refused = result == Result::nothing_done;
            } else if (m_reply_limit_wanted != 0) {
                break;
            }
        }
        if (m_read_buffer->num_submitted_reads() > 0) {
            const Result result = pull_from_server(adapter);
            if (result == Result::error) {
                break;
            }
            did_work = did_work || result == Result::work_done;
        }
        if (m_no_more_data.load(std::memory_order_acquire) && m_read_buffer->num_queued_reads() == 0 &&
            !m_sent_no_more_data.load(std::memory_order_acquire)) {
            if (!send_no_more_data(adapter)) {
                break;
            }
        }
        if (!did_work) {
            if (push_refused) {
                // NOT_READY is the server's back-pressure: the refused entry
                // waits the whole pause, however many reads callers queue
                // behind it meanwhile.
                std::this_thread::sleep_for(IDLE_TURN_SLEEP);
            } else {
                // A read queued meanwhile ends the sleep: a turn idle for want
                // of reads must not hold back a caller that is merely slower
                // than the server.
                m_read_buffer->wait_for_input(input_generation, IDLE_TURN_SLEEP);
            }
        }
    }
    trace.message(to_string(m_error_state));
    return m_error_state;
}

ReadProcessingProtocol::Result ReadProcessingProtocol::push_into_server(RequestBrokerAdapter& adapter) {
    QUORVEL_CONTRACT(m_read_buffer->num_queued_reads() > 0);
    auto& messages = m_read_buffer->next_read_messages();
    const bool batch = messages.size() == 1 && messages.front().get_type() == ipc_tools::PASS_READ_BATCH;
    const uint32_t tag = first_read_tag(messages.front(), batch);
    const auto expected = batch ? ipc_tools::BATCH_ACCEPTED : ipc_tools::RAW_BLOCK_ACCEPTED;
    write_hftrace("push_into_server", [&] {
        return (batch ? "first read_tag for batch: " : "read_tag: ") + std::to_string(tag);
    });

    for (size_t i = 0; i < messages.size(); ++i) {
        ipc_tools::Message reply;
        bool sent = false;
        if (i == 0) {
            // The first message goes as a second reference to its bytes, so
            // the entry stays whole when the server is not ready for it.
            ipc_tools::Message first;
            try {
                first = messages[0].share();
            } catch (const std::exception& e) {
                m_error_state = {ConnectionError::failed, e.what()};
                return Result::error;
            }
            sent = adapter.send_request(first, reply);
        } else {
            sent = adapter.send_request(messages[i], reply);
        }
        if (!sent) {
            m_error_state = adapter.error_state();
            return Result::error;
        }
        const auto reply_type = reply.get_type();
        if (reply_type == ipc_tools::NOT_READY) {
            if (i == 0) {
                return Result::nothing_done;
            }
            write_hftrace("push_into_server", [&] { return "Server rejected block: " + std::to_string(i); });
            m_error_state = {ConnectionError::bad_reply,
                             "Server accepted first block of read, but then rejected subsequent "
                             "block for read: " +
                                     std::to_string(tag)};
            return Result::error;
        }
        if (reply_type != expected) {
            m_error_state = {ConnectionError::invalid_response,
                             "Failed to push to server, invalid reply: " +
                                     ipc_tools::message_type_as_string(reply_type) +
                                     (batch ? " from basecall server when passing read batch with "
                                              "first read: "
                                            : " from basecall server when passing raw read data for "
                                              "read: ") +
                                     std::to_string(tag) + ". Connection id: " + m_connection_id};
            return Result::error;
        }
    }
    m_read_buffer->reads_submitted();
    return Result::work_done;
}

bool ReadProcessingProtocol::front_entry_fits(RequestBrokerAdapter& adapter) {
    const uint64_t limit = adapter.connection_reply_limit();
    const uint64_t needed = m_read_buffer->largest_reply_with_front_entry();
    if (needed <= limit) {
        m_limit_wait_since.reset();
        return true;
    }
    // The reads in flight are left to come back first: the server drops
    // whatever it still holds when the connection ends, and would have to
    // call it again. A server that holds reads until more arrive would keep
    // them for ever, so the wait ends once none has come back for as long as
    // one reply is awaited: the silence after which this client gives a
    // server up anyway. The wait starts again whenever a read comes back, so
    // a server still working through its reads is left to finish them.
    const auto now = std::chrono::steady_clock::now();
    const uint64_t in_flight = m_read_buffer->num_submitted_reads();
    if (!m_limit_wait_since || in_flight < m_limit_wait_in_flight) {
        if (!m_limit_wait_since) {
            write_hftrace("front_entry_fits", [&] {
                return "waiting for the reads in flight: the next entry needs replies of up to " +
                       std::to_string(needed) + " bytes, the connection takes " + std::to_string(limit);
            });
        }
        m_limit_wait_since = now;
        m_limit_wait_in_flight = in_flight;
    }
    if (in_flight == 0 || now - *m_limit_wait_since >= adapter.longest_reply_wait()) {
        m_reply_limit_wanted = raised_reply_limit(limit, needed);
        get_trace_context()->write_message("front_entry_fits",
                                           "connecting again for replies of up to " +
                                                   std::to_string(m_reply_limit_wanted) + " bytes, " +
                                                   std::to_string(in_flight) + " reads in flight");
    }
    return false;
}

ReadProcessingProtocol::Result ReadProcessingProtocol::pull_from_server(RequestBrokerAdapter& adapter) {
    ipc_tools::Message request(ipc_tools::GET_FIRST_CALLED_BLOCK, m_connection_id,
                               m_enable_moves ? 1 : 0, "");
    ipc_tools::Message reply;
    if (!adapter.send_request(request, reply)) {
        m_error_state = adapter.error_state();
        return Result::error;
    }
    const auto reply_type = reply.get_type();
    const auto* data = reply.get_message_data();
    if (reply_type == ipc_tools::NONE_PENDING) {
        const auto* simple = data->content_as_SimpleReplyData();
        if (simple && simple->value() == 1) {
            QUORVEL_LOG_WARNING << "One or more reads has been lost on the server.";
            m_read_buffer->clear_submitted_reads();
        }
        return Result::nothing_done;
    }

    const auto invalid_reply = [&] {
        m_error_state = {ConnectionError::invalid_response,
                         "Failed to pull from server, invalid reply: " +
                                 ipc_tools::message_type_as_string(reply_type)};
        get_hftrace_context()->write_message("pull_from_server", m_error_state.message);
        return Result::error;
    };
    if (reply_type == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
        const auto* block = data->content_as_ReadBlockData();
        if (!block) {
            return invalid_reply();
        }
        common::ReadHolder* read = process_read_message(adapter, *block);
        if (!read) {
            return Result::error;
        }
        try {
            if (block->sub_tag() != 0) {
                m_read_buffer->sub_read_retrieved(block->read_tag(), block->sub_tag());
            } else {
                m_read_buffer->read_retrieved(block->read_tag());
            }
        } catch (const std::exception& e) {
            m_error_state = {ConnectionError::failed, e.what()};
            return Result::error;
        }
        return Result::work_done;
    }
    if (reply_type == ipc_tools::RETURN_COMPLETED_BATCH) {
        return pull_completed_batch(adapter, data->content_as_ReadBatchData());
    }
    return invalid_reply();
}

ReadProcessingProtocol::Result ReadProcessingProtocol::pull_completed_batch(
        RequestBrokerAdapter& adapter,
        const selvo_ipc::ReadBatchData* batch) {
    const auto malformed = [this] {
        m_error_state = {ConnectionError::invalid_response, MALFORMED_BATCH};
        get_hftrace_context()->write_message("pull_from_server", m_error_state.message);
        return Result::error;
    };
    if (!batch || batch->batch_type() != 1 || !batch->reads()) {
        return malformed();
    }
    // A read named twice would be retrieved twice: the second time it is gone.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const auto* entry : *batch->reads()) {
        if (!entry) {
            return malformed();
        }
        if (!seen.emplace(entry->read_tag(), entry->sub_tag()).second) {
            m_error_state = {ConnectionError::bad_reply,
                             "Returned batch names read " + std::to_string(entry->read_tag()) +
                                     " more than once"};
            return Result::error;
        }
    }
    // Nothing of the batch is applied until every entry decoded, so a read
    // sent again later carries only what the caller gave it.
    std::vector<DecodedRead> decoded_reads;
    decoded_reads.reserve(batch->reads()->size());
    BatchLoad batch_load;
    for (const auto* entry : *batch->reads()) {
        auto decoded = decode_read(adapter, *entry, &batch_load);
        if (!decoded) {
            if (m_error_state.code == ConnectionError::timed_out ||
                m_error_state.code == ConnectionError::no_error) {
                // A lost server is reconnected to, and a stop is no error.
                return Result::error;
            }
            // Any entry the decoder refuses (past the budget, say) makes the
            // whole batch malformed; the decoder's own reason goes to the
            // trace.
            get_hftrace_context()->write_message("pull_from_server", to_string(m_error_state));
            return malformed();
        }
        decoded_reads.push_back(std::move(*decoded));
    }
    try {
        std::vector<common::ReadHolder*> reads;
        reads.reserve(decoded_reads.size());
        for (auto& decoded : decoded_reads) {
            reads.push_back(commit_read(std::move(decoded)));
        }
        m_read_buffer->reads_retrieved(reads);
    } catch (const std::exception& e) {
        m_error_state = {ConnectionError::failed, e.what()};
        return Result::error;
    }
    return Result::work_done;
}

bool ReadProcessingProtocol::send_no_more_data(RequestBrokerAdapter& adapter) {
    auto trace = create_trace("send_no_more_data");
    ipc_tools::Message request(ipc_tools::NO_MORE_DATA, m_connection_id, 0, "");
    ipc_tools::Message reply;
    if (!adapter.send_request(request, reply)) {
        m_error_state = adapter.error_state();
        return false;
    }
    m_sent_no_more_data.store(true, std::memory_order_release);
    return true;
}

common::ReadHolder* ReadProcessingProtocol::process_read_message(RequestBrokerAdapter& adapter,
                                                                 const selvo_ipc::ReadBlockData& block) {
    auto decoded = decode_read(adapter, block);
    if (!decoded) {
        return nullptr;
    }
    try {
        return commit_read(std::move(*decoded));
    } catch (const std::exception& e) {
        m_error_state = {ConnectionError::failed, e.what()};
        return nullptr;
    }
}

std::optional<DecodedRead> ReadProcessingProtocol::decode_read(
        RequestBrokerAdapter& adapter,
        const selvo_ipc::ReadBlockData& block,
        BatchLoad* batch) {
    const uint64_t read_tag = block.read_tag();
    const uint64_t sub_tag = block.sub_tag();
    const common::ReadHolder* submitted = m_read_buffer->get_submitted_read_holder(read_tag);
    if (!submitted) {
        m_error_state = {ConnectionError::bad_reply,
                         "Returned read does not belong to this client: " + std::to_string(read_tag)};
        get_trace_context()->write_message("process_read_message", to_string(m_error_state));
        return std::nullopt;
    }
    // The parts of a split read share the samples of the read: together they
    // account for no more of them than it has, and none is shorter than a read
    // worth calling, so a server cannot make the client hold more for them
    // than the read itself bounds.
    const uint64_t samples = samples_sent(*submitted);
    uint64_t sample_budget = samples;
    const common::ReadHolder* stored = nullptr;
    if (sub_tag != 0) {
        ReadBuffer::SubReadLoad load = m_read_buffer->sub_read_load(read_tag, sub_tag, stored);
        if (batch) {
            const auto& in_batch = batch->sub_reads[read_tag];
            load.count += in_batch.count;
            load.samples += in_batch.samples;
        }
        const uint64_t max_parts = std::max<uint64_t>(samples / ReadBuffer::MIN_SAMPLES_TO_SEND, 1);
        if (load.count >= max_parts) {
            m_error_state = {ConnectionError::bad_reply,
                             "Returned read " + std::to_string(read_tag) + " split into more than " +
                                     std::to_string(max_parts) + " parts, beyond its " +
                                     std::to_string(samples) + " samples"};
            return std::nullopt;
        }
        sample_budget = samples - std::min(load.samples, samples);
    }
    CalledBlockDecoder decoder([&](uint32_t, const std::string& strand_id, ipc_tools::Message& reply,
                                   ErrorState& error) {
        if (stop_requested()) {
            error = ErrorState{};
            return false;
        }
        ipc_tools::Message request(ipc_tools::GET_NEXT_CALLED_BLOCK, m_connection_id,
                                   uint32_t(read_tag), strand_id);
        if (!adapter.send_request(request, reply)) {
            error = adapter.error_state();
            return false;
        }
        if (reply.get_type() != ipc_tools::RETURN_NEXT_CALLED_BLOCK) {
            error = {ConnectionError::invalid_response,
                     "Failed to get next block from server, invalid reply: " +
                             ipc_tools::message_type_as_string(reply.get_type())};
            get_trace_context()->write_message("process_read_message", error.message);
            return false;
        }
        return true;
    });
    // Everything replies add to the reads in flight shares one budget; this
    // read may also reuse what its results replace.
    uint64_t allowance = m_read_buffer->reply_allowance();
    if (batch) {
        allowance -= std::min(allowance, batch->reply_bytes);
    }
    // What the results replace: the record of the submitted read. A part
    // stored already stays as it is; a repeat of it is only checked, and may
    // take what the stored part takes besides what is left: that part is in
    // the budget's count, so the decoder still holds no more than the budget.
    const uint64_t credit = sub_tag == 0 ? reply_bytes(*submitted) : stored ? reply_bytes(*stored) : 0;
    const uint64_t byte_limit = saturating_add(allowance, credit);
    std::optional<DecodedRead> decoded;
    try {
        decoded = decoder.decode(block, *submitted, sample_budget, byte_limit);
    } catch (const std::exception& e) {
        m_error_state = {ConnectionError::bad_reply, e.what()};
        return std::nullopt;
    }
    if (!decoded) {
        m_error_state = decoder.error_state();
        if (m_error_state.code == ConnectionError::failed) {
            get_trace_context()->write_message("process_read_message", to_string(m_error_state));
        }
    } else if (batch) {
        // Every entry counts against what the batch leaves, a repeat too:
        // the entries of one reply may all name one string of it, so only
        // the sum of what they decode to bounds them.
        batch->reply_bytes = saturating_add(batch->reply_bytes,
                                            decoded->reply_bytes - std::min(credit, decoded->reply_bytes));
        if (stored) {
            // Held until the batch is applied, each repeat would hold its
            // part twice.
            decoded->metadata = interfaces::ReadMetadata();
            decoded->datasets.clear();
        } else if (sub_tag != 0) {
            auto& in_batch = batch->sub_reads[read_tag];
            in_batch.count += 1;
            in_batch.samples += samples_called(decoded->datasets);
        }
    }
    return decoded;
}

common::ReadHolder* ReadProcessingProtocol::commit_read(DecodedRead&& decoded) {
    common::ReadHolder* submitted = m_read_buffer->get_submitted_read_holder(decoded.read_tag);
    if (!submitted) {
        throw std::runtime_error("Returned read does not belong to this client: " +
                                 std::to_string(decoded.read_tag));
    }
    common::ReadHolder* target = submitted;
    uint64_t before = 0;
    if (decoded.sub_tag != 0) {
        // A part sent again after a resubmission: the one stored first stays.
        if (common::ReadHolder* stored = m_read_buffer->find_sub_read(decoded.read_tag, decoded.sub_tag)) {
            return stored;
        }
        common::ReadHolder sub_read = common::ReadHolder::make_read();
        for (auto& entry : submitted->datasets) {
            // Every part carries the samples of the whole read; one payload
            // serves them all instead of a copy per part.
            if (entry.first == dataset::raw_data) {
                sub_read.datasets.emplace(entry.first, entry.second.share());
            } else {
                sub_read.datasets.emplace(entry.first, entry.second);
            }
        }
        sub_read.metadata() = submitted->metadata();
        sub_read.read_tag = submitted->read_tag;
        sub_read.priority = submitted->priority;
        sub_read.configuration = submitted->configuration;
        sub_read.sub_tag = decoded.sub_tag;
        target = m_read_buffer->add_temp_sub_read(sub_read);
    } else {
        before = reply_bytes(*submitted);
    }
    target->metadata() = std::move(decoded.metadata);
    bool has_alignments = false;
    for (auto& entry : decoded.datasets) {
        has_alignments = has_alignments || entry.first == dataset::align_results;
        target->datasets.try_emplace(entry.first, std::move(entry.second));
    }
    if (has_alignments) {
        common::ReadAlignmentHelper::copy_alignment_results_to_metadata(*target);
    }
    const uint64_t after = reply_bytes(*target);
    m_read_buffer->charge_reply(target->read_tag, after - std::min(before, after),
                                decoded.sub_tag != 0 ? target : nullptr);
    return target;
}

}  // namespace quorvel
