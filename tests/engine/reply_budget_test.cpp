#include "common/read_alignment/read_alignment_helper.h"
#include "quorvel/client.h"
#include "quorvel/read_buffer.h"
#include "quorvel/reply_budget.h"
#include "ipc_tools/decoded_reply_limit.h"
#include "ipc_tools/request_broker.h"
#include "ipc_tools/selvo_ipc_generated.h"

#include "support/engine_reads.h"
#include "support/resident_peak.h"
#include "support/stand_in_server.h"
#include "tools/stand_in/read_caller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// What replies may make the client hold, and the limit on one reply on the
// wire, against the stand-in: the largest legitimate replies pass whole, and
// anything larger is refused before the client holds it.
namespace quorvel {
namespace {

using test_support::make_read;
using test_support::proc_status;
using test_support::RequestLogEntry;
using test_support::ResidentPeak;
using test_support::SANITIZED;
using test_support::StandInServer;

// Long enough for a stand-in slowed down by a sanitizer.
constexpr unsigned QUERY_TIMEOUT_MS = 250;
constexpr unsigned long BLOCK_SIZE = 3000;
const std::string CONFIG = "si_dna_std.cfg";
constexpr uint64_t MIB = uint64_t(1) << 20;

// A connection takes what the replies that carry no reads need, what the
// reads it sends again need, and never less than the one before; a raise at
// least doubles it, and is never more than twice what the reads needed.
TEST(ReplyLimit, IsFixedPerConnectionAndRaisedByDoubling) {
    constexpr uint64_t FLOOR = ipc_tools::DEFAULT_MAX_REPLY_SIZE;
    const uint64_t long_read = 7920000;
    const uint64_t for_long = largest_read_reply(long_read, 0);
    ASSERT_EQ(for_long, 36 * long_read + 8 * MIB);
    struct Case {
        const char* name;
        uint64_t previous;
        uint64_t samples;
        uint64_t records;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
            {"first connection, nothing in flight", 0, 0, 0, FLOOR},
            {"reads to send again that fit the floor", 0, 7000000, 5 * MIB, FLOOR},
            {"reads to send again that need more", 0, long_read, 0, for_long},
            {"their records count too", 0, long_read, 5 * MIB, for_long + 5 * MIB},
            {"never below the connection before", 4 * FLOOR, long_read, 0, 4 * FLOOR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection_reply_limit(c.previous, c.samples, c.records), c.expected) << c.name;
    }

    EXPECT_EQ(raised_reply_limit(FLOOR, FLOOR + 1), 2 * FLOOR) << "a message just over: doubled";
    EXPECT_EQ(raised_reply_limit(FLOOR, 3 * FLOOR), 3 * FLOOR) << "a message needing more: what it needs";
    EXPECT_EQ(raised_reply_limit(std::numeric_limits<uint64_t>::max() / 2 + 1, std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max());
    // Whatever was needed, the raise covers it and is at most twice it.
    for (uint64_t current : {FLOOR, 2 * FLOOR, uint64_t(1) << 33}) {
        for (uint64_t needed : {current + 1, current + current / 3, 2 * current, 5 * current}) {
            const uint64_t raised = raised_reply_limit(current, needed);
            EXPECT_GE(raised, needed) << current << " " << needed;
            EXPECT_GE(raised, 2 * current) << current << " " << needed;
            EXPECT_LE(raised, 2 * needed) << current << " " << needed;
        }
    }
}

// Around the fields it carries, a reply entry adds tables, offsets, length
// prefixes and padding: with its samples sent back besides, and what its
// alignments take on the wire beyond the rows the client counts for them,
// they must fit the framing allowed for the shortest read sent.
TEST(ReplyLimit, FramingOfAReplyEntryFitsWhatTheLimitAllowsForIt) {
    // The longest genome name the decoder takes, and the most alignments a
    // read carries: primary, supplementary and two secondary.
    const std::string genome(252, 'g');
    constexpr unsigned ALIGNMENTS = 4;
    const auto batch_bytes = [&](unsigned entries, unsigned alignments) {
        flatbuffers::FlatBufferBuilder builder;
        std::vector<flatbuffers::Offset<selvo_ipc::ReadBlockData>> blocks;
        for (unsigned i = 0; i < entries; ++i) {
            std::vector<flatbuffers::Offset<selvo_ipc::AlignmentResults>> rows;
            for (unsigned k = 0; k < alignments; ++k) {
                rows.push_back(selvo_ipc::CreateAlignmentResultsDirect(builder, genome.c_str(), 1, 2, 3, 4, 5, 6, 7, 8,
                                                                       9, 0.1f, 0.2f, 0.3f, 10, "", 11, "", '+', 12,
                                                                       true, true));
            }
            const std::vector<uint8_t> empty;
            const auto called = selvo_ipc::CreateCalledBlockDataDirect(
                    builder, 1, 2, 3.0f, 4.0f, 5.0f, 6, 7, "", "",
                    selvo_ipc::CreateScalingDataDirect(builder, 1.0f, 2.0f, ""), &empty,
                    selvo_ipc::CreateBaseModDataDirect(builder, "", "", ""), &empty,
                    selvo_ipc::CreateBarcodeArrangementResultsDirect(
                            builder, "", "", "", 1.0f, selvo_ipc::CreateBarcodeResults(builder, 1.0f, 2, 3),
                            selvo_ipc::CreateBarcodeResults(builder, 1.0f, 2, 3)),
                    selvo_ipc::CreateTrimResults(builder, 1, 2), &rows, "", "", 1, "",
                    selvo_ipc::CreatePolyTailData(builder, 1, 2, 3, 4, 5, 6), &empty);
            const std::vector<int16_t> no_samples;
            blocks.push_back(selvo_ipc::CreateReadBlockDataDirect(
                    builder, 1, 2, 3, 4, 5, 6.0f, 7.0f, "", &no_samples, called, 8, "", 9, 10, 11.0f,
                    selvo_ipc::CreateDuplexPairingDataDirect(builder, 1, 2, ""), "", "", true, "", "", "", 12, 13.0f));
        }
        builder.Finish(selvo_ipc::CreateReadBatchDataDirect(builder, 1, &blocks));
        return uint64_t(builder.GetSize());
    };
    const uint64_t entry = batch_bytes(1, 0) - batch_bytes(0, 0);
    const uint64_t samples_sent_back = ReadBuffer::MIN_SAMPLES_TO_SEND * sizeof(int16_t);
    const uint64_t alignments = batch_bytes(1, ALIGNMENTS) - batch_bytes(1, 0);
    const uint64_t rows = ALIGNMENTS * common::ReadAlignmentHelper::create_alignment_table(0).row_size();
    const uint64_t beyond_rows = alignments - std::min(rows, alignments);
    std::cout << "an entry with every field set and empty adds " << entry << " bytes; " << ALIGNMENTS
              << " alignments with the longest genome name add " << alignments << " bytes, " << beyond_rows
              << " more than their rows" << std::endl;
    EXPECT_LE(entry + samples_sent_back + beyond_rows,
              REPLY_FRAMING_PER_SAMPLE * ReadBuffer::MIN_SAMPLES_TO_SEND);
}

// A server that answers well-formed but hostile replies.
struct Attack {
    const char* name;
    std::vector<std::string> commands;
    uint64_t samples = 200000;
    // A read refused in a returned batch makes the batch malformed.
    ConnectionError expected = ConnectionError::bad_reply;
};

std::ostream& operator<<(std::ostream& os, const Attack& attack) { return os << attack.name; }

class HostileServerTest : public ::testing::TestWithParam<Attack> {
protected:
    void SetUp() override { m_server.start(); }
    StandInServer m_server;
};

// Whatever the server sends, what it makes the client hold is bounded by the
// read the client sent: the attack ends as a bad reply (a malformed batch,
// when the reply is a returned batch), the read comes back
// once, uncalled, and resident memory grows by less than 64 MB plus four
// times the size of the read.
TEST_P(HostileServerTest, CannotMakeTheClientHoldMoreThanTheReadBounds) {
    const uint64_t SAMPLES = GetParam().samples;
    constexpr unsigned FINISH_BOUND_S = 10;
    const uint64_t limit_kb = 64 * 1024 + 4 * SAMPLES * sizeof(int16_t) / 1024;
    for (const auto& command : GetParam().commands) {
        m_server.control(command);
    }
    Client client(BLOCK_SIZE, 4, 1, true, nullptr);
    client.set_reconnect_timeout(std::chrono::seconds(2));
    ipc_tools::ConnectionInfo info;
    info.config_name = CONFIG;
    info.client_name = "engine-test";
    client.connect(m_server.endpoint(), QUERY_TIMEOUT_MS, 2, info);
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);

    // Past this the attack is stopped, before it takes the machine's memory.
    // A sanitizer shadows what is allocated, several times over.
    const uint64_t guard_kb = (SANITIZED ? 16 : 2) * limit_kb;
    ResidentPeak memory(std::max<uint64_t>(proc_status("VmRSS") + guard_kb, guard_kb), [&] { client.disconnect(); });
    auto read = make_read(1, SAMPLES);
    ASSERT_EQ(client.pass_read(read, 5000), ClientQueueReadsResult::success);
    const auto start = std::chrono::steady_clock::now();
    const bool finished = client.finish_by(FINISH_BOUND_S);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t peak_kb = memory.stop();

    std::list<common::ReadHolder> out;
    client.get_completed_reads(out, common::ReadPriority::medium);
    std::map<uint64_t, int> parts;
    for (const auto& part : out) {
        ASSERT_EQ(part.read_tag, 1u);
        EXPECT_EQ(++parts[part.sub_tag], 1) << "sub-read " << part.sub_tag << " twice";
        if (part.sub_tag == 0) {
            EXPECT_EQ(part.datasets.count(dataset::sequence), 0u) << "the read came back called";
        }
    }
    std::cout << GetParam().name << ": resident memory " << memory.start_kb() / 1024 << " MB at the start, peak "
              << peak_kb / 1024 << " MB (bound on its growth " << limit_kb / 1024 << " MB); finish took " << seconds << " s; "
              << parts.size() << " parts back" << std::endl;
    EXPECT_EQ(parts.count(0), 1u) << "the read did not come back";
    EXPECT_LE(parts.size(), 1 + SAMPLES / 100);
    EXPECT_FALSE(finished);
    EXPECT_LT(seconds, FINISH_BOUND_S + 1.0);
    EXPECT_EQ(client.get_connection_state().get_error_state().code, GetParam().expected)
            << to_string(client.get_connection_state().get_error_state());
    if (!SANITIZED) {
        EXPECT_LT(peak_kb - memory.start_kb(), limit_kb);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Attacks, HostileServerTest,
        ::testing::Values(
                // The first block claims 2^32-1 blocks and samples; every further
                // block brings 100,000 more bases.
                Attack{"endless_further_blocks", {"set return_batch 1", "set endless_block_bases 100000"}},
                // As many blocks as the read has samples: plausible, until
                // their bases outgrow the read.
                Attack{"further_blocks_beyond_the_read",
                       {"set return_batch 1", "set endless_block_bases 100000", "set endless_claimed_blocks 200000"}},
                // Every pull: the read's full results again, under a new sub tag.
                Attack{"sub_read_flood", {"set return_batch 1", "set sub_read_flood full"}},
                // Every pull: a sub-read without results, so that only their
                // number can bound them.
                Attack{"empty_sub_read_flood", {"set return_batch 1", "set sub_read_flood empty"}},
                // A small read split into parts of 2 MB strand ids each: texts
                // count as much as bases.
                Attack{"parts_with_large_texts",
                       {"set return_batch 1", "set sub_read_flood empty", "set padded_strand_id 2000000"},
                       20000},
                // One reply within the size a client takes, with a text far
                // beyond what a read of its size carries.
                Attack{"read_with_a_large_text", {"set return_batch 1", "set padded_strand_id 30000000"}, 20000},
                // The 20 parts of a read stored, then one completed batch
                // repeating every one of them, all naming one 12 MB strand
                // id: the reply is small, what its entries hold is not.
                Attack{"stored_parts_repeated_in_one_batch",
                       {"set return_batch 1", "set split_parts 21", "set repeated_parts 1",
                        "set repeated_parts_strand_id 12000000"},
                       200000,
                       ConnectionError::invalid_response},
                // Hundreds of stored parts repeated at once, each within what
                // the budget leaves, all of them together far beyond it.
                Attack{"hundreds_of_stored_parts_repeated_in_one_batch",
                       {"set return_batch 1", "set split_parts 401", "set repeated_parts 1",
                        "set repeated_parts_strand_id 262144"},
                       200000,
                       ConnectionError::invalid_response},
                // A strand id that leaves the read's results within the
                // budget, but not once more in the request for each further
                // block, which names the read by it.
                Attack{"further_blocks_asked_for_by_a_large_strand_id",
                       {"set return_batch 1", "set called_block_bases 100000", "set padded_strand_id 24000000"},
                       1000000}),
        [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

class ReplyLimitTest : public test_support::StandInServerTest {
protected:
    std::unique_ptr<Client> make_client(std::chrono::seconds window = std::chrono::seconds(300),
                                        unsigned long max_read_failures = 10) {
        auto client = std::make_unique<Client>(BLOCK_SIZE, 4, max_read_failures, false, nullptr);
        client->set_reconnect_timeout(window);
        return client;
    }
};

// Long reads passed at once, more than the first connection's limit lets
// fly together, while the server holds what it called for a while: the
// reads that would pass the limit wait, those in flight come back, and the
// client connects again to take larger replies. Every read comes back once
// and called, none is sent on two connections, nothing counts as a failure,
// and every request of a connection goes on the socket that made it.
TEST_F(ReplyLimitTest, ARampOfLongReadsRaisesTheLimitByConnectingAgain) {
    std::vector<uint64_t> samples;
    uint64_t total = 0;
    for (uint64_t i = 0; i < 24; ++i) {
        samples.push_back(250000 + (i * 174763) % 400001);
        total += samples.back();
    }
    ASSERT_GT(largest_read_reply(total, 0), ipc_tools::DEFAULT_MAX_REPLY_SIZE);
    std::vector<ClientStatus> statuses;
    std::mutex statuses_mutex;
    const size_t connects = m_server.requests_of("CONNECT").size();
    m_server.control("fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0");
    {
        // Messages as large as a read, so that each read is one message.
        Client client(1000000, 4, 10, false, nullptr);
        client.get_connection_state().register_change_handler(
                [&](ClientStatus status, std::shared_ptr<ClientConnectionStateSnapshot>) {
                    std::lock_guard<std::mutex> lock(statuses_mutex);
                    statuses.push_back(status);
                });
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        // Four polls of 2 s: longer than the server holds the reads, so the
        // client waits for them before it connects again.
        client.connect(m_server.endpoint(), 2000, 2, info);
        ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
        std::list<common::ReadHolder> reads;
        for (uint64_t tag = 1; tag <= samples.size(); ++tag) {
            reads.push_back(make_read(tag, samples[tag - 1]));
        }
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            m_server.control("clear_faults");
        });
        for (auto& read : reads) {
            EXPECT_EQ(client.pass_read(read, 60000), ClientQueueReadsResult::success);
        }
        const bool finished = client.finish_by(120);
        release.join();
        EXPECT_TRUE(finished) << client.uncalled_reads_message() << " "
                              << to_string(client.get_connection_state().get_error_state());
        std::list<common::ReadHolder> out;
        client.get_completed_reads(out, common::ReadPriority::medium);
        test_support::expect_each_read_once(out, samples.size(), true);
        EXPECT_EQ(client.uncalled_reads_message(), "");
    }
    const size_t connections = m_server.requests_of("CONNECT").size() - connects;
    EXPECT_GE(connections, 2u) << "the limit was never raised";
    EXPECT_LE(connections, 3u);
    // Each connection ended as any does, on its own socket.
    EXPECT_EQ(m_server.requests_of("DISCONNECT").size(), connections);
    std::map<uint64_t, unsigned> sent;
    for (const auto& request : m_server.requests_of("PASS_FIRST_RAW_BLOCK")) {
        for (const uint64_t tag : request.read_tags) {
            ++sent[tag];
        }
    }
    EXPECT_EQ(sent.size(), samples.size());
    for (const auto& [tag, count] : sent) {
        EXPECT_EQ(count, 1u) << "read " << tag << " sent again";
    }
    // connected, then the whole walk again for each new connection.
    std::lock_guard<std::mutex> lock(statuses_mutex);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ClientStatus::preparing_connection),
              static_cast<long>(connections));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ClientStatus::connected), static_cast<long>(connections));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ClientStatus::error), 0);
}

// A stop while a read waits for a connection that takes larger replies, the
// server holding the reads in flight: the client ends at once, without
// connecting again, and every read comes back once, uncalled.
TEST_F(ReplyLimitTest, AStopWhileTheLimitWaitsEndsAtOnceWithEveryReadBackOnce) {
    constexpr uint64_t READS = 8;
    constexpr uint64_t SAMPLES = 990000;
    ASSERT_GT(largest_read_reply(READS * SAMPLES, 0), ipc_tools::DEFAULT_MAX_REPLY_SIZE);
    const size_t connects = m_server.requests_of("CONNECT").size();
    m_server.control("fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0");
    Client client(1000000, 16, 10, false, nullptr);
    ipc_tools::ConnectionInfo info;
    info.config_name = CONFIG;
    info.client_name = "engine-test";
    // The wait for the held reads would last four polls of 2 s.
    client.connect(m_server.endpoint(), 2000, 2, info);
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
    for (uint64_t tag = 1; tag <= READS; ++tag) {
        auto read = make_read(tag, SAMPLES);
        ASSERT_EQ(client.pass_read(read, 30000), ClientQueueReadsResult::success);
    }
    // All but the last sent: that one waits.
    m_server.wait_for_log([&](const std::vector<RequestLogEntry>& log) {
        return std::count_if(log.begin(), log.end(), [](const RequestLogEntry& entry) {
                   return entry.kind == "PASS_FIRST_RAW_BLOCK";
               }) == static_cast<long>(READS - 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    client.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    std::list<common::ReadHolder> out;
    client.get_completed_reads(out, common::ReadPriority::medium);
    test_support::expect_each_read_once(out, READS, false);
    EXPECT_EQ(m_server.requests_of("CONNECT").size(), connects + 1) << "connected again after the stop";
    EXPECT_EQ(m_server.requests_of("PASS_FIRST_RAW_BLOCK").size(), READS - 1);
}

// A reply larger than the client takes ends the connection before any of it
// is held, at the first connection's limit and at one raised for a long
// read: a bad reply, which names the limit; the read comes back once,
// uncalled, and nothing more goes out on the socket left awaiting the reply.
TEST_F(ReplyLimitTest, ReplyLargerThanTheClientTakesIsNeverHeld) {
    struct Case {
        uint64_t samples;
        uint64_t limit;
        size_t connections;
    };
    // 8,000,000 samples need a larger limit than the first connection's: a
    // second connection raises it, doubled.
    for (const Case c : {Case{20000, ipc_tools::DEFAULT_MAX_REPLY_SIZE, 1},
                         Case{8000000, 2 * ipc_tools::DEFAULT_MAX_REPLY_SIZE, 2}}) {
        const uint64_t samples = c.samples;
        SCOPED_TRACE(std::to_string(samples) + " samples in flight");
        const uint64_t too_large = c.limit + (uint64_t(1) << 20);
        const uint64_t limit_kb = 64 * 1024 + 4 * samples * sizeof(int16_t) / 1024;
        m_server.control("set return_batch 1");
        m_server.control("set padded_strand_id " + std::to_string(too_large));
        const size_t connects = m_server.requests_of("CONNECT").size();
        const size_t disconnects = m_server.requests_of("DISCONNECT").size();
        Client client(BLOCK_SIZE, 4, 10, false, nullptr);
        client.set_reconnect_timeout(std::chrono::seconds(30));
        // Time for a loaded (or instrumented) stand-in to build and send the
        // reply within the wait, so that the drop is seen during it: it ends
        // the wait at once.
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        client.connect(m_server.endpoint(), 10000, 2, info);
        ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);

        auto read = make_read(1, samples);
        ResidentPeak memory(proc_status("VmRSS") + 2 * limit_kb, [&] { client.disconnect(); });
        ASSERT_EQ(client.pass_read(read, 5000), ClientQueueReadsResult::success);
        const bool finished = client.finish_by(120);
        const uint64_t peak_kb = memory.stop();

        std::list<common::ReadHolder> out;
        client.get_completed_reads(out, common::ReadPriority::medium);
        std::cout << "reply of " << too_large << " bytes: resident memory " << memory.start_kb() / 1024
                  << " MB at the start, peak " << peak_kb / 1024 << " MB (bound on its growth " << limit_kb / 1024
                  << " MB)"
                  << std::endl;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.front().read_tag, 1u);
        EXPECT_EQ(out.front().datasets.count(dataset::sequence), 0u);
        EXPECT_FALSE(finished);
        const ErrorState error = client.get_connection_state().get_error_state();
        EXPECT_EQ(error.code, ConnectionError::bad_reply) << to_string(error);
        EXPECT_NE(error.message.find("Reply to request: GET_FIRST_CALLED_BLOCK refused: larger than the "),
                  std::string::npos)
                << error.message;
        EXPECT_NE(error.message.find("larger than the " + std::to_string(c.limit) + " bytes this client takes"),
                  std::string::npos)
                << error.message;
        // Refused, not taken for a lost server: no further connection, and
        // no DISCONNECT behind the reply still awaited.
        EXPECT_EQ(m_server.requests_of("CONNECT").size(), connects + c.connections);
        EXPECT_EQ(m_server.requests_of("DISCONNECT").size(), disconnects + c.connections - 1);
        if (!SANITIZED) {
            EXPECT_LT(peak_kb - memory.start_kb(), limit_kb);
        }
    }
}

// A reply the budget takes is never refused on the wire, even past what the
// first connection takes: a long read raises the limit, and its reply
// filled to the last byte the budget leaves comes back called, while one
// byte more is the budget's bad reply, not the transport's.
TEST_F(ReplyLimitTest, TheBudgetAloneJudgesAReplyBeyondTheFloor) {
    constexpr uint64_t SAMPLES = 11000000;
    m_server.control("set return_batch 1");
    // All in one block: each request for a further block would carry the
    // padded strand id.
    m_server.control("set called_block_bases 100000000");
    const auto run = [&](uint64_t padded_strand_id) {
        m_server.control("set padded_strand_id " + std::to_string(padded_strand_id));
        auto client = make_client();
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        // Time for a loaded stand-in to build a reply this large.
        client->connect(m_server.endpoint(), 5000, 2, info);
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        auto read = make_read(1, SAMPLES);
        EXPECT_EQ(client->pass_read(read, 5000), ClientQueueReadsResult::success);
        const bool finished = client->finish_by(120);
        std::list<common::ReadHolder> out;
        client->get_completed_reads(out, common::ReadPriority::medium);
        EXPECT_EQ(out.size(), 1u);
        return std::make_tuple(finished, out.empty() ? common::ReadHolder::make_read() : std::move(out.front()),
                               client->get_connection_state().get_error_state());
    };
    // What the results take besides the strand id, which the server pads.
    const auto [plain_finished, plain, plain_error] = run(0);
    ASSERT_TRUE(plain_finished) << to_string(plain_error);
    const uint64_t others = reply_bytes(plain) - plain.metadata().strand_id.size();
    // The read may be given all of its budget, plus what its own record took.
    const auto sent = make_read(1, SAMPLES);
    const uint64_t room = reply_budget(SAMPLES) + reply_bytes(sent) - others;
    ASSERT_GT(room, ipc_tools::DEFAULT_MAX_REPLY_SIZE);

    const auto [finished, filled, error] = run(room);
    EXPECT_TRUE(finished) << to_string(error);
    EXPECT_EQ(filled.metadata().strand_id.size(), room);
    EXPECT_EQ(filled.datasets.count(dataset::sequence), 1u);

    const auto [over_finished, over, over_error] = run(room + 1);
    EXPECT_FALSE(over_finished);
    EXPECT_EQ(over.datasets.count(dataset::sequence), 0u);
    EXPECT_EQ(over_error.code, ConnectionError::bad_reply) << to_string(over_error);
    EXPECT_NE(over_error.message.find("bytes that the reads in flight leave room for"), std::string::npos)
            << over_error.message;
}

// The replies that carry no reads are limited by what a server's references
// make them: a SAM header just within the limit is taken whole; one past it
// fails the connection at once, naming the limit, instead of being tried
// again until the reconnect window closes.
TEST_F(ReplyLimitTest, SamHeaderUpToTheLimitIsTakenAndALargerOneFailsTheConnection) {
    const std::string reference = ::testing::TempDir() + "/header_reference.fa";
    std::ofstream(reference) << ">chr_standin_a\nACGT\n";
    struct Case {
        uint64_t header_bytes;
        bool connects;
    };
    // The reply wraps the header in a few hundred bytes of its own.
    for (const Case& c : {Case{ipc_tools::DEFAULT_MAX_REPLY_SIZE - 4096, true},
                          Case{ipc_tools::DEFAULT_MAX_REPLY_SIZE + 1, false}}) {
        SCOPED_TRACE(std::to_string(c.header_bytes) + " bytes of SAM header");
        m_server.control("set padded_sam_header " + std::to_string(c.header_bytes));
        auto client = make_client(std::chrono::seconds(300));
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        info.align_ref = reference;
        info.options.insert("align_ref", reference);
        const auto start = std::chrono::steady_clock::now();
        // Time for a loaded stand-in to build and send a header this large.
        client->connect(m_server.endpoint(), 10000, 2, info);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const ErrorState error = client->get_connection_state().get_error_state();
        if (c.connects) {
            ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected) << to_string(error);
            EXPECT_EQ(client->get_alignment_sam_header().size(), c.header_bytes);
            auto read = make_read(1, 5000);
            ASSERT_EQ(client->pass_read(read, 5000), ClientQueueReadsResult::success);
            EXPECT_TRUE(client->finish_by(60)) << to_string(client->get_connection_state().get_error_state());
        } else {
            EXPECT_NE(client->get_connection_state().get_status(), ClientStatus::connected);
            EXPECT_EQ(error.code, ConnectionError::bad_reply) << to_string(error);
            EXPECT_NE(error.message.find("Reply to request: GET_INDICES refused: larger than the " +
                                         std::to_string(ipc_tools::DEFAULT_MAX_REPLY_SIZE) + " bytes this client takes"),
                      std::string::npos)
                    << error.message;
            EXPECT_EQ(m_server.requests_of("GET_INDICES").size(), 2u) << "the larger header was asked for again";
            EXPECT_LT(seconds, 30.0);
        }
    }
}

// A reply that carries no reads makes the client hold at most twice its size
// plus 64 MB while it connects, whatever the reply's shape: the state of a
// server in small numbers once took 17 times its size as a document. Once
// connected, the client keeps one copy of the SAM header. A reply that
// decodes to more than it carries (two texts that share one) is a bad reply.
TEST_F(ReplyLimitTest, RepliesWithoutReadsHoldAtMostTwiceTheirSize) {
    // Under a sanitizer, where resident memory tells nothing, smaller
    // replies keep the test quick.
    const uint64_t SIZE = SANITIZED ? 20000000 : 100000000;
    // Past the allowance, so that the two ids read out to more than the
    // reply and the allowance.
    const uint64_t SHARED_SIZE = std::max<uint64_t>(SIZE * 2 / 5, 2 * ipc_tools::DECODED_REPLY_ALLOWANCE);
    const std::string reference = ::testing::TempDir() + "/held_reference.fa";
    std::ofstream(reference) << ">chr_standin_a\nACGT\n";
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        uint64_t reply_bytes;
        bool connects;
        // Checks what the client kept; answers the copies of the reply it
        // may keep once connected (0: no bound checked).
        std::function<unsigned(Client&)> check;
    };
    const std::vector<Case> cases = {
            {"SAM header", {"set padded_sam_header " + std::to_string(SIZE)}, SIZE, true,
             [&](Client& client) {
                 EXPECT_EQ(client.get_alignment_sam_header().size(), SIZE);
                 return 1u;
             }},
            {"state of small numbers", {"set padded_state_json " + std::to_string(SIZE)}, SIZE, true,
             [&](Client& client) {
                 EXPECT_EQ(client.get_connected_info().gpu_names, "Stand-in Device 0");
                 return 0u;
             }},
            {"state of many devices", {"set padded_state_json " + std::to_string(SIZE), "set state_padding devices"},
             SIZE, true,
             [&](Client& client) {
                 const std::string names = client.get_connected_info().gpu_names;
                 EXPECT_GT(names.size(), SIZE / 2);
                 EXPECT_EQ(names.rfind("Stand-in Device 0|Stand-in Device 1|Stand-in Device 10|", 0), 0u)
                         << names.substr(0, 100);
                 return 0u;
             }},
            // The connection and the client each keep the configuration.
            {"configuration", {"set padded_configs " + std::to_string(SIZE)}, SIZE, true,
             [&](Client& client) {
                 EXPECT_EQ(client.get_basecalling_config().model_version_id.size(), SIZE);
                 return 2u;
             }},
            {"connected reply of many items", {"set padded_connected " + std::to_string(SIZE)}, SIZE, true,
             [&](Client& client) {
                 EXPECT_EQ(client.get_connected_info().server_version, "7.4.0+stand-in");
                 return 0u;
             }},
            {"configuration whose two model ids share one text",
             {"set padded_configs " + std::to_string(SHARED_SIZE), "set shared_padding 2"}, SHARED_SIZE, false,
             nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* setting :
             {"padded_sam_header", "padded_state_json", "padded_configs", "padded_connected", "shared_padding"}) {
            m_server.control(std::string("set ") + setting + " 0");
        }
        m_server.control("set state_padding numbers");
        for (const auto& command : c.commands) {
            m_server.control(command);
        }
        auto client = make_client();
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        info.align_ref = reference;
        info.options.insert("align_ref", reference);
        const uint64_t limit_kb = (2 * c.reply_bytes + 64 * MIB) / 1024;
        ResidentPeak memory(proc_status("VmRSS") + 4 * limit_kb, [] {});
        // Time for a loaded stand-in to build and send a reply this large.
        client->connect(m_server.endpoint(), 10000, 2, info);
        const uint64_t peak_kb = memory.stop();
        ::malloc_trim(0);
        const uint64_t held_kb = proc_status("VmRSS") - memory.start_kb();
        std::cout << c.name << ": resident memory " << memory.start_kb() / 1024 << " MB at the start, peak "
                  << peak_kb / 1024 << " MB (bound on its growth " << limit_kb / 1024 << " MB), " << held_kb / 1024
                  << " MB held once connected" << std::endl;
        const ErrorState error = client->get_connection_state().get_error_state();
        if (c.connects) {
            ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected) << to_string(error);
            const unsigned copies = c.check(*client);
            if (copies > 0 && !SANITIZED) {
                EXPECT_LT(held_kb, (copies * c.reply_bytes + 64 * MIB) / 1024);
            }
        } else {
            EXPECT_NE(client->get_connection_state().get_status(), ClientStatus::connected);
            EXPECT_EQ(error.code, ConnectionError::bad_reply) << to_string(error);
        }
        if (!SANITIZED) {
            EXPECT_LT(peak_kb - memory.start_kb(), limit_kb);
        }
    }
}

// Every reply at the largest size a legitimate server sends passes whole:
// split reads, base-modification reads, reads with several alignments and
// their BED lines, and short reads, many of them held at once. Long reads
// held together, and the parts of a long read, come back in one completed
// batch larger than any fixed limit on a reply would take: they need the
// budget's rate a sample, as the short reads need its shared allowance.
// Parts the client holds already may all come again in one batch.
TEST_F(ReplyLimitTest, LargestLegitimateRepliesPass) {
    struct Case {
        const char* name;
        const char* config;
        bool aligned;
        unsigned split_parts;
        std::vector<uint64_t> samples;
        // Every read is held by the server until all are sent, then all
        // come back in one completed batch.
        bool one_batch = false;
        // The parts of a read come back one by one, then all again in one
        // completed batch before the read itself, as from a server that
        // called the read again.
        bool repeated = false;
    };
    const std::vector<Case> cases = {
            {"long reads with base modifications and alignments", "si_dna_std_modbases.cfg", true, 1,
             {400, 5000, 60000, 240000}},
            {"split reads", "si_dna_std_modbases.cfg", true, 2, {1000, 20000, 200000}},
            {"short reads, all held until the end", "si_dna_std_modbases.cfg", true, 1,
             std::vector<uint64_t>(2400, 100), true},
            {"unaligned reads", "si_dna_std.cfg", false, 1, {100, 20000, 900000}},
            {"the parts of a long read in one batch", "si_dna_std_modbases.cfg", true, 8, {7920000}, true},
            {"long reads in one batch", "si_dna_std_modbases.cfg", true, 1, std::vector<uint64_t>(8, 990000), true},
            {"the parts of long reads, repeated in one batch", "si_dna_std_modbases.cfg", true, 8,
             {7920000, 990000}, false, true},
    };
    const std::string folder = ::testing::TempDir();
    const std::string reference = folder + "/largest_reference.fa";
    const std::string bed = folder + "/largest_regions.bed";
    std::ofstream(reference) << ">chr_standin_a\nACGT\n";
    std::ofstream(bed) << "chr_standin_a\t0\t1000\tregion_0\n";
    m_server.control("set largest_results 1");
    for (const auto& c : cases) {
        m_server.control("set split_parts " + std::to_string(c.split_parts));
        m_server.control("set return_batch " +
                         std::to_string(c.one_batch ? c.samples.size() * c.split_parts : c.repeated ? 1 : 8));
        m_server.control(std::string("set repeated_parts ") + (c.repeated ? "1" : "0"));
        // No resubmission allowed: the reads a connection that takes larger
        // replies sends again are no resubmission.
        auto client = make_client(std::chrono::seconds(300), 0);
        ipc_tools::ConnectionInfo info;
        info.config_name = c.config;
        info.client_name = "engine-test";
        if (c.aligned) {
            info.align_ref = reference;
            info.bed_file = bed;
            info.options.insert("align_ref", reference);
            info.options.insert("bed_file", bed);
        }
        // Time for the stand-in to build a batch of thousands of reads.
        client->connect(m_server.endpoint(), 2000, 2, info);
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected) << c.name;
        if (c.one_batch) {
            m_server.control("fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0");
        }
        const size_t pulls_before = m_server.requests_of("GET_FIRST_CALLED_BLOCK").size();
        for (uint64_t tag = 1; tag <= c.samples.size(); ++tag) {
            auto read = make_read(tag, c.samples[tag - 1]);
            ASSERT_EQ(client->pass_read(read, 30000), ClientQueueReadsResult::success) << c.name;
        }
        if (c.one_batch) {
            // The stand-in calls a read as its last block arrives. Reads that
            // need more than the first connection takes make the client
            // connect again: once it has waited for the reads it sent on the
            // first, which this server holds, it sends them all again.
            uint64_t parts_held = 0;
            for (const uint64_t samples : c.samples) {
                parts_held += c.split_parts > 1 && samples >= c.split_parts * stand_in::SPLIT_MIN_SAMPLES_PER_PART
                                      ? c.split_parts
                                      : 1;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (m_server.held_reads() < parts_held && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_EQ(m_server.held_reads(), parts_held) << c.name;
            m_server.control("clear_faults");
        }
        EXPECT_TRUE(client->finish_by(120)) << c.name << ": " << client->uncalled_reads_message() << " "
                                            << to_string(client->get_connection_state().get_error_state());
        std::list<common::ReadHolder> out;
        client->get_completed_reads(out, common::ReadPriority::medium);
        std::map<uint64_t, unsigned> parts;
        bool aligned = !c.aligned;
        for (const auto& part : out) {
            ++parts[part.read_tag];
            EXPECT_EQ(part.datasets.count(dataset::sequence), 1u) << c.name << ": read " << part.read_tag;
            aligned = aligned || part.datasets.count(dataset::align_results) == 1;
        }
        EXPECT_EQ(parts.size(), c.samples.size()) << c.name;
        for (const auto& [tag, count] : parts) {
            const bool split = c.split_parts > 1 && c.samples[tag - 1] >= c.split_parts * stand_in::SPLIT_MIN_SAMPLES_PER_PART;
            EXPECT_EQ(count, split ? c.split_parts : 1u) << c.name << ": read " << tag;
        }
        EXPECT_TRUE(aligned) << c.name;
        EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::no_error) << c.name;
        const auto pulls = m_server.requests_of("GET_FIRST_CALLED_BLOCK");
        if (c.one_batch) {
            const auto with_reads = std::count_if(pulls.begin() + pulls_before, pulls.end(), [](const auto& pull) {
                return pull.reply != "NONE_PENDING";
            });
            EXPECT_EQ(with_reads, 1) << c.name << ": not in one batch";
        }
        if (c.repeated) {
            const auto batches = std::count_if(pulls.begin() + pulls_before, pulls.end(), [](const auto& pull) {
                return pull.reply == "RETURN_COMPLETED_BATCH";
            });
            EXPECT_EQ(uint64_t(batches), c.samples.size()) << c.name << ": the parts were not repeated";
        }
    }
}

}  // namespace
}  // namespace quorvel
