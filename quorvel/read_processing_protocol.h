#pragma once

#include "common/diagnostics/tracing/trace_domain.h"
#include "quorvel/abstract_read_processing_protocol.h"
#include "quorvel/called_block_decoder.h"
#include "quorvel/read_buffer.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <map>
#include <mutex>
#include <string>

namespace selvo_ipc {
struct ReadBlockData;
}

namespace common {
class ReadHolder;
}

namespace quorvel {

// Turn by turn: a heartbeat when quiet, push the front of the input queue,
// pull called reads back, and tell the server once when no more data comes.
class ReadProcessingProtocol : public AbstractReadProcessingProtocol,
                               private common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    enum class Result { work_done = 0, error = 1, nothing_done = 2 };

    ReadProcessingProtocol();
    ~ReadProcessingProtocol() override;

    ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) override;
    void stop() override;
    void set_connection_id(std::string id) override;
    void set_enable_moves(bool enable) override;
    void set_no_more_data() override;
    uint64_t reply_limit_wanted() const override { return m_reply_limit_wanted; }

    bool keep_alive() const;

private:
    Result push_into_server(RequestBrokerAdapter& adapter);
    Result pull_from_server(RequestBrokerAdapter& adapter);
    Result pull_completed_batch(RequestBrokerAdapter& adapter, const selvo_ipc::ReadBatchData* batch);
    bool send_no_more_data(RequestBrokerAdapter& adapter);
    // Whether the front entry may go now: the largest legitimate reply of the
    // reads in flight with it stays within the connection's limit
    // (reply_budget.h). When it does not, sending waits; once the reads in
    // flight are back, or none has come back for the longest a reply is
    // awaited, m_reply_limit_wanted asks for a connection that takes more.
    bool front_entry_fits(RequestBrokerAdapter& adapter);
    // Decodes a called read and applies it to the submitted read (or to a new
    // sub-read); null after a failure recorded in m_error_state.
    common::ReadHolder* process_read_message(RequestBrokerAdapter& adapter,
                                             const selvo_ipc::ReadBlockData& block);
    // What the reads decoded earlier in one returned batch will take once
    // they are in place: of their reads' samples, by parts, and in bytes.
    struct BatchLoad {
        std::map<uint64_t, ReadBuffer::SubReadLoad> sub_reads;
        uint64_t reply_bytes{0};
    };
    // `batch`, when given, holds what the reads decoded earlier in the same
    // batch take, and gains this one's share.
    std::optional<DecodedRead> decode_read(RequestBrokerAdapter& adapter,
                                           const selvo_ipc::ReadBlockData& block,
                                           BatchLoad* batch = nullptr);
    common::ReadHolder* commit_read(DecodedRead&& decoded);
    bool stop_requested() const;

    ErrorState m_error_state;
    ReadBuffer* m_read_buffer{nullptr};
    bool m_enable_moves{false};
    std::string m_connection_id;
    mutable std::mutex m_mutex;
    bool m_stop{false};
    std::atomic<bool> m_no_more_data{false};
    std::atomic<bool> m_sent_no_more_data{false};
    uint64_t m_reply_limit_wanted{0};
    // Since when the front entry has waited for room under the limit, and
    // how many reads were in flight when the last one came back meanwhile.
    std::optional<std::chrono::steady_clock::time_point> m_limit_wait_since;
    uint64_t m_limit_wait_in_flight{0};
};

}  // namespace quorvel
