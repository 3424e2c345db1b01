#pragma once

#include "common/concurrency/flag.h"
#include "common/concurrency/latch.h"
#include "common/diagnostics/state/state_provider.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/read_holder/read_holder.h"
#include "ipc_tools/message.h"
#include "quorvel/buffer_queue_reads_result.h"
#include "quorvel/error_state.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvel {

// Accepted reads that went back to the caller without their results, by
// cause. Reads too short to send are not among them: they are never sent.
struct UncalledReads {
    uint64_t lost_on_server = 0;      // the server reported it lost them
    uint64_t resubmission_limit = 0;  // given up after too many resends
    uint64_t connection_ended = 0;    // still unfinished when the worker ended
    uint64_t not_resendable = 0;      // no message could be built to send them again

    uint64_t total() const { return lost_on_server + resubmission_limit + connection_ended + not_resendable; }
};

// Every read the client owns between hand-over and collection: the input
// queue of read messages, the reads the server holds, the sub-reads the server
// split off, and the output queue. Caller threads queue and collect; the
// engine's worker pushes, retrieves and requeues.
class ReadBuffer : private common::diagnostics::tracing::TraceDomain<ReadBuffer>,
                   public common::diagnostics::state::StateProvider {
public:
    // Reads shorter than this are not worth a basecall; they go straight back.
    static constexpr uint64_t MIN_SAMPLES_TO_SEND = 100;

    // What the sub-reads stored for one submitted read hold of it.
    struct SubReadLoad {
        uint64_t count{0};
        // The fewest of its samples their called data can come from.
        uint64_t samples{0};
    };

    // What the replies of reads sent and not yet handed out may hold, and hold.
    struct ReplyLedger {
        uint64_t samples{0};
        uint64_t bytes{0};
        // What the reads carried when sent besides their samples (reply_bytes):
        // their results replace it, so a reply may carry that much more.
        uint64_t record_bytes{0};
    };

    ReadBuffer();
    ~ReadBuffer() override;

    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Configuration: only on a new buffer, before other threads can reach it.
    void set_max_input_queue_size(uint64_t max_input_queue_size);
    void set_block_size(uint64_t block_size);
    void set_max_read_failures(uint64_t max_read_failures);

    // The read is moved only on success; otherwise it stays with the caller.
    BufferQueueReadsResult queue_read(common::ReadHolder& read, uint64_t timeout_ms);
    // As queue_read; the flag, when given, is signalled once the call holds
    // the lock (before it can wait) and again on exit.
    BufferQueueReadsResult testable_queue_read(common::ReadHolder& read,
                                               uint64_t timeout_ms,
                                               kravel::utils::concurrency::Flag* wait_guaranteed_flag);
    // On success the list is left empty; otherwise it holds the same reads in
    // the same order.
    BufferQueueReadsResult queue_reads(std::list<common::ReadHolder>& reads, uint64_t timeout_ms);

    // Raw blocks of one read, cut from the element count of its raw data set.
    std::vector<ipc_tools::Message> create_read_messages(const common::ReadHolder& read,
                                                         const std::string& connection_id) const;
    // One batch message carrying every read whole.
    ipc_tools::Message create_reads_message(const std::vector<const common::ReadHolder*>& reads,
                                            const std::string& connection_id) const;

    // False, leaving the read with the caller, once the buffer is retired.
    bool put_read_on_output_queue(common::ReadHolder& read);

    uint64_t num_queued_reads() const;
    uint64_t num_samples_in_queued_reads() const;
    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    void set_no_more_data();
    void set_error_state(const ErrorState& error_state);
    ErrorState get_error_state() const;

    // Counts the entries ever queued by callers.
    uint64_t input_generation() const;
    // Worker thread: sleeps until a caller queues an entry after `generation`
    // was read, or `timeout` passes.
    void wait_for_input(uint64_t generation, std::chrono::milliseconds timeout);

    // Worker thread only. The messages of the front input-queue entry; the
    // reference stays valid until this thread calls reads_submitted,
    // set_connection_id or return_unfinished_reads. The queue must not be empty.
    std::vector<ipc_tools::Message>& next_read_messages();
    // The server accepted every message of the front entry.
    void reads_submitted();
    // Worker thread. The largest legitimate reply (reply_budget.h) of the
    // reads in flight once the front entry's first message goes: a read not
    // yet in flight counts whole from then on, one sent again is counted
    // already. The queue must not be empty.
    uint64_t largest_reply_with_front_entry() const;
    // Valid while the read stays submitted; worker thread only.
    common::ReadHolder* get_submitted_read_holder(uint64_t read_tag);
    // Stores the sub-read unless one with the same tags is already stored;
    // returns the stored one.
    common::ReadHolder* add_temp_sub_read(common::ReadHolder& read);
    // Worker thread. The sub-read of these tags stored so far, finished or
    // not; null when there is none. Valid while its read stays in flight.
    common::ReadHolder* find_sub_read(uint64_t read_tag, uint64_t sub_tag);
    // Worker thread. The sub-reads stored for the read, finished or not,
    // except the one of `sub_tag`; `stored` is that one when it is stored
    // too (a repeated block then adds no part), else null. Kept as the parts
    // are added, so that a flood of parts costs no more each than the first.
    SubReadLoad sub_read_load(uint64_t read_tag, uint64_t sub_tag, const common::ReadHolder*& stored) const;
    // Throws std::out_of_range when the tag is not submitted.
    void read_retrieved(uint64_t read_tag);
    void sub_read_retrieved(uint64_t read_tag, uint64_t sub_tag);
    // One critical section for a whole returned batch.
    void reads_retrieved(const std::vector<common::ReadHolder*>& reads);

    // Appends every finished read to `reads`.
    void get_reads_out(std::list<common::ReadHolder>& reads);
    uint64_t num_reads_out() const;
    uint64_t num_submitted_reads() const;
    bool all_reads_processed() const;

    // The server lost the reads it held: they go to the output queue uncalled.
    void clear_submitted_reads();
    // A new connection: held reads are queued again ahead of unsent ones.
    // After a lost connection (`after_loss`) each counts a resubmission and
    // they go only within the resubmission limit; after one the client ended
    // itself they go again as they are.
    void set_connection_id(std::string connection_id, bool after_loss = true);
    // The worker gives up: every queued and held read goes to the output
    // queue uncalled, so the caller gets each read back.
    void return_unfinished_reads();
    // How many accepted reads have gone to the output queue uncalled, and why.
    UncalledReads uncalled_reads() const;

    // What replies may still add to the reads sent and not yet handed to the
    // caller: their budget (reply_budget.h) less what they hold.
    uint64_t reply_allowance() const;
    // Worker thread: a reply added `bytes` (reply_bytes) to the read in
    // flight or to one of its parts; `new_part`, when given, is the part it
    // stored, with its results in place.
    void charge_reply(uint64_t read_tag, uint64_t bytes, const common::ReadHolder* new_part = nullptr);
    // What all the reads sent and not yet handed out may hold, and hold.
    ReplyLedger reply_totals() const;
    // The buffer's engine is being replaced: from now on no read enters, not
    // even one too short to send, and everything in the output queue moves
    // to the end of `reads`. Call it once the worker has ended.
    void retire(std::list<common::ReadHolder>& reads);

private:
    struct TagPair {
        uint64_t read_tag;
        uint64_t sub_tag;
        bool operator<(const TagPair& other) const {
            return read_tag != other.read_tag ? read_tag < other.read_tag : sub_tag < other.sub_tag;
        }
    };

    enum class WaitResult { room, timeout, no_more_data };

    // m_mutex held by the caller.
    WaitResult wait_for_room(std::unique_lock<std::mutex>& lock, uint64_t timeout_ms);
    bool input_queue_full() const;
    void queue_read_impl(common::ReadHolder& read, std::vector<ipc_tools::Message>&& messages);
    void queue_reads_impl(std::vector<common::ReadHolder>&& reads, ipc_tools::Message&& message);
    void read_retrieved_impl(uint64_t read_tag);
    void sub_read_retrieved_impl(uint64_t read_tag, uint64_t sub_tag);
    void output_read_impl(common::ReadHolder&& read);
    void output_with_sub_reads_impl(common::ReadHolder&& read);
    const common::ReadHolder* find_sub_read_impl(uint64_t read_tag, uint64_t sub_tag) const;
    // The read's ledger joins the output queue's.
    void release_reply_ledger_impl(uint64_t read_tag);
    // The output queue was taken whole.
    void reads_out_taken_impl();
    std::deque<common::ReadHolder> fetch_and_empty_input_queue();
    std::deque<common::ReadHolder> fetch_and_empty_submitted_reads(bool& requeue_allowed, bool after_loss);
    void requeue_reads(std::deque<common::ReadHolder>& reads);
    void return_unfinished_reads_impl();
    std::string queues_string() const;
    uint64_t effective_block_size() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_input_queue_event;
    // Wakes an idle worker when a caller queues an entry.
    std::condition_variable m_input_arrived_event;
    uint64_t m_input_generation{0};
    std::deque<std::vector<common::ReadHolder>> m_queued_reads;
    std::map<uint64_t, common::ReadHolder> m_submitted_reads;
    std::map<uint64_t, uint32_t> m_resubmission_counts;
    std::map<TagPair, common::ReadHolder> m_temp_sub_reads;
    std::list<std::vector<ipc_tools::Message>> m_message_queue_in;
    std::list<common::ReadHolder> m_reads_out;
    uint64_t m_num_queued_reads{0};
    uint64_t m_num_samples_in_queued_reads{0};
    uint64_t m_max_input_queue_size{0};
    uint64_t m_block_size{256000};
    uint64_t m_max_read_failures{10};
    // Replaced, never changed in place, on a new connection: a caller takes
    // a reference under the lock instead of a copy of the text, and builds
    // its messages outside the lock.
    std::shared_ptr<const std::string> m_connection_id = std::make_shared<const std::string>();
    bool m_no_more_data{false};
    ErrorState m_error_state;
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, common::ReadHolder>> m_retrieved_sub_reads;
    uint64_t m_num_queue_read_waiting_threads{0};
    std::unique_ptr<kravel::utils::concurrency::Latch> m_queue_read_latch;
    // Tags of the reads queued or held by the server: a second read with one
    // of them would be confused with the first on the wire and in the maps.
    std::unordered_set<uint64_t> m_tags_in_flight;
    UncalledReads m_uncalled_reads;
    bool m_retired = false;
    // The reads sent and not yet handed to the caller: per tag while in
    // flight, and all together once in the output queue, which callers
    // always take whole.
    struct ReadReplies {
        ReplyLedger ledger;
        SubReadLoad parts;
    };
    std::unordered_map<uint64_t, ReadReplies> m_reply_ledgers;
    ReplyLedger m_output_replies;
    ReplyLedger m_reply_totals;
};

}  // namespace quorvel
