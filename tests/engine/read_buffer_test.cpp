/*
 * Tests ReadBuffer, which cuts reads into raw-data blocks and packs them into input-queue entries,
 * either one per read or batches of several reads. It tracks the entries a worker has submitted to
 * the server and hands finished reads back through an output queue. The helpers build reads with a
 * fixed sample pattern and decode each entry's messages into EntryInfo, so tests can compare block
 * sizes, tags and client ids. submit_all plays the worker: it takes each entry with
 * next_read_messages, then confirms it with reads_submitted. The tests cover backpressure,
 * duplicate tags, resending held reads when the connection id changes, sub-reads, counts of
 * uncalled reads, reply budgets, retirement and build failure.
 */
#include "quorvel/read_buffer.h"
#include "quorvel/reply_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Samples cycle through 0 to 999, and duration equals the sample count. The metadata is filled so
// block building succeeds; BuildFailureEndsIntake removes daq_offset to make it fail.
common::ReadHolder make_read(uint64_t tag, uint64_t samples) {
    auto read = common::ReadHolder::make_read();
    read.read_tag = tag;
    std::vector<int16_t> raw(samples);
    for (uint64_t i = 0; i < samples; ++i) {
        raw[i] = int16_t(i % 1000);
    }
    read.datasets[dataset::raw_data].own(std::move(raw));
    auto& metadata = read.metadata();
    metadata.duration = samples;
    metadata.read_id = "read-" + std::to_string(tag);
    metadata.strand_id = metadata.read_id;
    metadata.daq_offset = 1.0f;
    metadata.daq_scaling = 0.5f;
    metadata.sampling_rate = 4000.0f;
    metadata.start_time = 10;
    return read;
}

// block_size is the number of samples per block: 2500 samples at 1000 give blocks of 1000, 1000
// and 500. max_entries caps the input queue, where 1 lets a single entry fill it. max_failures
// becomes the limit reported as uncalled_reads().resubmission_limit.
std::shared_ptr<ReadBuffer> make_buffer(uint64_t block_size, uint64_t max_entries, uint64_t max_failures = 10) {
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->set_block_size(block_size);
    buffer->set_max_input_queue_size(max_entries);
    buffer->set_max_read_failures(max_failures);
    return buffer;
}

struct BlockInfo {
    uint32_t read_tag;
    uint32_t block_index;
    uint32_t num_blocks;
    uint32_t samples;
};

// What one input-queue entry looks like on the wire.
struct EntryInfo {
    bool batch{false};
    std::string client_id;
    std::vector<BlockInfo> blocks;
};

// A block with no raw data counts as zero samples.
BlockInfo block_info(const selvo_ipc::ReadBlockData* block) {
    return {block->read_tag(), block->block_index(), block->num_blocks(),
            block->raw_data() ? block->raw_data()->size() : 0};
}

// A PASS_READ_BATCH message contributes one block per read in the batch, and any other message
// contributes its single block. client_id is taken from the last message, so an entry whose
// messages disagree would not show it.
EntryInfo describe(std::vector<ipc_tools::Message>& messages) {
    EntryInfo info;
    for (auto& message : messages) {
        const auto* data = message.get_message_data();
        info.client_id = data->client_id() ? data->client_id()->str() : "";
        if (message.get_type() == ipc_tools::PASS_READ_BATCH) {
            info.batch = true;
            for (const auto* block : *data->content_as_ReadBatchData()->reads()) {
                info.blocks.push_back(block_info(block));
            }
        } else {
            info.blocks.push_back(block_info(data->content_as_ReadBlockData()));
        }
    }
    return info;
}

// Plays the worker: hands every queued entry to the submitted set.
std::vector<EntryInfo> submit_all(ReadBuffer& buffer) {
    std::vector<EntryInfo> entries;
    // Each pass moves one entry from the queue into the submitted set, so the loop ends once
    // nothing is left queued.
    while (buffer.num_queued_reads() > 0) {
        entries.push_back(describe(buffer.next_read_messages()));
        buffer.reads_submitted();
    }
    return entries;
}

// Encodes each read handed out as read_tag * 100 + sub_tag, so tag 2 with sub-tag 5 reads as 205.
// This relies on sub-tags staying below 100.
std::vector<uint64_t> tags_out(ReadBuffer& buffer) {
    std::list<common::ReadHolder> reads;
    buffer.get_reads_out(reads);
    std::vector<uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.read_tag * 100 + read.sub_tag);
    }
    return tags;
}

TEST(ReadBuffer, CutsReadsIntoRawBlocks) {
    struct Case {
        uint64_t samples;
        std::vector<uint32_t> block_samples;
    };
    // 1001 samples at a block size of 1000 give blocks of 1000 and 1. Every block carries its own
    // index and the read's total block count.
    const Case cases[] = {{100, {100}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
    for (const auto& c : cases) {
        auto buffer = make_buffer(1000, 20);
        auto read = make_read(7, c.samples);
        ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
        // Counts the whole read's samples, however many blocks it is cut into.
        EXPECT_EQ(buffer->num_samples_in_queued_reads(), c.samples);
        const auto entry = describe(buffer->next_read_messages());
        EXPECT_FALSE(entry.batch);
        ASSERT_EQ(entry.blocks.size(), c.block_samples.size()) << c.samples;
        for (size_t k = 0; k < entry.blocks.size(); ++k) {
            EXPECT_EQ(entry.blocks[k].samples, c.block_samples[k]);
            EXPECT_EQ(entry.blocks[k].block_index, k);
            EXPECT_EQ(entry.blocks[k].num_blocks, c.block_samples.size());
        }
    }
}

TEST(ReadBuffer, ShortReadsGoStraightOut) {
    auto buffer = make_buffer(1000, 20);
    // After set_no_more_data a 99-sample read is still taken, because it goes straight to the
    // output queue, while a 100-sample read is refused. This puts the cutoff for sending to the
    // server at 100 samples.
    buffer->set_no_more_data();
    auto short_read = make_read(1, 99);
    EXPECT_EQ(buffer->queue_read(short_read, 0), BufferQueueReadsResult::success);
    auto long_read = make_read(2, 100);
    EXPECT_EQ(buffer->queue_read(long_read, 0), BufferQueueReadsResult::no_more_data);
    // A refused read stays with the caller with its metadata intact, not moved from.
    EXPECT_TRUE(long_read.has_metadata());
    EXPECT_EQ(tags_out(*buffer), std::vector<uint64_t>{100});
}

TEST(ReadBuffer, PacksListsIntoBatchesAndSingles) {
    auto buffer = make_buffer(256000, 20);
    std::list<common::ReadHolder> reads;
    // At a block size of 256000: read 1 (50) is too short and goes straight out. Read 4 (300000)
    // is larger than one block, so it becomes a single entry of 256000 + 44000, placed ahead of
    // the batches. 2 and 3 fill a batch at 240000. 5 and 6 make 230000, and adding 7 would reach
    // 320000, so 7 ends the list in a batch of its own.
    const uint64_t samples[] = {50, 120000, 120000, 300000, 200000, 30000, 90000};
    for (size_t i = 0; i < 7; ++i) {
        reads.push_back(make_read(i + 1, samples[i]));
    }
    ASSERT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::success);
    EXPECT_TRUE(reads.empty());
    const auto entries = submit_all(*buffer);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_FALSE(entries[0].batch);
    ASSERT_EQ(entries[0].blocks.size(), 2u);
    EXPECT_EQ(entries[0].blocks[0].samples, 256000u);
    EXPECT_EQ(entries[0].blocks[1].samples, 44000u);
    const std::vector<std::vector<uint32_t>> batches = {{2, 3}, {5, 6}, {7}};
    for (size_t b = 0; b < batches.size(); ++b) {
        EXPECT_TRUE(entries[b + 1].batch);
        std::vector<uint32_t> tags;
        for (const auto& block : entries[b + 1].blocks) {
            tags.push_back(block.read_tag);
            EXPECT_EQ(block.num_blocks, 1u);
        }
        EXPECT_EQ(tags, batches[b]);
    }
    EXPECT_EQ(tags_out(*buffer), std::vector<uint64_t>{100});

    // A batch closed with one read gives that read to the singles.
    auto second = make_buffer(256000, 20);
    std::list<common::ReadHolder> more;
    more.push_back(make_read(1, 200000));
    more.push_back(make_read(2, 100000));
    more.push_back(make_read(3, 100000));
    ASSERT_EQ(second->queue_reads(more, 0), BufferQueueReadsResult::success);
    const auto second_entries = submit_all(*second);
    ASSERT_EQ(second_entries.size(), 2u);
    EXPECT_FALSE(second_entries[0].batch);
    EXPECT_TRUE(second_entries[1].batch);
    EXPECT_EQ(second_entries[1].blocks.size(), 2u);
}

TEST(ReadBuffer, FullQueueGivesReadsBackUntouched) {
    auto buffer = make_buffer(1000, 1);
    auto first = make_read(1, 500);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::success);

    auto single = make_read(2, 500);
    // With the one slot taken and a timeout of 0, the read is refused at once as timeout and left
    // intact.
    EXPECT_EQ(buffer->queue_read(single, 0), BufferQueueReadsResult::timeout);
    EXPECT_TRUE(single.has_metadata());

    std::list<common::ReadHolder> reads;
    for (uint64_t tag : {5, 3, 4}) {
        // Read 3 is short (50 samples) and would go straight to output if the call succeeded. Yet
        // after the 50 ms wait the whole list comes back in its original order 5, 3, 4, so nothing
        // from a refused call is kept.
        reads.push_back(make_read(tag, tag == 3 ? 50 : 2000));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(buffer->queue_reads(reads, 50), BufferQueueReadsResult::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    std::vector<uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.read_tag);
        EXPECT_TRUE(read.has_metadata());
    }
    EXPECT_EQ(tags, (std::vector<uint64_t>{5, 3, 4}));
}

TEST(ReadBuffer, WaitingCallIsReleasedByRoomOrByTheEnd) {
    auto buffer = make_buffer(1000, 1);
    auto first = make_read(1, 500);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::success);

    // testable_queue_read sets the flag once it starts waiting, so room is freed only after the
    // caller is blocked. This way it is the wake-up path that gets tested.
    kravel::utils::concurrency::Flag waiting;
    std::atomic<BufferQueueReadsResult> result{BufferQueueReadsResult::timeout};
    std::thread caller([&] {
        auto read = make_read(2, 500);
        result = buffer->testable_queue_read(read, 60000, &waiting);
    });
    waiting.wait();
    // Taking and submitting the one queued entry frees its slot and wakes the waiting call, which
    // then succeeds.
    buffer->next_read_messages();
    buffer->reads_submitted();
    caller.join();
    EXPECT_EQ(result.load(), BufferQueueReadsResult::success);

    kravel::utils::concurrency::Flag waiting_again;
    std::thread second_caller([&] {
        auto read = make_read(3, 500);
        result = buffer->testable_queue_read(read, 60000, &waiting_again);
    });
    waiting_again.wait();
    // Ending intake also wakes a waiting call, which returns no_more_data instead of timing out
    // after 60 s.
    buffer->set_no_more_data();
    second_caller.join();
    EXPECT_EQ(result.load(), BufferQueueReadsResult::no_more_data);
}

TEST(ReadBuffer, EntriesCarryTheIdOfTheConnectionTheyJoin) {
    auto buffer = make_buffer(1000, 1);
    buffer->set_connection_id("old");
    auto first = make_read(1, 500);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::success);

    // This call builds its messages with "old", then waits for room.
    kravel::utils::concurrency::Flag waiting;
    std::thread caller([&] {
        auto read = make_read(2, 500);
        EXPECT_EQ(buffer->testable_queue_read(read, 60000, &waiting), BufferQueueReadsResult::success);
    });
    waiting.wait();
    // Both read 1, queued under "old", and read 2, built under "old" while waiting, leave with
    // "new". The client id therefore follows the buffer at the time an entry is taken, not when it
    // was built.
    buffer->set_connection_id("new");
    EXPECT_EQ(describe(buffer->next_read_messages()).client_id, "new");
    buffer->reads_submitted();
    caller.join();
    const auto entries = submit_all(*buffer);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].client_id, "new");
}

TEST(ReadBuffer, RefusesTagsAlreadyInFlight) {
    auto buffer = make_buffer(1000, 20);
    auto read = make_read(4, 500);
    ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    auto same = make_read(4, 500);
    // Tag 4 is still queued, so a second read with that tag is refused.
    EXPECT_EQ(buffer->queue_read(same, 0), BufferQueueReadsResult::duplicate_tag);
    std::list<common::ReadHolder> twice;
    twice.push_back(make_read(8, 500));
    twice.push_back(make_read(8, 500));
    // A tag repeated within one list is refused as well, and both reads stay in the caller's list.
    EXPECT_EQ(buffer->queue_reads(twice, 0), BufferQueueReadsResult::duplicate_tag);
    EXPECT_EQ(twice.size(), 2u);

    // Once the read is back with the caller its tag may be used again.
    submit_all(*buffer);
    // Once read 4 has been submitted and retrieved, its tag is free, and the same read object,
    // left whole by the earlier refusal, is accepted.
    buffer->read_retrieved(4);
    EXPECT_EQ(buffer->queue_read(same, 0), BufferQueueReadsResult::success);
}

TEST(ReadBuffer, RefusesATagTwiceInOneCallWhereverItStands) {
    // The repeat comes at the end, at both ends of a longer list, or as two reads side by side. In
    // every case the whole call is refused, nothing is queued, and the list keeps its order.
    const std::vector<std::vector<uint64_t>> cases = {{5, 6, 5}, {9, 5, 6, 7, 8, 9}, {6, 6, 7}};
    for (const auto& tags : cases) {
        auto buffer = make_buffer(100000, 20);
        std::list<common::ReadHolder> reads;
        for (const auto tag : tags) {
            reads.push_back(make_read(tag, 500));
        }
        EXPECT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::duplicate_tag);
        ASSERT_EQ(reads.size(), tags.size());
        auto read = reads.begin();
        for (const auto tag : tags) {
            EXPECT_EQ((read++)->read_tag, tag);
        }
        EXPECT_EQ(buffer->num_queued_reads(), 0u);
    }
}

TEST(ReadBuffer, NewConnectionResendsHeldReadsFirst) {
    auto buffer = make_buffer(1000, 20);
    buffer->set_connection_id("a");
    std::list<common::ReadHolder> batch;
    for (uint64_t tag : {9, 2, 5}) {
        batch.push_back(make_read(tag, 200));
    }
    ASSERT_EQ(buffer->queue_reads(batch, 0), BufferQueueReadsResult::success);
    submit_all(*buffer);
    auto unsent = make_read(1, 300);
    ASSERT_EQ(buffer->queue_read(unsent, 0), BufferQueueReadsResult::success);

    // The new id causes the reads held by the old connection to be resent first, in ascending tag
    // order 2, 5, 9 and each as its own entry, followed by the unsent read 1. None of them is
    // handed back.
    buffer->set_connection_id("b");
    const auto entries = submit_all(*buffer);
    ASSERT_EQ(entries.size(), 4u);
    const uint32_t expected_order[] = {2, 5, 9, 1};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_FALSE(entries[i].batch);
        EXPECT_EQ(entries[i].client_id, "b");
        ASSERT_EQ(entries[i].blocks.size(), 1u);
        EXPECT_EQ(entries[i].blocks[0].read_tag, expected_order[i]);
    }
    EXPECT_TRUE(tags_out(*buffer).empty());
}

TEST(ReadBuffer, ResubmissionLimitGivesAllHeldReadsUp) {
    // A resubmission limit of 2: a read may be held across two connection changes but not three.
    auto buffer = make_buffer(1000, 20, 2);
    for (uint64_t tag : {3, 4}) {
        auto read = make_read(tag, 200);
        ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    }
    buffer->set_connection_id("c1");
    submit_all(*buffer);
    buffer->set_connection_id("c2");  // held once
    submit_all(*buffer);
    buffer->set_connection_id("c3");  // held twice
    submit_all(*buffer);
    auto unsent = make_read(6, 200);
    ASSERT_EQ(buffer->queue_read(unsent, 0), BufferQueueReadsResult::success);
    EXPECT_TRUE(tags_out(*buffer).empty());

    // Reads 3 and 4, now held a third time, are handed out and counted under resubmission_limit.
    // Read 6, which was never sent, stays queued.
    buffer->set_connection_id("c4");  // a third time: more than the limit
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{300, 400}));
    EXPECT_EQ(buffer->uncalled_reads().resubmission_limit, 2u);
    EXPECT_EQ(buffer->uncalled_reads().total(), 2u);
    EXPECT_EQ(buffer->num_queued_reads(), 1u);
    EXPECT_EQ(buffer->num_submitted_reads(), 0u);

    // The counts start again from zero.
    submit_all(*buffer);
    buffer->set_connection_id("c5");
    submit_all(*buffer);
    buffer->set_connection_id("c6");
    EXPECT_TRUE(tags_out(*buffer).empty());
    EXPECT_EQ(buffer->num_queued_reads(), 1u);
}

TEST(ReadBuffer, SubReadsFollowTheirParentOrGoAlone) {
    auto buffer = make_buffer(1000, 20);
    for (uint64_t tag : {1, 2}) {
        auto read = make_read(tag, 200);
        ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    }
    submit_all(*buffer);

    auto sub = make_read(1, 200);
    sub.sub_tag = 3;
    // The part is added for submitted read 1 with sub-tag 3. Retrieving the part while its parent
    // is still out holds the part back.
    buffer->add_temp_sub_read(sub);
    buffer->sub_read_retrieved(1, 3);
    EXPECT_TRUE(tags_out(*buffer).empty());
    // Retrieving the parent releases it first and then its waiting part, giving 100 then 103.
    buffer->read_retrieved(1);
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{100, 103}));

    // Here the parent is retrieved first, so the part added later goes out on its own when it is
    // retrieved: 200, then 201.
    buffer->read_retrieved(2);
    auto late = make_read(2, 200);
    late.sub_tag = 1;
    buffer->add_temp_sub_read(late);
    buffer->sub_read_retrieved(2, 1);
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{200, 201}));

    // Tag 2 is no longer tracked, so retrieving it again throws out_of_range.
    EXPECT_THROW(buffer->read_retrieved(2), std::out_of_range);
    buffer->sub_read_retrieved(9, 9);  // never added: ignored

    // A batch that names a read before its parts: retrieving the read takes
    // them along, and their own entries find nothing left.
    auto read = make_read(3, 200);
    ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    submit_all(*buffer);
    // get_submitted_read_holder and add_temp_sub_read return pointers to the reads held inside the
    // buffer. The batch names the parent, then parts 2 and 1, yet they come out as 300, 301, 302.
    std::vector<common::ReadHolder*> batch{buffer->get_submitted_read_holder(3)};
    for (uint64_t sub_tag : {2, 1}) {
        auto part = make_read(3, 200);
        part.sub_tag = sub_tag;
        batch.push_back(buffer->add_temp_sub_read(part));
    }
    buffer->reads_retrieved(batch);
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{300, 301, 302}));
    EXPECT_TRUE(buffer->all_reads_processed());
}

TEST(ReadBuffer, LostAndUnfinishedReadsComeBackUncalled) {
    auto buffer = make_buffer(1000, 20);
    for (uint64_t tag : {5, 4}) {
        auto read = make_read(tag, 200);
        ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    }
    submit_all(*buffer);
    // Treats every submitted read as lost on the server: they are handed out in ascending tag
    // order, 400 then 500, though queued as 5 then 4, and counted as lost_on_server.
    buffer->clear_submitted_reads();
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{400, 500}));
    EXPECT_EQ(buffer->uncalled_reads().lost_on_server, 2u);

    for (uint64_t tag : {7, 8, 9}) {
        auto read = make_read(tag, 200);
        ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    }
    // Each 200-sample read queued alone is its own entry, so one take and submit moves only read 7
    // to the server.
    buffer->next_read_messages();
    buffer->reads_submitted();  // 7 is held by the server, 8 and 9 unsent
    buffer->set_no_more_data();
    // Hands back both the read held by the server and the two unsent reads, counting all three as
    // connection_ended. With the two lost reads from before, the total is 5.
    buffer->return_unfinished_reads();
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{700, 800, 900}));
    EXPECT_TRUE(buffer->all_reads_processed());
    EXPECT_EQ(buffer->num_samples_in_queued_reads(), 0u);
    const UncalledReads uncalled = buffer->uncalled_reads();
    EXPECT_EQ(uncalled.lost_on_server, 2u);
    EXPECT_EQ(uncalled.connection_ended, 3u);
    EXPECT_EQ(uncalled.total(), 5u);
}

// A read's budget for replies lasts from its first sending until the caller
// takes it: through a resend, and while it waits in the output queue, however
// it got there. An unfinished part goes out with its read, never later on
// its own.
TEST(ReadBuffer, RepliesAreBudgetedFromSendingUntilHandedOut) {
    auto buffer = make_buffer(1000, 20);
    // Returns the samples of reads sent and not yet handed out, paired with the reply bytes
    // charged to them.
    const auto totals = [&] {
        const auto t = buffer->reply_totals();
        return std::make_pair(t.samples, t.bytes);
    };
    // reply_budget(0) is the allowance with nothing in flight. Below, the allowance is expected to
    // be reply_budget(2400) minus the 10000 bytes charged.
    const uint64_t empty_budget = reply_budget(0);
    EXPECT_EQ(buffer->reply_allowance(), empty_budget);
    for (uint64_t tag : {1, 2, 3}) {
        // Reads 1, 2 and 3 have 400, 800 and 1200 samples, which sum to 2400 once sent. Read 4 (50
        // samples) goes straight out and never counts.
        auto read = make_read(tag, 400 * tag);
        ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::success);
    }
    auto short_read = make_read(4, 50);
    ASSERT_EQ(buffer->queue_read(short_read, 0), BufferQueueReadsResult::success);
    EXPECT_EQ(totals(), std::make_pair(uint64_t(0), uint64_t(0))) << "nothing is sent yet";
    submit_all(*buffer);
    EXPECT_EQ(totals(), std::make_pair(uint64_t(2400), uint64_t(0)));

    buffer->charge_reply(1, 1000);
    auto part = make_read(2, 800);
    part.sub_tag = 5;
    buffer->add_temp_sub_read(part);
    buffer->charge_reply(2, 9000);
    // 1000 bytes charged to read 1 plus 9000 to read 2, whose part was just added, make 10000.
    EXPECT_EQ(buffer->reply_allowance(), reply_budget(2400) - 10000);

    buffer->set_connection_id("again");  // held reads resent: their ledgers stay
    submit_all(*buffer);
    EXPECT_EQ(totals(), std::make_pair(uint64_t(2400), uint64_t(10000)));

    buffer->read_retrieved(1);
    // Read 1 is already in the output queue. Clearing moves read 2, its unfinished part and read 3
    // there too, in that order, giving the 400, 100, 200, 205, 300 below. Their ledgers stay until
    // the reads are handed out.
    buffer->clear_submitted_reads();  // 2 (with its unfinished part) and 3 lost
    EXPECT_EQ(totals(), std::make_pair(uint64_t(2400), uint64_t(10000))) << "waiting in the output queue";
    EXPECT_EQ(tags_out(*buffer), (std::vector<uint64_t>{400, 100, 200, 205, 300}));
    // Handing the reads out releases all their samples and bytes, so the allowance returns to the
    // empty budget.
    EXPECT_EQ(totals(), std::make_pair(uint64_t(0), uint64_t(0)));
    EXPECT_EQ(buffer->reply_allowance(), empty_budget);

    // A tag taken again once its read is out has a ledger of its own.
    auto again = make_read(1, 1000);
    ASSERT_EQ(buffer->queue_read(again, 0), BufferQueueReadsResult::success);
    submit_all(*buffer);
    EXPECT_EQ(totals(), std::make_pair(uint64_t(1000), uint64_t(0)));
}

TEST(ReadBuffer, RetiredBufferHandsEverythingOverAndTakesNothing) {
    auto buffer = make_buffer(1000, 20);
    auto short_read = make_read(1, 50);
    ASSERT_EQ(buffer->queue_read(short_read, 0), BufferQueueReadsResult::success);
    auto queued = make_read(2, 200);
    ASSERT_EQ(buffer->queue_read(queued, 0), BufferQueueReadsResult::success);

    std::list<common::ReadHolder> reads;
    reads.push_back(make_read(9, 10));
    // retire appends what the buffer holds to the caller's list after its own read 9: short read 1
    // from the output queue, then queued read 2. Only read 2 counts as connection_ended.
    buffer->retire(reads);
    std::vector<uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.read_tag);
    }
    // The caller's list keeps what it held; a read left queued is not lost.
    EXPECT_EQ(tags, (std::vector<uint64_t>{9, 1, 2}));
    EXPECT_EQ(buffer->uncalled_reads().connection_ended, 1u);

    // Not even a read too short to send may land where nobody collects.
    auto late_short = make_read(3, 50);
    // After retiring, even reads short enough to skip the server are refused with no_more_data and
    // left with the caller. put_read_on_output_queue returns false and the output stays empty.
    EXPECT_EQ(buffer->queue_read(late_short, 0), BufferQueueReadsResult::no_more_data);
    EXPECT_TRUE(late_short.has_metadata());
    std::list<common::ReadHolder> late;
    late.push_back(make_read(4, 50));
    late.push_back(make_read(5, 200));
    EXPECT_EQ(buffer->queue_reads(late, 0), BufferQueueReadsResult::no_more_data);
    EXPECT_EQ(late.size(), 2u);
    EXPECT_FALSE(buffer->put_read_on_output_queue(late_short));
    EXPECT_EQ(buffer->num_reads_out(), 0u);
}

TEST(ReadBuffer, BuildFailureEndsIntake) {
    auto buffer = make_buffer(1000, 20);
    auto read = make_read(1, 500);
    read.metadata().daq_offset.reset();  // the block builder cannot write it
    // The read whose block cannot be built is refused with no_more_data and kept by the caller,
    // and the buffer records a failed error. Every later read is refused too, even a good one.
    EXPECT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::no_more_data);
    EXPECT_TRUE(read.has_metadata());
    EXPECT_EQ(buffer->get_error_state().code, ConnectionError::failed);
    auto good = make_read(2, 500);
    EXPECT_EQ(buffer->queue_read(good, 0), BufferQueueReadsResult::no_more_data);
}

}  // namespace
}  // namespace quorvel
