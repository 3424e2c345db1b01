/*
 * End-to-end tests of Client against a StandInServer driven by control commands. The parametrised
 * ClientFaultTest injects one fault per Scenario, passes reads singly and in batches, finishes,
 * and then checks three things. check_ledger checks that every accepted read came back exactly
 * once, with results equal to stand_in::call_read on the same samples. check_request_log checks
 * the client id, read order and DISCONNECT rules. The scenario fixes the end status and error.
 * ClientTest covers refusals at pass time, back-pressure after NOT_READY, and prompt stopping.
 * ClientTransportTest drops a TCP link, or restarts the server, under a live connection.
 */
#include "quorvel/client.h"

#include "support/engine_reads.h"
#include "support/stand_in_server.h"
#include "support/tcp_forwarder.h"
#include "tools/stand_in/request_log.h"
#include "tools/stand_in/read_caller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using test_support::make_read;
using test_support::RequestLogEntry;
using test_support::samples_of;
using test_support::StandInServer;

// Long enough for a stand-in slowed down by a sanitizer.
constexpr unsigned QUERY_TIMEOUT_MS = 250;
// Raw block size passed to each Client. raw_blocks_of divides sample counts by it.
constexpr unsigned long BLOCK_SIZE = 3000;
const std::string CONFIG = "si_dna_std.cfg";

// Sizes chosen so that reads travel as several raw blocks, as batches and
// straight back (fewer than 100 samples).
uint64_t samples_for(uint64_t tag) {
    // Tag 4 gives 7004 samples in 3 raw blocks. Tag 5 gives 905 in one block, tag 7 gives 2507 in
    // one block, and tag 6 gives 50, under the 100 that are sent at all.
    switch (tag % 4) {
    case 0: return 7000 + tag;
    case 1: return 900 + tag;
    case 2: return 50;
    default: return 2500 + tag;
    }
}

std::string text_of(const common::ReadHolder& read, dataset id) {
    const auto it = read.datasets.find(id);
    if (it == read.datasets.end()) {
        return "";
    }
    // Reads element_size - 1 bytes, leaving out the last byte the dataset counts. A missing
    // dataset gives "".
    return std::string(static_cast<const char*>(it->second.data), it->second.element_size - 1);
}

std::vector<uint8_t> bytes_of(const common::ReadHolder& read, dataset id) {
    const auto it = read.datasets.find(id);
    if (it == read.datasets.end()) {
        return {};
    }
    const auto* data = static_cast<const uint8_t*>(it->second.data);
    // Copies count bytes. A missing dataset gives an empty vector.
    return std::vector<uint8_t>(data, data + it->second.count);
}

struct Scenario {
    const char* name;
    // Control commands before connect, and right after it.
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::chrono::seconds reconnect_window{20};
    unsigned long max_read_failures = 10;
    unsigned file_load_timeout_s = 2;
    // The status and code the client must end in. Both are checked only when any_end is false.
    ClientStatus expected_status = ClientStatus::disconnected;
    ConnectionError expected_code = ConnectionError::no_error;
    // Whether every passed read must come back called.
    bool all_called = true;
    // Whether the run may end without a single connection.
    bool connects = true;
    // NO_MORE_DATA races finish: when every read is in before it fails, the
    // stopped worker ends with the time-out instead of reconnecting.
    bool any_end = false;
    // Whether the fault must have made the client connect again.
    bool reconnects = false;
    // The server splits every read into this many.
    unsigned split_parts = 1;
    // Something done to the server while reads are in flight.
    std::function<void(StandInServer&)> meddle;
};

std::ostream& operator<<(std::ostream& os, const Scenario& scenario) { return os << scenario.name; }

class ClientFaultTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        m_server.start();
        // The constructor arguments come from the scenario's read-failure limit, with the
        // reconnect window set just after.
        m_client = std::make_unique<Client>(BLOCK_SIZE, 4, GetParam().max_read_failures, true, nullptr);
        m_client->set_reconnect_timeout(GetParam().reconnect_window);
    }

    ipc_tools::ConnectionInfo info() const {
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        info.priority = 1;
        info.connection_timeout_ms = 15000;
        return info;
    }

    // Every read passed is recorded here; every one must come back once.
    void pass_all(uint64_t first_tag, uint64_t count) {
        std::list<common::ReadHolder> batch;
        for (uint64_t tag = first_tag; tag < first_tag + count; ++tag) {
            // Tags divisible by 3 are gathered for one pass_reads call. The rest go one at a time,
            // so both paths are exercised.
            if (tag % 3 == 0) {
                batch.push_back(make_read(tag, samples_for(tag)));
                continue;
            }
            auto read = make_read(tag, samples_for(tag));
            const auto result = m_client->pass_read(read, 20000);
            if (result == ClientQueueReadsResult::success) {
                m_accepted.insert(tag);
            } else {
                // Refusal is allowed only as not_accepting_reads, for example once the client has
                // stopped. A refused read is not recorded, so it is not expected back.
                EXPECT_EQ(result, ClientQueueReadsResult::not_accepting_reads);
            }
        }
        std::vector<uint64_t> batch_tags;
        for (const auto& read : batch) {
            batch_tags.push_back(read.read_tag);
        }
        const auto result = m_client->pass_reads(batch, 20000);
        if (result == ClientQueueReadsResult::success) {
            m_accepted.insert(batch_tags.begin(), batch_tags.end());
        } else {
            EXPECT_EQ(result, ClientQueueReadsResult::not_accepting_reads);
            // A refused batch stays whole in the caller's list.
            EXPECT_EQ(batch.size(), batch_tags.size());
        }
    }

    // Returns how many accepted reads, of those long enough to send, came
    // back without their results.
    uint64_t check_ledger(bool all_called, unsigned split_parts) {
        std::list<common::ReadHolder> out;
        m_client->get_completed_reads(out, common::ReadPriority::medium);
        std::map<std::pair<uint64_t, uint64_t>, int> seen;
        std::set<uint64_t> uncalled;
        // The same model ids and split count the client ran with, so that call_read predicts the
        // same parts the server returned.
        stand_in::CallSettings settings;
        settings.model_version_id = m_client->get_basecalling_config().model_version_id;
        settings.modbase_model_version_id = m_client->get_basecalling_config().modbase_model_version_id;
        settings.split_parts = split_parts;
        for (const auto& read : out) {
            ++seen[{read.read_tag, read.sub_tag}];
            EXPECT_EQ(m_accepted.count(read.read_tag), 1u) << "unexpected read " << read.read_tag;
            const bool called = read.datasets.count(dataset::sequence) > 0;
            if (!called) {
                // Reads under 100 samples are never sent and may come back uncalled in any
                // scenario. Only longer reads count as uncalled.
                EXPECT_FALSE(all_called && samples_for(read.read_tag) >= 100)
                        << "read " << read.read_tag << " came back uncalled";
                if (samples_for(read.read_tag) >= 100) {
                    uncalled.insert(read.read_tag);
                }
                continue;
            }
            // Rebuilds the read from its tag, with the same samples_of samples, so that the
            // expected call can be computed here.
            stand_in::RawRead raw;
            raw.read_tag = uint32_t(read.read_tag);
            raw.read_id = "read-" + std::to_string(read.read_tag);
            raw.strand_id = raw.read_id;
            raw.start_time = 1000 + read.read_tag;
            raw.num_tubrin_events = read.read_tag;
            raw.sampling_rate = 4000.0f;
            raw.samples = samples_of(read.read_tag, samples_for(read.read_tag));
            const auto expected = stand_in::call_read(raw, settings);
            const stand_in::CalledRead* match = nullptr;
            for (const auto& candidate : expected) {
                // Picks the expected part with the same sub_tag. A missing match fails the test.
                if (candidate.sub_tag == read.sub_tag) {
                    match = &candidate;
                }
            }
            EXPECT_NE(match, nullptr) << "read " << read.read_tag << " sub " << read.sub_tag;
            if (match == nullptr) {
                continue;
            }
            // Every part of a split read carries the samples of the whole read.
            const auto raw_data = read.datasets.find(dataset::raw_data);
            EXPECT_NE(raw_data, read.datasets.end()) << read.read_tag;
            if (raw_data == read.datasets.end()) {
                continue;
            }
            const auto* samples = static_cast<const int16_t*>(raw_data->second.data);
            EXPECT_EQ(std::vector<int16_t>(samples, samples + raw_data->second.count), raw.samples)
                    << read.read_tag;
            EXPECT_EQ(text_of(read, dataset::sequence), match->sequence) << read.read_tag;
            EXPECT_EQ(text_of(read, dataset::qstring), match->qstring) << read.read_tag;
            EXPECT_EQ(bytes_of(read, dataset::movement), match->moves) << read.read_tag;
            EXPECT_EQ(read.metadata().strand_id, match->strand_id);
            EXPECT_EQ(read.metadata().duration, match->duration);
        }
        // Each accepted read must come back once as sub-read 0. Split parts add further keys.
        for (uint64_t tag : m_accepted) {
            EXPECT_EQ((seen[{tag, 0}]), 1) << "read " << tag;
        }
        for (const auto& entry : seen) {
            EXPECT_EQ(entry.second, 1) << "read " << entry.first.first << " sub " << entry.first.second;
        }
        // Only reads long enough to send are counted, which makes this agree with finish_by's
        // result and the client's uncalled-reads message.
        return uncalled.size();
    }

    StandInServer m_server;
    std::unique_ptr<Client> m_client;
    std::set<uint64_t> m_accepted;
};

bool is_read_request(const std::string& kind) {
    return kind == "PASS_FIRST_RAW_BLOCK" || kind == "PASS_NEXT_RAW_BLOCK" || kind == "PASS_READ_BATCH";
}

bool is_connection_request(const std::string& kind) {
    return is_read_request(kind) || kind == "GET_FIRST_CALLED_BLOCK" || kind == "GET_NEXT_CALLED_BLOCK" ||
           kind == "NO_MORE_DATA" || kind == "DISCONNECT";
}

// Rounds up: 7004 samples give 3 blocks, and exactly 3000 gives 1.
uint64_t raw_blocks_of(uint64_t tag) { return (samples_for(tag) + BLOCK_SIZE - 1) / BLOCK_SIZE; }

// What the request log must show whatever went wrong.
void check_request_log(const std::vector<RequestLogEntry>& log, bool expect_disconnect) {
    std::string current_id;
    std::set<std::string> finished_ids;
    std::set<uint64_t> accepted_before;  // held by the server at some earlier connection
    std::set<uint64_t> accepted_now;
    size_t connects = 0;
    bool checking_resend = false;
    uint64_t last_resent = 0;
    bool resend_started = false;
    for (const auto& entry : log) {
        if (entry.kind == "CONNECT") {
            ++connects;
            current_id.clear();
            // At each CONNECT, reads the server had accepted move to accepted_before, and the new
            // connection starts with no id and no accepted reads.
            accepted_before.insert(accepted_now.begin(), accepted_now.end());
            accepted_now.clear();
            checking_resend = connects > 1;
            resend_started = false;
            continue;
        }
        // Requests without a real client id are skipped, such as those sent before the connection
        // has one.
        if (!is_connection_request(entry.kind) || entry.client_id.empty() || entry.client_id == "0") {
            continue;
        }
        if (current_id.empty()) {
            current_id = entry.client_id;
        }
        // Every request of one connection carries the id of its first request.
        EXPECT_EQ(entry.client_id, current_id) << entry.kind << " #" << entry.seq;
        if (entry.kind == "NO_MORE_DATA") {
            finished_ids.insert(entry.client_id);
        }
        if (is_read_request(entry.kind)) {
            // Once NO_MORE_DATA is sent on an id, no more reads may go out on it.
            EXPECT_EQ(finished_ids.count(entry.client_id), 0u) << "read sent after NO_MORE_DATA #" << entry.seq;
            const bool accepted = entry.reply == "RAW_BLOCK_ACCEPTED" || entry.reply == "BATCH_ACCEPTED";
            for (uint64_t tag : entry.read_tags) {
                // A read counts as held by the server once its batch is accepted, or its last raw
                // block is. Tag 4 counts when block_index 2 is accepted.
                if (accepted && (entry.kind == "PASS_READ_BATCH" ||
                                 uint64_t(entry.block_index + 1) == raw_blocks_of(tag))) {
                    accepted_now.insert(tag);
                }
            }
            // After a reconnect, the reads that were held before must be resent first, in rising
            // tag order. The check stops at the first single-read first block that was not held
            // before.
            if (checking_resend && entry.block_index <= 0 && entry.read_tags.size() == 1) {
                const uint64_t tag = entry.read_tags.front();
                if (accepted_before.count(tag) > 0) {
                    EXPECT_TRUE(!resend_started || tag > last_resent)
                            << "held read " << tag << " resent out of order #" << entry.seq;
                    resend_started = true;
                    last_resent = tag;
                } else {
                    checking_resend = false;  // from here on the unsent reads
                }
            }
        }
    }
    const auto disconnects = std::count_if(log.begin(), log.end(),
                                           [](const RequestLogEntry& e) { return e.kind == "DISCONNECT"; });
    // One DISCONNECT when one is expected, none otherwise. When it is sent, it is the last request
    // logged.
    EXPECT_EQ(disconnects, expect_disconnect ? 1 : 0);
    if (expect_disconnect && !log.empty()) {
        EXPECT_EQ(log.back().kind, "DISCONNECT");
    }
}

TEST_P(ClientFaultTest, EveryReadComesBackOnce) {
    const Scenario& scenario = GetParam();
    for (const auto& command : scenario.before) {
        m_server.control(command);
    }
    m_client->connect(m_server.endpoint(), QUERY_TIMEOUT_MS, scenario.file_load_timeout_s, info());
    for (const auto& command : scenario.after) {
        m_server.control(command);
    }
    // Thirty reads before the meddling, then ten after, so that a fault or restart lands while
    // reads are in flight.
    pass_all(1, 30);
    if (scenario.meddle) {
        scenario.meddle(m_server);
    }
    pass_all(31, 10);
    // Waits up to 60 for every read. The result is true only if all came back called.
    const bool processed = m_client->finish_by(60);
    const ConnectionError end_code = m_client->get_connection_state().get_error_state().code;
    // Skipped when the run's end depends on a race, as the NO_MORE_DATA time-out can.
    if (!scenario.any_end) {
        EXPECT_EQ(m_client->get_connection_state().get_status(), scenario.expected_status);
        EXPECT_EQ(end_code, scenario.expected_code)
                << to_string(m_client->get_connection_state().get_error_state());
    }
    if (scenario.all_called) {
        EXPECT_TRUE(processed);
    }
    if (scenario.connects) {
        EXPECT_FALSE(m_accepted.empty());
    } else {
        EXPECT_TRUE(m_accepted.empty());
    }
    const uint64_t uncalled = check_ledger(scenario.all_called, scenario.split_parts);
    // Whatever the cause, a read that came back uncalled fails finish and is
    // counted in the engine's account of it.
    EXPECT_EQ(processed, uncalled == 0);
    const std::string account = m_client->uncalled_reads_message();
    if (uncalled == 0) {
        EXPECT_EQ(account, "");
    } else {
        // The message starts with the count of uncalled reads, then a space.
        EXPECT_EQ(account.substr(0, account.find(' ')), std::to_string(uncalled)) << account;
    }

    // DISCONNECT goes out when a connection stood at the end, unless it was lost.
    const bool expect_disconnect = scenario.connects && end_code != ConnectionError::timed_out;
    // The log can only be read from a server that is still running. absent_longer_than_the_window
    // kills it.
    if (m_server.running()) {
        const auto log = m_server.request_log();
        check_request_log(log, expect_disconnect);
        if (scenario.reconnects) {
            EXPECT_GE(std::count_if(log.begin(), log.end(),
                                    [](const RequestLogEntry& e) { return e.kind == "CONNECT"; }),
                      2);
        }
    }
    // Disconnect after the checks must leave the client disconnected whatever the scenario's end
    // status was.
    m_client->disconnect();
    EXPECT_EQ(m_client->get_connection_state().get_status(), ClientStatus::disconnected);
}

// A scenario that ends in error with the given code. Reads may come back uncalled, and with
// connects false no read is ever accepted.
Scenario error_end(const char* name,
                   std::vector<std::string> before,
                   std::vector<std::string> after,
                   ConnectionError code,
                   bool connects = true) {
    Scenario scenario;
    scenario.name = name;
    scenario.before = std::move(before);
    scenario.after = std::move(after);
    scenario.expected_status = ClientStatus::error;
    scenario.expected_code = code;
    scenario.all_called = false;
    scenario.connects = connects;
    return scenario;
}

// A scenario that must end disconnected with no_error and every read called. before runs ahead of
// connect, and after runs once connected.
Scenario recovers(const char* name, std::vector<std::string> after, std::vector<std::string> before = {}) {
    Scenario scenario;
    scenario.name = name;
    scenario.after = std::move(after);
    scenario.before = std::move(before);
    return scenario;
}

const std::vector<std::string> MULTI_BLOCK = {"set called_block_bases 40", "set return_batch 3"};

// NO_MORE_DATA goes out once per connection; other kinds are hit mid-run.
std::string after_first(const std::string& kind) {
    // NO_MORE_DATA and PASS_READ_BATCH are faulted at their first occurrence. Other kinds are
    // faulted after two requests.
    return kind == "NO_MORE_DATA" || kind == "PASS_READ_BATCH" ? "" : " after=2";
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    list.push_back(recovers("clean_run", {}));
    {
        Scenario scenario = recovers("split_reads", {}, {"set split_parts 2", "set called_block_bases 60"});
        scenario.split_parts = 2;
        list.push_back(scenario);
    }
    {
        // The first pull brings two of the three parts of the first read,
        // then the server forgets every read it held: once the read is
        // resent, the two parts come again, in one batch.
        Scenario scenario = recovers("split_reads_resent", {"fault restart kind=GET_FIRST_CALLED_BLOCK after=1"},
                                     {"set split_parts 3", "set return_batch 2"});
        scenario.split_parts = 3;
        scenario.reconnects = true;
        list.push_back(scenario);
    }
    // A time-out at each request kind: the client reconnects and resends.
    for (const char* kind : {"PASS_FIRST_RAW_BLOCK", "PASS_NEXT_RAW_BLOCK", "PASS_READ_BATCH",
                             "GET_FIRST_CALLED_BLOCK", "GET_NEXT_CALLED_BLOCK", "NO_MORE_DATA"}) {
        // The server stays silent on this kind once, so the request times out.
        auto scenario = recovers(kind, {std::string("fault silent kind=") + kind + after_first(kind)}, MULTI_BLOCK);
        // A silent NO_MORE_DATA may end the run on its time-out rather than in a reconnect, so the
        // end state is left open.
        scenario.reconnects = std::string(kind) != "NO_MORE_DATA";
        scenario.any_end = !scenario.reconnects;
        list.push_back(scenario);
    }
    // A restart at each phase: the server forgets the connection.
    for (const char* kind : {"PASS_FIRST_RAW_BLOCK", "PASS_NEXT_RAW_BLOCK", "GET_FIRST_CALLED_BLOCK",
                             "GET_NEXT_CALLED_BLOCK", "NO_MORE_DATA"}) {
        // The server restarts on this kind and forgets the connection.
        auto scenario = recovers(kind, {std::string("fault restart kind=") + kind + after_first(kind)}, MULTI_BLOCK);
        scenario.reconnects = std::string(kind) != "NO_MORE_DATA";
        scenario.any_end = !scenario.reconnects;
        list.push_back(scenario);
    }
    {
        // Four restarts against a limit of one read failure. Reads may come back uncalled, yet the
        // client ends disconnected without error.
        Scenario scenario = recovers("restarts_beyond_the_limit",
                                     {"fault restart kind=GET_FIRST_CALLED_BLOCK count=4"}, {"set return_batch 1"});
        scenario.max_read_failures = 1;
        scenario.all_called = false;
        list.push_back(scenario);
    }
    {
        Scenario scenario = recovers("absent_shorter_than_the_window", {});
        // Down for 1.5 seconds inside a 20-second reconnect window, so the client reconnects and
        // every read comes back called.
        scenario.meddle = [](StandInServer& server) {
            server.kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            server.start();
        };
        list.push_back(scenario);
    }
    {
        Scenario scenario = error_end("absent_longer_than_the_window", {}, {}, ConnectionError::timed_out);
        // A 2-second window and a server that never returns, so the client gives up with
        // timed_out.
        scenario.reconnect_window = std::chrono::seconds(2);
        scenario.meddle = [](StandInServer& server) { server.kill(); };
        list.push_back(scenario);
    }
    list.push_back(recovers("loading_then_success", {}, {"set loading_polls 2"}));
    {
        // The configuration never finishes loading, so after the 1-second load timeout the connect
        // fails with file_load_timeout.
        Scenario scenario = error_end("loading_forever", {"fault reply kind=LOAD_CONFIG count=0 with=LOADING"},
                                      {}, ConnectionError::file_load_timeout, false);
        scenario.file_load_timeout_s = 1;
        list.push_back(scenario);
    }
    list.push_back(error_end("load_refused", {"fault reply kind=LOAD_CONFIG with=REQUEST_FAILED text=no"}, {},
                             ConnectionError::basecall_config_unavailable, false));
    list.push_back(error_end("connect_refused", {"fault reply kind=CONNECT with=INVALID_BARCODE_KIT"}, {},
                             ConnectionError::barcode_kit_unavailable, false));
    list.push_back(recovers("not_ready_on_first_block", {"fault not_ready kind=PASS_FIRST_RAW_BLOCK count=3"}));
    // NOT_READY on a later raw block is not retried like a first-block refusal. It ends the
    // connection with bad_reply.
    list.push_back(error_end("not_ready_on_later_block", {}, {"fault not_ready kind=PASS_NEXT_RAW_BLOCK"},
                             ConnectionError::bad_reply));
    {
        // The server drops held reads once, so some come back uncalled while the run still ends
        // cleanly.
        Scenario scenario = recovers("reads_lost", {"fault lose_reads kind=GET_FIRST_CALLED_BLOCK after=1"});
        scenario.all_called = false;
        list.push_back(scenario);
    }
    {
        // Further blocks whose read tag and block index were never written.
        auto before = MULTI_BLOCK;
        before.push_back("set bare_next_blocks 1");
        list.push_back(recovers("bare_next_blocks", {}, before));
    }
    list.push_back(error_end("corrupt_called_block", MULTI_BLOCK, {"fault corrupt kind=GET_FIRST_CALLED_BLOCK"},
                             ConnectionError::bad_reply));
    list.push_back(error_end("short_next_block", MULTI_BLOCK, {"fault short kind=GET_NEXT_CALLED_BLOCK"},
                             ConnectionError::bad_reply));
    list.push_back(error_end("foreign_batch_reply", {}, {"fault wrong_identifier kind=PASS_READ_BATCH"},
                             ConnectionError::bad_reply));
    // A SUCCESS reply where a raw-block reply belongs gives invalid_response rather than
    // bad_reply.
    list.push_back(error_end("unexpected_push_reply", {}, {"fault reply kind=PASS_FIRST_RAW_BLOCK with=SUCCESS"},
                             ConnectionError::invalid_response));
    return list;
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientFaultTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             // The index is appended because the same kind names appear in both
                             // the time-out and the restart loops.
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

class ClientTest : public test_support::StandInServerTest {
protected:
    // A 300-second window, so that no test here gives up reconnecting within its own run.
    std::unique_ptr<Client> make_client(std::chrono::seconds window = std::chrono::seconds(300)) {
        auto client = std::make_unique<Client>(BLOCK_SIZE, 4, 10, false, nullptr);
        client->set_reconnect_timeout(window);
        return client;
    }

    void connect(Client& client) {
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        client.connect(m_server.endpoint(), QUERY_TIMEOUT_MS, 2, info);
    }
};

TEST_F(ClientTest, RefusesReadsAtTheDoor) {
    auto client = make_client();
    auto early = make_read(1, 500);
    // Before connect the client accepts nothing.
    EXPECT_EQ(client->pass_read(early, 0), ClientQueueReadsResult::not_accepting_reads);

    // Reads stay queued while the server is not ready for them.
    m_server.control("fault not_ready kind=PASS_FIRST_RAW_BLOCK count=0");
    connect(*client);
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);

    // A tag that does not fit in 32 bits is refused.
    auto too_big = make_read(uint64_t(1) << 32, 500);
    EXPECT_EQ(client->pass_read(too_big, 0), ClientQueueReadsResult::bad_read);
    for (float rate : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto read = make_read(2, 500);
        read.metadata().sampling_rate = rate;
        // A zero, negative, NaN or infinite rate is refused, and the read keeps its metadata.
        EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::bad_read) << rate;
        EXPECT_TRUE(read.has_metadata());
    }
    auto first = make_read(5, 500);
    ASSERT_EQ(client->pass_read(first, 0), ClientQueueReadsResult::success);
    auto same_tag = make_read(5, 500);
    // A tag already in flight is refused.
    EXPECT_EQ(client->pass_read(same_tag, 0), ClientQueueReadsResult::bad_read);

    std::list<common::ReadHolder> list;
    list.push_back(make_read(6, 500));
    list.push_back(make_read(7, 500));
    list.back().metadata().sampling_rate = 0.0f;
    // One bad read refuses the whole batch, and the list keeps both reads.
    EXPECT_EQ(client->pass_reads(list, 0), ClientQueueReadsResult::bad_read);
    EXPECT_EQ(list.size(), 2u);

    client->set_no_more_data();
    auto late = make_read(8, 500);
    EXPECT_EQ(client->pass_read(late, 0), ClientQueueReadsResult::not_accepting_reads);

    m_server.control("clear_faults");
    EXPECT_TRUE(client->finish_by(30));
    std::list<common::ReadHolder> out;
    client->get_completed_reads(out, common::ReadPriority::low);
    ASSERT_EQ(out.size(), 1u);
    // Only tag 5 was accepted, so only it comes back. DISCONNECT follows once.
    EXPECT_EQ(out.front().read_tag, 5u);
    EXPECT_EQ(m_server.requests_of("DISCONNECT").size(), 1u);
}

TEST_F(ClientTest, FinishThatRunsOutOfTimeIsNotSuccess) {
    auto client = make_client();
    // The server accepts the read but never has it ready.
    m_server.control("fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0");
    connect(*client);
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    auto read = make_read(3, 500);
    ASSERT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::success);

    // The worker hands the read back uncalled when it ends, which empties the
    // buffer; finish must still report that the run did not complete.
    EXPECT_FALSE(client->finish_by(1));
    std::list<common::ReadHolder> out;
    client->get_completed_reads(out, common::ReadPriority::low);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().read_tag, 3u);
    // The read comes back without a sequence.
    EXPECT_EQ(out.front().datasets.count(dataset::sequence), 0u);
}

TEST_F(ClientTest, NotReadyHoldsTheRefusedReadBackWhileACallerStreams) {
    constexpr uint64_t REFUSALS = 60;
    // Room for every read the caller passes, so that each one it queues
    // could wake the worker early.
    Client client(BLOCK_SIZE, 5000, 10, false, nullptr);
    client.set_reconnect_timeout(std::chrono::seconds(300));
    m_server.control("fault not_ready kind=PASS_FIRST_RAW_BLOCK count=" + std::to_string(REFUSALS));
    connect(client);
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);

    auto refusals = [](const std::vector<RequestLogEntry>& log) {
        return std::count_if(log.begin(), log.end(), [](const RequestLogEntry& e) { return e.reply == "NOT_READY"; });
    };
    std::set<uint64_t> accepted;
    // One read a millisecond, for as long as the server refuses pushes.
    for (uint64_t tag = 1; tag <= 3000; ++tag) {
        auto read = make_read(tag, 500);
        ASSERT_EQ(client.pass_read(read, 5000), ClientQueueReadsResult::success);
        accepted.insert(tag);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Every 50 reads, stop once all 60 refusals have been served.
        if (tag % 50 == 0 && refusals(m_server.request_log()) >= int64_t(REFUSALS)) {
            break;
        }
    }
    EXPECT_TRUE(client.finish_by(60));

    const auto log = m_server.request_log();
    // Exactly 60 refusals, so no read was refused more often than the fault allows.
    EXPECT_EQ(refusals(log), int64_t(REFUSALS));
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].reply != "NOT_READY") {
            continue;
        }
        // The pause starts when the turn is over: after its pull, if it had one.
        int64_t turn_end_us = log[i].t_us;
        // If the turn also pulled and got NONE_PENDING, it ends at that pull.
        if (i + 1 < log.size() && log[i + 1].kind == "GET_FIRST_CALLED_BLOCK" && log[i + 1].reply == "NONE_PENDING") {
            turn_end_us = log[i + 1].t_us;
        }
        size_t resend = i + 1;
        while (resend < log.size() && log[resend].kind != "PASS_FIRST_RAW_BLOCK") {
            ++resend;
        }
        ASSERT_LT(resend, log.size()) << "refused read " << log[i].read_tags.front() << " never resent";
        // The next first-block push after a refusal carries the same read.
        EXPECT_EQ(log[resend].read_tags, log[i].read_tags) << "#" << log[resend].seq;
        // Later is fine; earlier overrides the server's back-pressure.
        EXPECT_GE(log[resend].t_us - turn_end_us, 10000) << "refused read resent early, #" << log[resend].seq;
    }

    std::list<common::ReadHolder> out;
    client.get_completed_reads(out, common::ReadPriority::medium);
    EXPECT_EQ(test_support::expect_each_read_once(out, accepted.size(), true), accepted);
}

TEST_F(ClientTest, StopsPromptlyWhileTheServerIsGone) {
    auto client = make_client();
    connect(*client);
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    for (uint64_t tag = 1; tag <= 6; ++tag) {
        auto read = make_read(tag, 4000);
        ASSERT_EQ(client->pass_read(read, 5000), ClientQueueReadsResult::success);
    }
    // Six reads of 4000 samples are in flight when the server disappears.
    m_server.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // now reconnecting

    const auto start = std::chrono::steady_clock::now();
    client->disconnect();
    // Disconnect must stop the reconnect loop within 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);

    // Every read comes back, called or not.
    std::list<common::ReadHolder> out;
    client->get_completed_reads(out, common::ReadPriority::medium);
    std::set<uint64_t> tags;
    for (const auto& read : out) {
        EXPECT_TRUE(tags.insert(read.read_tag).second);
    }
    // All six reads come back exactly once, called or not.
    EXPECT_EQ(tags.size(), 6u);
}

TEST_F(ClientTest, ConnectAndDestructionReturnWhenNoServerAnswers) {
    m_server.kill();
    auto client = make_client();
    // connect blocks while no server answers, so it runs on its own thread and disconnect releases
    // it.
    std::thread connecting([&] { connect(*client); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    client->disconnect();
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);

    auto abandoned = make_client();
    std::thread again([&] { connect(*abandoned); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto destroyed = std::chrono::steady_clock::now();
    // Destruction from another thread would race with connect(); here the
    // connecting thread is released by the stop and joined first.
    abandoned->finish_by(1);
    again.join();
    abandoned.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed, std::chrono::seconds(5));
}

TEST_F(ClientTest, FinishAndDisconnectMayRace) {
    auto client = make_client();
    connect(*client);
    for (uint64_t tag = 1; tag <= 8; ++tag) {
        auto read = make_read(tag, 1200);
        ASSERT_EQ(client->pass_read(read, 1000), ClientQueueReadsResult::success);
    }
    // finish_by(0) and disconnect run at once. Neither may lose a read or leave the client active.
    std::thread finishing([&] { client->finish_by(0); });
    std::thread disconnecting([&] { client->disconnect(); });
    finishing.join();
    disconnecting.join();
    EXPECT_FALSE(client->connection_status_is_active());
    std::list<common::ReadHolder> out;
    client->get_completed_reads(out, common::ReadPriority::medium);
    // All eight reads come back.
    EXPECT_EQ(out.size(), 8u);
}

// A network drop, or a restart of the server on its address: ZeroMQ connects
// the client's socket again by itself, and the next request reaches the
// server under a new routing id, as from a new socket. The server knows a
// client by the id its requests carry, so the connection goes on as it was.
class ClientTransportTest : public ::testing::Test {
protected:
    // Long enough for the socket to connect again (ZeroMQ waits 100 ms
    // before it tries) with the request waiting in it.
    static constexpr unsigned TRANSPORT_QUERY_TIMEOUT_MS = 2000;
    // Reads per case. The client's queue is twice this.
    static constexpr uint64_t READS = 20;

    static StandInServer::Options transport_broken(std::vector<std::string> arguments = {}) {
        StandInServer::Options options;
        options.arguments = std::move(arguments);
        // This test drops the transport or restarts the server itself.
        options.socket_notes_expected = true;
        return options;
    }

    static ipc_tools::ConnectionInfo info() {
        ipc_tools::ConnectionInfo info;
        info.config_name = CONFIG;
        info.client_name = "engine-test";
        return info;
    }

    static std::unique_ptr<Client> make_client() {
        auto client = std::make_unique<Client>(BLOCK_SIZE, 2 * READS, 10, false, nullptr);
        client->set_reconnect_timeout(std::chrono::seconds(60));
        return client;
    }

    static void pass_reads(Client& client) {
        for (uint64_t tag = 1; tag <= READS; ++tag) {
            // 200 extra samples put every read at or above 100 samples, so each one is sent and
            // must come back called.
            auto read = make_read(tag, samples_for(tag) + 200);
            ASSERT_EQ(client.pass_read(read, 5000), ClientQueueReadsResult::success) << tag;
        }
    }

    // Every read back once, called, over the one connection the client
    // made, which it ended itself; the server refused nothing.
    static void expect_one_connection_served(Client& client, const StandInServer& server) {
        EXPECT_TRUE(client.finish_by(60)) << client.uncalled_reads_message() << " "
                                          << to_string(client.get_connection_state().get_error_state());
        std::list<common::ReadHolder> out;
        client.get_completed_reads(out, common::ReadPriority::medium);
        // Every one of the 20 reads back once, with results.
        test_support::expect_each_read_once(out, READS, true);
        const auto log = server.request_log();
        for (const auto& entry : log) {
            EXPECT_NE(entry.reply, "BAD_REQUEST") << entry.kind << " #" << entry.seq;
        }
        // One CONNECT and one DISCONNECT: the link drop or restart never made the client start
        // over.
        EXPECT_EQ(server.requests_of("CONNECT").size(), 1u);
        EXPECT_EQ(server.requests_of("DISCONNECT").size(), 1u);
    }

    static bool has_note(const std::vector<RequestLogEntry>& log, const std::string& kind, const char* note) {
        // True if some request of this kind was logged with the given socket note.
        return std::any_of(log.begin(), log.end(),
                           [&](const RequestLogEntry& e) { return e.kind == kind && e.socket_note == note; });
    }
};

TEST_F(ClientTransportTest, ATcpDropLeavesTheConnectionServed) {
    struct Case {
        const char* name;
        // Whether the server holds the reads while the link drops, between
        // two pulls, or the client is idle, between two heartbeats.
        bool holding;
        const char* first_request_after;
    };
    // idle drops the link between heartbeats. The other case drops it while the server holds all
    // reads and answers every pull with NONE_PENDING.
    for (const Case& c : {Case{"idle", false, "HEARTBEAT_PING"},
                          Case{"holding reads between pulls", true, "GET_FIRST_CALLED_BLOCK"}}) {
        SCOPED_TRACE(c.name);
        StandInServer server(transport_broken());
        server.start();
        // Forwards TCP to the server's ipc path, so the test can cut the link without touching the
        // server.
        test_support::TcpForwarder link(server.endpoint().substr(std::string("ipc://").size()));
        auto client = make_client();
        client->connect(link.address(), TRANSPORT_QUERY_TIMEOUT_MS, 2, info());
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);

        if (c.holding) {
            server.control("fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0");
            pass_reads(*client);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Waits up to 30 seconds for the server to hold all 20 reads.
            while (server.held_reads() < READS && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(server.held_reads(), READS);
        } else {
            server.wait_for_log([](const std::vector<RequestLogEntry>& log) {
                return std::any_of(log.begin(), log.end(), [](const RequestLogEntry& e) {
                    // A heartbeat with a real client id shows that the connection is up and idle.
                    return e.kind == "HEARTBEAT_PING" && e.client_id != "0" && !e.client_id.empty();
                });
            });
        }
        // One link was open, so one is cut.
        EXPECT_EQ(link.drop_connections(), 1u);
        // The client's next request comes over a link of its own making, and
        // is served as the connection's.
        server.wait_for_log([&](const std::vector<RequestLogEntry>& log) {
            // The first such request after the drop arrives from a new socket, noted as moved, and
            // is still served as this connection's request.
            return has_note(log, c.first_request_after, stand_in::SOCKET_NOTE_MOVED);
        });
        // The client's socket reconnected through the forwarder, making a second link.
        EXPECT_EQ(link.connections_taken(), 2u);
        if (c.holding) {
            server.control("clear_faults");
        } else {
            pass_reads(*client);
        }
        expect_one_connection_served(*client, server);
    }
}

TEST_F(ClientTransportTest, AServerRestartedWhileItLoadsTheConfigurationIsServed) {
    // The server answers LOADING to three polls before the configuration is ready.
    StandInServer server(transport_broken({"--loading-polls", "3"}));
    server.start();
    auto client = make_client();
    // A 30-second load timeout leaves room for the restart during connect.
    std::thread connecting([&] { client->connect(server.endpoint(), TRANSPORT_QUERY_TIMEOUT_MS, 30, info()); });
    server.wait_for_log([](const std::vector<RequestLogEntry>& log) {
        return !log.empty() && log.back().kind == "LOAD_CONFIG" && log.back().reply == "LOADING";
    });
    // Between two polls, which come every 500 ms: the answer to the last one
    // has gone out by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Entries from this index on were logged by the restarted server.
    const size_t before_restart = server.request_log().size();
    server.kill();
    server.start();
    connecting.join();
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected)
        << to_string(client->get_connection_state().get_error_state());
    const auto log = server.request_log();
    ASSERT_GT(log.size(), before_restart);
    // The restarted server's first request is the next load poll, with no new greeting, and it is
    // answered as part of the same connection.
    EXPECT_EQ(log[before_restart].kind, "LOAD_CONFIG");
    EXPECT_EQ(log[before_restart].socket_note, stand_in::SOCKET_NOTE_NO_GREETING)
        << "the socket, connected again, carries on with its next poll";
    pass_reads(*client);
    expect_one_connection_served(*client, server);
}

}  // namespace
}  // namespace quorvel
