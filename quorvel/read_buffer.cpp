/*
 * Holds reads on their way to a server and back. Callers queue reads, which are cut into block
 * messages or packed into batch messages. A sender takes the front entry with next_read_messages
 * and then calls reads_submitted, which moves the reads into the submitted map and opens a reply
 * ledger for each. Replies are charged to those ledgers, and retrieval moves reads and their
 * sub-reads to the output list that get_reads_out drains. All state sits under one mutex:
 * m_input_queue_event wakes queue calls waiting for room or shutdown, and m_input_arrived_event
 * wakes the sender. A new connection id rebuilds and requeues every read not yet retrieved, and
 * retire and the destructor hand everything back.
 */
#include "quorvel/read_buffer.h"

#include "common/diagnostics/state/state_logger.h"
#include "ipc_tools/protocol_version.h"
#include "ipc_tools/builder_buffer_pool.h"
#include "ipc_tools/read_block_builder.h"
#include "quorvel/reply_budget.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace quorvel {

namespace {

const std::string COMPLETED_TEXT = "Completed: ";

// These texts become the error state when building messages fails; both an exception and an UNSET
// message lead to them.
const char* const SINGLE_READ_BUILD_FAILURE =
        "Failed to construct IPC message(s) for single read, possibly due to insufficient memory.";
const char* const READ_BUILD_FAILURE =
        "Failed to construct IPC message(s) for read, possibly due to insufficient memory.";
const char* const BATCH_BUILD_FAILURE =
        "Failed to construct IPC message for read(s), possibly due to insufficient memory.";

// The message root carries the current protocol version; when the id is empty the client-id offset
// stays null, so that field is left out of the message.
ipc_tools::Message finish_message(flatbuffers::FlatBufferBuilder& builder,
                                  const std::string& connection_id,
                                  selvo_ipc::Content content_type,
                                  flatbuffers::Offset<void> content) {
    flatbuffers::Offset<flatbuffers::String> client_id;
    if (!connection_id.empty()) {
        client_id = builder.CreateString(connection_id);
    }
    const selvo_ipc::ProtocolVersion version = ipc_tools::current_version();
    const auto root =
            selvo_ipc::CreateMessageData(builder, &version, client_id, content_type, content);
    selvo_ipc::FinishMessageDataBuffer(builder, root);
    return ipc_tools::Message(builder);
}

// Callers treat any UNSET message as a failed build. An empty vector counts as built, which is why
// requeue_reads also tests for emptiness.
bool all_built(const std::vector<ipc_tools::Message>& messages) {
    return std::none_of(messages.begin(), messages.end(),
                        [](const ipc_tools::Message& m) { return m.get_type() == ipc_tools::UNSET; });
}

}  // namespace

ReadBuffer::ReadBuffer() = default;

// No new queue call can enter once m_no_more_data is set: each one checks it under the lock before
// creating its WaitingGuard. So the count read here can only fall, and the latch opens when every
// call already inside has left.
ReadBuffer::~ReadBuffer() {
    auto trace = create_trace("~ReadBuffer");
    kravel::utils::concurrency::Latch* latch = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_no_more_data = true;
        trace.message("creating latch for thread count: " +
                      std::to_string(m_num_queue_read_waiting_threads));
        // The count is taken under the same lock that set m_no_more_data, so it matches the guards
        // alive at that instant.
        m_queue_read_latch =
                std::make_unique<kravel::utils::concurrency::Latch>(m_num_queue_read_waiting_threads);
        latch = m_queue_read_latch.get();
    }
    // Calls blocked in wait_for_room wake up, see m_no_more_data and return, and their guards
    // count the latch down.
    m_input_queue_event.notify_all();
    trace.message("notified m_input_queue_event");
    latch->wait();
    trace.message("m_queue_read_latch zeroed");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        trace.message("acquired queue mutex");
    }
}

// The limit counts queue entries, not reads: a multi-block read and a whole batch each take one
// entry. A limit of 0 keeps input_queue_full true, so queue calls only wait and time out.
void ReadBuffer::set_max_input_queue_size(uint64_t max_input_queue_size) {
    m_max_input_queue_size = max_input_queue_size;
    get_trace_context()->write_message("set_max_input_queue_size",
                                       std::to_string(max_input_queue_size));
}

// Samples per message block; it is also the most samples a batch may hold in total.
void ReadBuffer::set_block_size(uint64_t block_size) {
    m_block_size = block_size;
    get_trace_context()->write_message("set_block_size", std::to_string(block_size));
}

// The number of connection losses a submitted read may be resent after;
// fetch_and_empty_submitted_reads compares its per-tag counts against it.
void ReadBuffer::set_max_read_failures(uint64_t max_read_failures) {
    m_max_read_failures = max_read_failures;
    get_trace_context()->write_message("set_max_read_failures", std::to_string(max_read_failures));
}

uint64_t ReadBuffer::effective_block_size() const {
    // A block size of 0 would cut nothing; one sample per block is the
    // smallest cut that still makes progress.
    return std::max<uint64_t>(m_block_size, 1);
}

// Cuts a read into ceil(duration / block) blocks, each tagged with its index k and the total.
// Example: 2500 samples with a block size of 1000 give 3 blocks, starting at samples 0, 1000 and
// 2000 and holding 1000, 1000 and 500 samples. A read of 0 samples yields an empty vector.
std::vector<ipc_tools::Message> ReadBuffer::create_read_messages(
        const common::ReadHolder& read,
        const std::string& connection_id) const {
    const uint64_t duration = samples_sent(read);
    const uint64_t block_size = effective_block_size();
    // This rounds up without adding block_size - 1 first, so a duration near the top of uint64_t
    // cannot overflow.
    const uint64_t num_blocks = duration / block_size + (duration % block_size ? 1 : 0);
    std::vector<ipc_tools::Message> messages;
    messages.reserve(num_blocks);
    for (uint64_t k = 0; k < num_blocks; ++k) {
        const uint64_t first_sample = k * block_size;
        // Only the last block can be short: for 2500 samples it gets 2500 - 2000 = 500.
        const uint64_t num_samples = std::min(block_size, duration - first_sample);
        // Sized from the read's real texts: a builder that grows copies the
        // whole block again.
        flatbuffers::FlatBufferBuilder builder(ipc_tools::read_block_size_bound(read, num_samples) +
                                                       ipc_tools::envelope_size_bound(connection_id),
                                               &ipc_tools::BuilderBufferPool::instance());
        const auto block = ipc_tools::append_read_block_data(builder, read, num_samples, k,
                                                             num_blocks, first_sample);
        messages.push_back(finish_message(builder, connection_id, selvo_ipc::Content_ReadBlockData,
                                          block.Union()));
    }
    return messages;
}

// Each read goes whole into the batch, as block 0 of 1 starting at sample 0. The builder is sized
// up front to the sum of the batch, envelope and per-read bounds.
ipc_tools::Message ReadBuffer::create_reads_message(const std::vector<const common::ReadHolder*>& reads,
                                                    const std::string& connection_id) const {
    std::size_t bound = ipc_tools::batch_size_bound(reads.size()) + ipc_tools::envelope_size_bound(connection_id);
    for (const auto* read : reads) {
        bound += ipc_tools::read_block_size_bound(*read, samples_sent(*read));
    }
    flatbuffers::FlatBufferBuilder builder(bound, &ipc_tools::BuilderBufferPool::instance());
    std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
    blocks.reserve(reads.size());
    for (const auto* read : reads) {
        blocks.push_back(
                ipc_tools::append_read_block_data(builder, *read, samples_sent(*read), 0, 1, 0));
    }
    const auto batch = selvo_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks));
    return finish_message(builder, connection_id, selvo_ipc::Content_ReadBatchData, batch.Union());
}

// Caller holds m_mutex.
bool ReadBuffer::input_queue_full() const {
    return m_message_queue_in.size() >= m_max_input_queue_size;
}

// Caller holds m_mutex through lock, which is released only while waiting. m_no_more_data outranks
// room and timeout in every return. Wakeups that leave the queue full keep looping until the
// deadline. Example: with timeout_ms 0 and a full queue, the deadline is now, wait_until times out
// at once, and the result is timeout.
ReadBuffer::WaitResult ReadBuffer::wait_for_room(std::unique_lock<std::mutex>& lock,
                                                 uint64_t timeout_ms) {
    if (!input_queue_full()) {
        return m_no_more_data ? WaitResult::no_more_data : WaitResult::room;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!m_no_more_data && input_queue_full()) {
        // Timeout is reported only if the queue is still full after waking, so room that appears
        // exactly at the deadline still counts.
        if (m_input_queue_event.wait_until(lock, deadline) == std::cv_status::timeout &&
            input_queue_full()) {
            return m_no_more_data ? WaitResult::no_more_data : WaitResult::timeout;
        }
    }
    return m_no_more_data ? WaitResult::no_more_data : WaitResult::room;
}

namespace {

// Counts a queue call as inside the buffer until it leaves, so destruction can
// wait for it. Declared after the lock, so it runs while the lock is held.
class WaitingGuard {
public:
    // Counts the call in at construction, under the lock of the caller.
    WaitingGuard(uint64_t& count, std::unique_ptr<kravel::utils::concurrency::Latch>& latch)
            : m_count(count), m_latch(latch) {
        ++m_count;
    }
    // Guards made before the destructor created the latch still count it down, because m_latch
    // refers to the buffer's own pointer member.
    ~WaitingGuard() {
        --m_count;
        if (m_latch) {
            m_latch->count_down();
        }
    }
    WaitingGuard(const WaitingGuard&) = delete;
    WaitingGuard& operator=(const WaitingGuard&) = delete;

private:
    uint64_t& m_count;
    // A reference to the member pointer, not a copy of it, so the guard sees a latch created after
    // the guard itself.
    std::unique_ptr<kravel::utils::concurrency::Latch>& m_latch;
};

// Signals the flag on every return path, early ones included, so a test waiting on it is always
// released; a null flag does nothing.
class FlagOnExit {
public:
    explicit FlagOnExit(kravel::utils::concurrency::Flag* flag) : m_flag(flag) {}
    ~FlagOnExit() {
        if (m_flag) {
            m_flag->signal();
        }
    }
    FlagOnExit(const FlagOnExit&) = delete;
    FlagOnExit& operator=(const FlagOnExit&) = delete;

private:
    kravel::utils::concurrency::Flag* m_flag;
};

}  // namespace

BufferQueueReadsResult ReadBuffer::queue_read(common::ReadHolder& read, uint64_t timeout_ms) {
    return testable_queue_read(read, timeout_ms, nullptr);
}

// Reads too short to send go straight to output. Any other read has its messages built without the
// lock, from a snapshot of the connection id. The call then relocks, waits for room, claims the
// tag, and rebuilds only if the id changed meanwhile.
BufferQueueReadsResult ReadBuffer::testable_queue_read(
        common::ReadHolder& read,
        uint64_t timeout_ms,
        kravel::utils::concurrency::Flag* wait_guaranteed_flag) {
    FlagOnExit signal_on_exit(wait_guaranteed_flag);

    // Short reads are never sent: no tag is claimed and no ledger is made. Only m_retired stops
    // them, so they still pass after set_no_more_data.
    if (samples_sent(read) < MIN_SAMPLES_TO_SEND) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_retired) {
            return BufferQueueReadsResult::no_more_data;
        }
        // A short read whose tag is held by a read in flight is refused, so two reads with one tag
        // never travel through the buffer at once.
        if (m_tags_in_flight.count(read.read_tag) > 0) {
            return BufferQueueReadsResult::duplicate_tag;
        }
        output_read_impl(std::move(read));
        return BufferQueueReadsResult::success;
    }

    // The shared_ptr copy keeps the id string alive while the messages are built without the lock,
    // even if set_connection_id swaps in a new one.
    std::shared_ptr<const std::string> connection_id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_no_more_data) {
            return BufferQueueReadsResult::no_more_data;
        }
        connection_id = m_connection_id;
    }

    std::vector<ipc_tools::Message> messages;
    // An exception is turned into a single unbuilt message, so the one check below handles both
    // kinds of failure.
    try {
        messages = create_read_messages(read, *connection_id);
    } catch (const std::exception&) {
        messages.clear();
        messages.emplace_back();
    }
    // set_error_state also sets m_no_more_data, so one read that cannot be built stops all further
    // queueing on this buffer.
    if (!all_built(messages)) {
        set_error_state({ConnectionError::failed, SINGLE_READ_BUILD_FAILURE});
        return BufferQueueReadsResult::no_more_data;
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    // Signalled with the mutex held: a test that then takes the mutex gets it only once this call
    // is waiting in wait_for_room or has returned.
    if (wait_guaranteed_flag) {
        wait_guaranteed_flag->signal();
    }
    if (m_no_more_data) {
        return BufferQueueReadsResult::no_more_data;
    }
    // Created only after the m_no_more_data check under this lock, which is what lets the
    // destructor's count only fall.
    WaitingGuard waiting(m_num_queue_read_waiting_threads, m_queue_read_latch);
    // Checked before waiting so a duplicate fails fast; it is checked again after the wait,
    // because the lock was released.
    if (m_tags_in_flight.count(read.read_tag) > 0) {
        return BufferQueueReadsResult::duplicate_tag;
    }
    switch (wait_for_room(lock, timeout_ms)) {
    case WaitResult::timeout: return BufferQueueReadsResult::timeout;
    case WaitResult::no_more_data: return BufferQueueReadsResult::no_more_data;
    case WaitResult::room: break;
    }
    // Another thread may have queued the same tag while this one waited.
    if (!m_tags_in_flight.insert(read.read_tag).second) {
        return BufferQueueReadsResult::duplicate_tag;
    }
    // Comparing pointers first is cheap. The string comparison covers a new pointer holding the
    // same id, since set_connection_id always makes a new shared_ptr.
    if (connection_id != m_connection_id && *connection_id != *m_connection_id) {
        // A new connection came while the messages were built: the server
        // would not recognise the old id.
        try {
            messages = create_read_messages(read, *m_connection_id);
        } catch (const std::exception&) {
            messages.clear();
            messages.emplace_back();
        }
        // set_error_state would lock m_mutex again, which this thread already holds, so its steps
        // are done inline and the tag claimed above is released first.
        if (!all_built(messages)) {
            m_tags_in_flight.erase(read.read_tag);
            m_no_more_data = true;
            m_error_state = {ConnectionError::failed, SINGLE_READ_BUILD_FAILURE};
            // The lock is released before notifying, so woken waiters do not block at once on it.
            lock.unlock();
            m_input_queue_event.notify_all();
            return BufferQueueReadsResult::no_more_data;
        }
    }
    // The read is moved into m_queued_reads, so the caller's holder is left moved-from on success.
    queue_read_impl(read, std::move(messages));
    return BufferQueueReadsResult::success;
}

BufferQueueReadsResult ReadBuffer::queue_reads(std::list<common::ReadHolder>& reads,
                                               uint64_t timeout_ms) {
    // Every read of a call must be told apart from every other read held.
    // A sorted copy of the tags: one allocation per call, not one per read.
    {
        std::vector<uint64_t> tags;
        tags.reserve(reads.size());
        for (const auto& read : reads) {
            tags.push_back(read.read_tag);
        }
        std::sort(tags.begin(), tags.end());
        if (std::adjacent_find(tags.begin(), tags.end()) != tags.end()) {
            return BufferQueueReadsResult::duplicate_tag;
        }
    }

    // Reads are sorted in list order: short ones go to output, ones longer than a block get their
    // own block messages, and the rest are packed greedily into batches of at most block_size
    // samples. Example with block 1000 and durations 400, 500, 300, 1200, 700: 400 and 500 make
    // {0,1}; 300 opens a new batch; 1200 becomes a single; 700 joins 300 for exactly 1000, giving
    // {2,4}.
    const uint64_t block_size = effective_block_size();
    std::vector<size_t> short_reads;
    std::vector<size_t> singles;
    std::vector<std::vector<size_t>> batches;
    {
        std::vector<size_t> open_batch;
        uint64_t open_total = 0;
        // A closed batch of one read is sent as a single, with block messages instead of a batch
        // message.
        auto close_batch = [&] {
            if (open_batch.size() == 1) {
                singles.push_back(open_batch.front());
            } else if (!open_batch.empty()) {
                batches.push_back(std::move(open_batch));
            }
            open_batch.clear();
        };
        size_t position = 0;
        for (const auto& read : reads) {
            const uint64_t duration = samples_sent(read);
            if (duration < MIN_SAMPLES_TO_SEND) {
                short_reads.push_back(position);
            } else if (duration > block_size) {
                singles.push_back(position);
            } else if (open_total + duration <= block_size) {
                open_batch.push_back(position);
                open_total += duration;
            } else {
                close_batch();
                open_batch.push_back(position);
                open_total = duration;
            }
            ++position;
        }
        // Unlike close_batch, this keeps a last open batch of one read as a batch of one member.
        if (!open_batch.empty()) {
            batches.push_back(std::move(open_batch));
        }
    }

    std::shared_ptr<const std::string> connection_id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_no_more_data) {
            return BufferQueueReadsResult::no_more_data;
        }
        // An early check, so a call with a tag already in flight fails before any messages are
        // built.
        for (const auto& read : reads) {
            if (m_tags_in_flight.count(read.read_tag) > 0) {
                return BufferQueueReadsResult::duplicate_tag;
            }
        }
        connection_id = m_connection_id;
    }

    // Positions stay valid while the reads sit in this vector; the caller's
    // list gets them back in its order on every result but success.
    std::vector<common::ReadHolder> all;
    all.reserve(reads.size());
    for (auto& read : reads) {
        all.push_back(std::move(read));
    }
    reads.clear();
    auto put_reads_back = [&] {
        for (auto& read : all) {
            reads.push_back(std::move(read));
        }
    };

    std::vector<std::vector<ipc_tools::Message>> single_messages;
    std::vector<ipc_tools::Message> batch_messages;
    // Rebuilds every single and batch message for one id and returns the failure text, or null
    // when all were built. It clears first, so a second run with a new id replaces the first.
    // single_messages[i] pairs with singles[i] because the pushes follow that order.
    auto build = [&](const std::string& id) -> const char* {
        single_messages.clear();
        batch_messages.clear();
        try {
            for (size_t index : singles) {
                single_messages.push_back(create_read_messages(all[index], id));
                if (!all_built(single_messages.back())) {
                    return READ_BUILD_FAILURE;
                }
            }
        } catch (const std::exception&) {
            return READ_BUILD_FAILURE;
        }
        try {
            for (const auto& batch : batches) {
                std::vector<const common::ReadHolder*> members;
                members.reserve(batch.size());
                for (size_t index : batch) {
                    members.push_back(&all[index]);
                }
                batch_messages.push_back(create_reads_message(members, id));
                if (batch_messages.back().get_type() == ipc_tools::UNSET) {
                    return BATCH_BUILD_FAILURE;
                }
            }
        } catch (const std::exception&) {
            return BATCH_BUILD_FAILURE;
        }
        return nullptr;
    };

    // The reads go back to the caller before set_error_state stops the buffer.
    if (const char* failure = build(*connection_id)) {
        put_reads_back();
        set_error_state({ConnectionError::failed, failure});
        return BufferQueueReadsResult::no_more_data;
    }

    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_no_more_data) {
            put_reads_back();
            return BufferQueueReadsResult::no_more_data;
        }
        // Created only after the m_no_more_data check under this lock, as in testable_queue_read.
        WaitingGuard waiting(m_num_queue_read_waiting_threads, m_queue_read_latch);
        const WaitResult wait = wait_for_room(lock, timeout_ms);
        if (wait != WaitResult::room) {
            put_reads_back();
            return wait == WaitResult::timeout ? BufferQueueReadsResult::timeout
                                               : BufferQueueReadsResult::no_more_data;
        }
        // The lock was released while waiting, so another call may have claimed one of these tags;
        // no read has been moved yet, so put_reads_back returns every read whole.
        for (const auto& read : all) {
            if (m_tags_in_flight.count(read.read_tag) > 0) {
                put_reads_back();
                return BufferQueueReadsResult::duplicate_tag;
            }
        }
        // As in testable_queue_read, the stop is done inline because m_mutex is held, and no tag
        // has been claimed yet.
        if (connection_id != m_connection_id && *connection_id != *m_connection_id) {
            if (const char* failure = build(*m_connection_id)) {
                put_reads_back();
                m_no_more_data = true;
                m_error_state = {ConnectionError::failed, failure};
                lock.unlock();
                m_input_queue_event.notify_all();
                return BufferQueueReadsResult::no_more_data;
            }
        }
        for (size_t i = 0; i < singles.size(); ++i) {
            m_tags_in_flight.insert(all[singles[i]].read_tag);
            queue_read_impl(all[singles[i]], std::move(single_messages[i]));
        }
        // Each batch becomes one queue entry holding one message; its reads are moved out of all,
        // so all must not be used for them afterwards.
        for (size_t i = 0; i < batches.size(); ++i) {
            std::vector<common::ReadHolder> members;
            members.reserve(batches[i].size());
            for (size_t index : batches[i]) {
                m_tags_in_flight.insert(all[index].read_tag);
                members.push_back(std::move(all[index]));
            }
            queue_reads_impl(std::move(members), std::move(batch_messages[i]));
        }
        // Under the same lock as the rest of the call: a buffer retired in
        // between would leave these reads with nobody.
        for (size_t index : short_reads) {
            output_read_impl(std::move(all[index]));
        }
    }
    return BufferQueueReadsResult::success;
}

// Caller holds m_mutex. m_message_queue_in and m_queued_reads stay parallel: entry n of one holds
// the messages for the reads in entry n of the other, and reads_submitted pops both fronts
// together. The generation bump wakes wait_for_input.
void ReadBuffer::queue_read_impl(common::ReadHolder& read, std::vector<ipc_tools::Message>&& messages) {
    m_message_queue_in.push_back(std::move(messages));
    m_num_samples_in_queued_reads += samples_sent(read);
    m_num_queued_reads += 1;
    m_queued_reads.emplace_back();
    m_queued_reads.back().push_back(std::move(read));
    ++m_input_generation;
    m_input_arrived_event.notify_one();
    write_hftrace("queue_read_impl", [this] { return queues_string(); });
}

// The batch form of queue_read_impl: one entry in each deque for the whole batch.
void ReadBuffer::queue_reads_impl(std::vector<common::ReadHolder>&& reads, ipc_tools::Message&& message) {
    m_message_queue_in.emplace_back();
    m_message_queue_in.back().push_back(std::move(message));
    m_num_queued_reads += reads.size();
    for (const auto& read : reads) {
        m_num_samples_in_queued_reads += samples_sent(read);
    }
    m_queued_reads.push_back(std::move(reads));
    ++m_input_generation;
    m_input_arrived_event.notify_one();
    write_hftrace("queue_reads_impl", [this] { return queues_string(); });
}

uint64_t ReadBuffer::input_generation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_input_generation;
}

// The caller passes the generation it read before looking at the queue, so input queued in between
// makes this return at once. Example: it reads 5, finds nothing, another thread queues and makes
// it 6, and the wait ends immediately.
void ReadBuffer::wait_for_input(uint64_t generation, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_input_arrived_event.wait_for(lock, timeout, [&] { return m_input_generation != generation; });
}

// On false the read is not moved, so the caller still owns it.
bool ReadBuffer::put_read_on_output_queue(common::ReadHolder& read) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_retired) {
        return false;
    }
    output_read_impl(std::move(read));
    return true;
}

// Caller holds m_mutex. Tags and ledgers are left alone: this path is for reads that were never
// sent.
void ReadBuffer::output_read_impl(common::ReadHolder&& read) {
    m_reads_out.push_back(std::move(read));
    write_hftrace("put_read_on_output_queue", [this] { return queues_string(); });
}

// Caller holds m_mutex. It ends a read's tracking: the tag is freed, the ledger moves to
// m_output_replies, and the read goes out followed by its retrieved sub-reads.
void ReadBuffer::output_with_sub_reads_impl(common::ReadHolder&& read) {
    const uint64_t read_tag = read.read_tag;
    m_tags_in_flight.erase(read_tag);
    release_reply_ledger_impl(read_tag);
    m_reads_out.push_back(std::move(read));
    const auto sub_reads = m_retrieved_sub_reads.find(read_tag);
    if (sub_reads != m_retrieved_sub_reads.end()) {
        for (auto& entry : sub_reads->second) {
            m_reads_out.push_back(std::move(entry.second));
        }
        m_retrieved_sub_reads.erase(sub_reads);
    }
    // A part stored but not yet finished goes with its read too: left here,
    // it would come back later, as a second group of the same read.
    auto part = m_temp_sub_reads.lower_bound(TagPair{read_tag, 0});
    while (part != m_temp_sub_reads.end() && part->first.read_tag == read_tag) {
        m_reads_out.push_back(std::move(part->second));
        part = m_temp_sub_reads.erase(part);
    }
}

// The numbers move to m_output_replies instead of leaving m_reply_totals, so the totals keep
// counting replies until the reads are handed over. A tag without a ledger, such as a read never
// submitted, does nothing.
void ReadBuffer::release_reply_ledger_impl(uint64_t read_tag) {
    const auto ledger = m_reply_ledgers.find(read_tag);
    if (ledger == m_reply_ledgers.end()) {
        return;
    }
    m_output_replies.samples += ledger->second.ledger.samples;
    m_output_replies.bytes += ledger->second.ledger.bytes;
    m_output_replies.record_bytes += ledger->second.ledger.record_bytes;
    m_reply_ledgers.erase(ledger);
}

// Subtracts exactly what release_reply_ledger_impl gathered since the last hand-over; each of
// those amounts had been added to m_reply_totals before, so this cannot go below zero. Example:
// totals of 5000 bytes with 1200 gathered leave 3800.
void ReadBuffer::reads_out_taken_impl() {
    m_reply_totals.samples -= m_output_replies.samples;
    m_reply_totals.bytes -= m_output_replies.bytes;
    m_reply_totals.record_bytes -= m_output_replies.record_bytes;
    m_output_replies = ReplyLedger{};
}

// The budget comes from the samples of reads still counted, minus the bytes already charged,
// floored at 0. Example: a budget of 10 MB with 12 MB charged gives 0, not a wrapped value.
uint64_t ReadBuffer::reply_allowance() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t budget = reply_budget(m_reply_totals.samples);
    return budget - std::min(budget, m_reply_totals.bytes);
}

// Only reads with a ledger are charged, meaning submitted and not yet handed over; any other tag
// is ignored. A new part also adds to the part count and called samples that sub_read_load
// reports.
void ReadBuffer::charge_reply(uint64_t read_tag, uint64_t bytes, const common::ReadHolder* new_part) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto replies = m_reply_ledgers.find(read_tag);
    if (replies == m_reply_ledgers.end()) {
        return;
    }
    replies->second.ledger.bytes += bytes;
    m_reply_totals.bytes += bytes;
    if (new_part) {
        replies->second.parts.count += 1;
        replies->second.parts.samples += samples_called(new_part->datasets);
    }
}

ReadBuffer::ReplyLedger ReadBuffer::reply_totals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reply_totals;
}

uint64_t ReadBuffer::num_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_num_queued_reads;
}

uint64_t ReadBuffer::num_samples_in_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_num_samples_in_queued_reads;
}

// Caller holds m_mutex; it is used inside the trace lambdas of locked methods.
std::string ReadBuffer::queues_string() const {
    return "queue(in) " + std::to_string(m_num_queued_reads) + " samples " +
           std::to_string(m_num_samples_in_queued_reads) + ", sent " +
           std::to_string(m_submitted_reads.size()) + ", queue(out) " +
           std::to_string(m_reads_out.size());
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    logger.log("m_queued_reads (awaiting pushing to server)", uint64_t(m_num_queued_reads));
    logger.log("m_num_samples_in_queued_reads", uint64_t(m_num_samples_in_queued_reads));
    logger.log("m_message_queue_in (awaiting sending to server)", uint64_t(m_message_queue_in.size()));
    logger.log("m_submitted_reads (pushed to server not yet pulled)", uint64_t(m_submitted_reads.size()));
    logger.log("m_reads_out (output queue of reads from server)", uint64_t(m_reads_out.size()));
    logger.log("m_max_input_queue_size", uint64_t(m_max_input_queue_size));
    logger.log("m_block_size ", uint64_t(m_block_size));
    logger.log("m_connection_id ", *m_connection_id);
}

// Queued and submitted reads are left as they are; only new queueing stops, and blocked queue
// calls wake and return no_more_data.
void ReadBuffer::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_no_more_data = true;
    }
    m_input_queue_event.notify_all();
}

// A later call replaces an earlier error state.
void ReadBuffer::set_error_state(const ErrorState& error_state) {
    auto trace = create_trace("set_error_state");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_no_more_data = true;
        m_error_state = error_state;
    }
    m_input_queue_event.notify_all();
}

ErrorState ReadBuffer::get_error_state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_state;
}

// Requires a non-empty queue. The reference outlives the lock; the caller must finish with it
// before reads_submitted pops the entry or a call empties the queue.
std::vector<ipc_tools::Message>& ReadBuffer::next_read_messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_message_queue_in.front();
}

// Called after the front entry has been sent. Its reads leave the queued counts and enter the
// submitted map by tag, and a first sending adds their samples and expected reply bytes to the
// totals. Popping the entry makes room, so queue waiters are woken.
void ReadBuffer::reads_submitted() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& read : m_queued_reads.front()) {
            const uint64_t samples = samples_sent(read);
            m_num_samples_in_queued_reads -= samples;
            m_num_queued_reads -= 1;
            const uint64_t read_tag = read.read_tag;
            // A read sent again keeps the ledger of its first sending: what
            // its replies added so far is still here.
            const auto [replies, first_sending] = m_reply_ledgers.try_emplace(read_tag);
            if (first_sending) {
                replies->second.ledger = ReplyLedger{samples, 0, reply_bytes(read)};
                m_reply_totals.samples += samples;
                m_reply_totals.record_bytes += replies->second.ledger.record_bytes;
            }
            if (!m_submitted_reads.try_emplace(read_tag, std::move(read)).second) {
                // Not reachable through the queue calls, which refuse tags in
                // flight; the read still goes back rather than vanishing.
                m_reads_out.push_back(std::move(read));
            }
        }
        m_queued_reads.pop_front();
        m_message_queue_in.pop_front();
        write_hftrace("reads_submitted", [this] { return queues_string(); });
    }
    m_input_queue_event.notify_all();
}

// Works out the largest reply possible if the front entry were sent now. Front reads that already
// have a ledger are skipped, since a resent read is counted once; saturating_add keeps huge counts
// from wrapping.
uint64_t ReadBuffer::largest_reply_with_front_entry() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t samples = m_reply_totals.samples;
    uint64_t record_bytes = m_reply_totals.record_bytes;
    for (const auto& read : m_queued_reads.front()) {
        if (m_reply_ledgers.count(read.read_tag) == 0) {
            samples = saturating_add(samples, samples_sent(read));
            record_bytes = saturating_add(record_bytes, reply_bytes(read));
        }
    }
    return largest_read_reply(samples, record_bytes);
}

// The pointer outlives the lock; it points into the map entry, which leaves when the read is
// retrieved, cleared or requeued.
common::ReadHolder* ReadBuffer::get_submitted_read_holder(uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_submitted_reads.find(read_tag);
    return it == m_submitted_reads.end() ? nullptr : &it->second;
}

// find_sub_read_impl is const so sub_read_load can share it; the map it points into is not const,
// so dropping const here is sound.
common::ReadHolder* ReadBuffer::find_sub_read(uint64_t read_tag, uint64_t sub_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return const_cast<common::ReadHolder*>(find_sub_read_impl(read_tag, sub_tag));
}

// Caller holds m_mutex. Stored parts are searched before parts already retrieved.
const common::ReadHolder* ReadBuffer::find_sub_read_impl(uint64_t read_tag, uint64_t sub_tag) const {
    if (const auto it = m_temp_sub_reads.find(TagPair{read_tag, sub_tag}); it != m_temp_sub_reads.end()) {
        return &it->second;
    }
    if (const auto parent = m_retrieved_sub_reads.find(read_tag); parent != m_retrieved_sub_reads.end()) {
        if (const auto it = parent->second.find(sub_tag); it != parent->second.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

// The first part stored under a tag pair is kept. A duplicate leaves the caller's read unmoved and
// returns the part already stored.
common::ReadHolder* ReadBuffer::add_temp_sub_read(common::ReadHolder& read) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const TagPair key{read.read_tag, read.sub_tag};
    auto it = m_temp_sub_reads.find(key);
    if (it == m_temp_sub_reads.end()) {
        it = m_temp_sub_reads.try_emplace(key, std::move(read)).first;
    }
    return &it->second;
}

// Reports the parts charged for a read, minus the part for sub_tag if it is already held, floored
// at zero. Example: 3 parts with 900 samples and a stored part with 200 samples give 2 and 700.
ReadBuffer::SubReadLoad ReadBuffer::sub_read_load(uint64_t read_tag, uint64_t sub_tag,
                                                  const common::ReadHolder*& stored) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    SubReadLoad load;
    const auto replies = m_reply_ledgers.find(read_tag);
    if (replies != m_reply_ledgers.end()) {
        load = replies->second.parts;
    }
    stored = find_sub_read_impl(read_tag, sub_tag);
    if (stored) {
        load.count -= std::min<uint64_t>(load.count, 1);
        load.samples -= std::min(load.samples, samples_called(stored->datasets));
    }
    return load;
}

// Throws std::out_of_range if the tag is not in the submitted map.
void ReadBuffer::read_retrieved(uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    read_retrieved_impl(read_tag);
}

void ReadBuffer::sub_read_retrieved(uint64_t read_tag, uint64_t sub_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sub_read_retrieved_impl(read_tag, sub_tag);
}

void ReadBuffer::reads_retrieved(const std::vector<common::ReadHolder*>& reads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A read retrieved takes its stored parts along, so a part the batch
    // names after its read is gone by its turn: every entry's tags are read
    // before anything moves.
    std::vector<TagPair> tags;
    tags.reserve(reads.size());
    for (const auto* read : reads) {
        tags.push_back(TagPair{read->read_tag, read->sub_tag});
    }
    // A sub_tag of 0 stands for the whole read. If one entry throws, the entries before it stay
    // retrieved.
    for (const auto& tag : tags) {
        if (tag.sub_tag == 0) {
            read_retrieved_impl(tag.read_tag);
        } else {
            sub_read_retrieved_impl(tag.read_tag, tag.sub_tag);
        }
    }
}

void ReadBuffer::read_retrieved_impl(uint64_t read_tag) {
    auto it = m_submitted_reads.find(read_tag);
    if (it == m_submitted_reads.end()) {
        throw std::out_of_range("map::at");
    }
    common::ReadHolder read = std::move(it->second);
    m_submitted_reads.erase(it);
    output_with_sub_reads_impl(std::move(read));
    write_hftrace("read_retrieved_impl", [this] { return queues_string(); });
}

// A sub-read that is not held as a stored part is ignored. Otherwise it waits in
// m_retrieved_sub_reads until its read is output, and it goes out with that read.
void ReadBuffer::sub_read_retrieved_impl(uint64_t read_tag, uint64_t sub_tag) {
    const auto it = m_temp_sub_reads.find(TagPair{read_tag, sub_tag});
    if (it == m_temp_sub_reads.end()) {
        return;
    }
    common::ReadHolder sub_read = std::move(it->second);
    m_temp_sub_reads.erase(it);
    if (m_submitted_reads.count(read_tag) == 0) {
        // Its parent has already gone out; waiting for it would hold the
        // sub-read forever.
        m_reads_out.push_back(std::move(sub_read));
        return;
    }
    m_retrieved_sub_reads[read_tag].try_emplace(sub_tag, std::move(sub_read));
}

// splice moves the list nodes onto the end of the caller's list without copying the reads, and the
// replies of those reads then leave the totals.
void ReadBuffer::get_reads_out(std::list<common::ReadHolder>& reads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reads_out.empty()) {
        return;
    }
    write_hftrace("get_reads_out",
                  [this] { return COMPLETED_TEXT + std::to_string(m_reads_out.size()); });
    reads.splice(reads.end(), m_reads_out);
    reads_out_taken_impl();
}

uint64_t ReadBuffer::num_reads_out() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads_out.size();
}

uint64_t ReadBuffer::num_submitted_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_submitted_reads.size();
}

UncalledReads ReadBuffer::uncalled_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uncalled_reads;
}

// After this, put_read_on_output_queue and short reads are refused, and every read still held goes
// to the caller.
void ReadBuffer::retire(std::list<common::ReadHolder>& reads) {
    auto trace = create_trace("retire");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_retired = true;
        m_no_more_data = true;
        // Nothing is left when the worker ended as it should; whatever is
        // left must not die with the buffer.
        return_unfinished_reads_impl();
        reads.splice(reads.end(), m_reads_out);
        reads_out_taken_impl();
    }
    m_input_queue_event.notify_all();
}

// Output reads and held sub-reads are not considered.
bool ReadBuffer::all_reads_processed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_submitted_reads.empty() && m_message_queue_in.empty();
}

// Each submitted read counts as lost on the server and is output with its parts; queued reads stay
// queued.
void ReadBuffer::clear_submitted_reads() {
    auto trace = create_trace("clear_submitted_reads");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uncalled_reads.lost_on_server += m_submitted_reads.size();
    for (auto& entry : m_submitted_reads) {
        output_with_sub_reads_impl(std::move(entry.second));
    }
    m_submitted_reads.clear();
}

// Every read not yet retrieved is rebuilt for the new id. Batches are split, because each read
// gets its own block messages. Reads already sent are requeued ahead of those never sent, and
// requeue_reads does not wait for room, so the queue can exceed its limit.
void ReadBuffer::set_connection_id(std::string connection_id, bool after_loss) {
    auto trace = create_trace("set_connection_id");
    trace.message(connection_id);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection_id = std::make_shared<const std::string>(std::move(connection_id));
    auto unsent = fetch_and_empty_input_queue();
    bool allowed = true;
    // With after_loss, one read past m_max_read_failures stops the whole held group. Example: with
    // a limit of 2, a read's third loss makes its count 3, and every held read is output and
    // counted in resubmission_limit.
    auto held = fetch_and_empty_submitted_reads(allowed, after_loss);
    trace.message("requeuing reads, total: " +
                  std::to_string(unsent.size() + (allowed ? held.size() : 0)));
    if (allowed) {
        trace.message("resending " + std::to_string(held.size()) + " reads previously sent");
        requeue_reads(held);
    } else {
        trace.message("Skipping requeuing reads due to repeated server failures, total: " +
                      std::to_string(held.size()));
        m_uncalled_reads.resubmission_limit += held.size();
        for (auto& read : held) {
            output_with_sub_reads_impl(std::move(read));
        }
    }
    requeue_reads(unsent);
    write_hftrace("set_connection_id", [this] { return queues_string(); });
}

// Caller holds m_mutex. Tags stay in m_tags_in_flight; the reads keep them when requeued, or give
// them up through output_with_sub_reads_impl.
std::deque<common::ReadHolder> ReadBuffer::fetch_and_empty_input_queue() {
    std::deque<common::ReadHolder> reads;
    for (auto& entry : m_queued_reads) {
        for (auto& read : entry) {
            reads.push_back(std::move(read));
        }
    }
    m_queued_reads.clear();
    m_message_queue_in.clear();
    m_num_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;
    return reads;
}

// requeue_allowed must be true on entry, since this only ever sets it false. Counts persist across
// losses per tag and are reset only when a read passes the limit.
std::deque<common::ReadHolder> ReadBuffer::fetch_and_empty_submitted_reads(bool& requeue_allowed, bool after_loss) {
    auto trace = create_trace("fetch_and_empty_submitted_reads");
    trace.message("num submitted reads: " + std::to_string(m_submitted_reads.size()));
    std::deque<common::ReadHolder> reads;
    for (auto& entry : m_submitted_reads) {
        if (!after_loss) {
            reads.push_back(std::move(entry.second));
            continue;
        }
        // operator[] inserts a count of 0 for a tag seen for the first time, so its first loss
        // makes it 1.
        const uint32_t count = ++m_resubmission_counts[entry.first];
        if (count > m_max_read_failures) {
            write_hftrace("fetch_and_empty_submitted_reads", [&] {
                return "Max resubmission count exceeded for read tag " + std::to_string(entry.first);
            });
            requeue_allowed = false;
        }
        reads.push_back(std::move(entry.second));
    }
    m_submitted_reads.clear();
    if (!requeue_allowed) {
        m_resubmission_counts.clear();
    }
    return reads;
}

// Caller holds m_mutex. A read that throws or yields no messages, such as one of 0 samples, cannot
// be resent: it is output and counted as not_resendable.
void ReadBuffer::requeue_reads(std::deque<common::ReadHolder>& reads) {
    for (auto& read : reads) {
        std::vector<ipc_tools::Message> messages;
        try {
            messages = create_read_messages(read, *m_connection_id);
        } catch (const std::exception&) {
            messages.clear();
        }
        if (messages.empty() || !all_built(messages)) {
            // It cannot travel again; the caller still gets it back.
            ++m_uncalled_reads.not_resendable;
            output_with_sub_reads_impl(std::move(read));
            continue;
        }
        queue_read_impl(read, std::move(messages));
    }
    reads.clear();
}

void ReadBuffer::return_unfinished_reads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return_unfinished_reads_impl();
}

// Caller holds m_mutex. Distinct read tags across the four holding places each add one to
// connection_ended. Example: read 7 submitted with two stored parts, plus read 9 unsent, adds 2.
void ReadBuffer::return_unfinished_reads_impl() {
    auto unsent = fetch_and_empty_input_queue();
    // A read counts once, however many of its parts are still here.
    std::unordered_set<uint64_t> unfinished;
    for (const auto& entry : m_submitted_reads) {
        unfinished.insert(entry.first);
    }
    for (const auto& read : unsent) {
        unfinished.insert(read.read_tag);
    }
    for (const auto& entry : m_temp_sub_reads) {
        unfinished.insert(entry.first.read_tag);
    }
    for (const auto& parent : m_retrieved_sub_reads) {
        unfinished.insert(parent.first);
    }
    m_uncalled_reads.connection_ended += unfinished.size();
    // Submitted reads go first and take their own parts with them, so the later loops output only
    // parts whose read was not submitted.
    for (auto& entry : m_submitted_reads) {
        output_with_sub_reads_impl(std::move(entry.second));
    }
    m_submitted_reads.clear();
    for (auto& read : unsent) {
        output_with_sub_reads_impl(std::move(read));
    }
    for (auto& entry : m_temp_sub_reads) {
        m_reads_out.push_back(std::move(entry.second));
    }
    m_temp_sub_reads.clear();
    for (auto& parent : m_retrieved_sub_reads) {
        for (auto& entry : parent.second) {
            m_reads_out.push_back(std::move(entry.second));
        }
    }
    m_retrieved_sub_reads.clear();
    m_tags_in_flight.clear();
    // Every ledger moves to m_output_replies, so the next get_reads_out or retire takes these
    // replies out of the totals.
    while (!m_reply_ledgers.empty()) {
        release_reply_ledger_impl(m_reply_ledgers.begin()->first);
    }
}

}  // namespace quorvel
