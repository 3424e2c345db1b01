/*
 * Exercises the Quorvel client against a separate test server whose behaviour is set by scenario
 * lines ("fault ...") at start and by control() commands later. Each test builds reads with
 * make_read, applies quick_params, connects, passes reads, then finishes or disconnects and
 * collects completed reads. The checks cover the result code of each call in each connection
 * state, the error text, and what the server received through requests_of(). They also check that
 * every read passed comes back exactly once, called or uncalled, across reconnects, lost reads and
 * a concurrent collector.
 */
#include "apps/quorvel.h"

#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Quorvel;
using apps::Read;
using apps::Result;
using plim::data_wrappers::v3::Metadata;
using test_support::StandInServer;

// The server echoes this name back as config_name in the basecalling config.
const std::string CONFIG = "si_dna_std.cfg";

// Builds a read that passes validation: raw data, read_id, daq scaling, sampling rate and a start
// time that differs per tag.
Read make_read(uint64_t tag, std::size_t samples) {
    Read read;
    read.set_read_tag(tag);
    std::vector<int16_t> signal(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // Values stay within 450 to 749 because the modulus is 300; for tag 1 the first sample is
        // 450 + 11 = 461.
        signal[i] = int16_t(450 + (i * 37 + tag * 11) % 300);
    }
    read.get_datasets()[dataset::raw_data].own(std::move(signal));
    auto& metadata = read.get_metadata();
    metadata.read_id = "read-" + std::to_string(tag);
    metadata.daq_offset = 4.0f;
    metadata.daq_scaling = 0.2f;
    metadata.sampling_rate = 5000.0f;
    metadata.start_time = 100 * tag;
    return read;
}

// Short query time-outs and a short reconnect window keep the failing cases quick.
Metadata quick_params() {
    // The time-outs are inserted as uint32_t: under a listed key, a value of another type is
    // ignored.
    Metadata params;
    params.insert("query_timeout", uint32_t(300));
    params.insert("reconnect_timeout", uint32_t(1));
    params.insert("server_file_load_timeout", uint32_t(1));
    return params;
}

// No server exists at this address; each call must answer from the client's own state.
TEST(QuorvelFacade, BeforeConnectNothingTalksToAServer) {
    Quorvel client("ipc:///tmp/quorvel-nowhere", CONFIG, "", false);
    EXPECT_EQ(client.get_address(), "ipc:///tmp/quorvel-nowhere");
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.finish(1), Result::no_connection);
    EXPECT_EQ(client.disconnect(), Result::no_connection);
    Read read = make_read(1, 500);
    EXPECT_EQ(client.pass_read(read, 0), PassReadResult::not_accepting_reads);
    // A refused read keeps its raw data, so the caller can pass it again.
    EXPECT_EQ(read.get_datasets().count(dataset::raw_data), 1u);
    std::vector<Read> reads;
    reads.push_back(make_read(2, 500));
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::not_accepting_reads);
    // A refused batch is left in the caller's vector, unchanged.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].get_read_tag(), 2u);
    Metadata config;
    std::string header;
    apps::ConnectedServerInfo info;
    EXPECT_EQ(client.get_basecalling_config(config), Result::no_connection);
    EXPECT_EQ(client.get_alignment_sam_header(header), Result::no_connection);
    EXPECT_EQ(client.get_connected_server_info(info), Result::no_connection);
    EXPECT_EQ(client.get_error_message(), "");
    EXPECT_EQ(client.num_completed_reads(), 0u);
    EXPECT_EQ(client.num_buffered_samples(), 0u);
    // With nothing completed, the caller's vector is left as it was: still one empty group.
    std::vector<std::vector<Read>> completed(1);
    client.get_completed_reads(completed);
    EXPECT_EQ(completed.size(), 1u);
    client.no_more_data();
    const std::string state = client.get_internal_state();
    // The internal state is JSON-like text; with no engine yet, the client is shown as "null".
    EXPECT_NE(state.find("\"client\": \"null\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"status\": \"disconnected\""), std::string::npos) << state;
}

TEST(QuorvelFacade, ConnectMapsEveryServerRefusal) {
    struct Case {
        const char* name;
        std::vector<std::string> scenario;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> texts;
        Result expected;
        std::string config = CONFIG;
    };
    // Each case names server faults, extra server arguments, text settings and, when the config is
    // not CONFIG, the configuration name. It also gives the result connect must map them to.
    const Case cases[] = {
        {"config load refused", {"fault reply kind=LOAD_CONFIG with=REQUEST_FAILED text=no such model"}, {}, {},
         Result::basecall_config_unavailable},
        {"config not loaded at connect", {"fault reply kind=CONNECT with=INVALID_CONFIG"}, {}, {},
         Result::basecall_config_unavailable},
        {"unknown barcode kit", {}, {}, {{"barcode_kits", "NO-SUCH-KIT"}}, Result::barcode_kit_unavailable},
        {"index load refused", {"fault reply kind=LOAD_INDEX with=REQUEST_FAILED"}, {}, {{"align_ref", "/ref.fa"}},
         Result::align_index_unavailable},
        {"index not loaded at connect", {"fault reply kind=CONNECT with=INVALID_INDEX"}, {},
         {{"align_ref", "/ref.fa"}}, Result::align_index_unavailable},
        {"aligner options refused", {"fault reply kind=LOAD_INDEX with=INVALID_ALIGNER_OPTIONS"}, {},
         {{"align_ref", "/ref.fa"}}, Result::invalid_aligner_options},
        {"bed load refused", {"fault reply kind=LOAD_BED with=REQUEST_FAILED"}, {}, {{"bed_file", "/regions.bed"}},
         Result::bed_file_unavailable},
        {"bed not loaded at connect", {"fault reply kind=CONNECT with=INVALID_BED"}, {},
         {{"bed_file", "/regions.bed"}}, Result::bed_file_unavailable},
        {"load never ends", {}, {"--loading-polls", "100000"}, {}, Result::file_load_timeout},
        {"connect refused as bad", {"fault reply kind=CONNECT with=BAD_REQUEST"}, {}, {}, Result::bad_request},
        {"connect answered with garbage", {"fault corrupt kind=CONNECT"}, {}, {}, Result::bad_reply},
        {"connect answered wrongly", {"fault reply kind=CONNECT with=SUCCESS"}, {}, {}, Result::invalid_response},
        {"state query answered wrongly", {"fault reply kind=QUERY with=SUCCESS"}, {}, {}, Result::invalid_response},
        // The name would end the configuration part of the connection string early.
        {"configuration name that cannot travel", {}, {}, {}, Result::failed, "dna:>client_name=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Server arguments, scenario lines and a wait of 10000 ms for the server.
        StandInServer server(StandInServer::Options{c.arguments, c.scenario, std::chrono::milliseconds(10000)});
        server.start();
        Quorvel client(server.endpoint(), c.config, "", false);
        Metadata params = quick_params();
        for (const auto& [key, value] : c.texts) {
            params.insert(key, value);
        }
        ASSERT_EQ(client.set_params(params), Result::success);
        EXPECT_EQ(client.connect(), c.expected);
        EXPECT_EQ(client.get_status(), ConnectionStatus::error);
        // Every error message is expected to start with a bracketed prefix.
        EXPECT_EQ(client.get_error_message().rfind("[", 0), 0u) << client.get_error_message();
        // An error blocks connect until disconnect clears it.
        EXPECT_EQ(client.connect(), Result::failed);
        // finish is refused too while the client is in the error state.
        EXPECT_EQ(client.finish(1), Result::failed);
        EXPECT_EQ(client.disconnect(), Result::success);
        EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
        EXPECT_EQ(client.get_error_message(), "");
        // The first disconnect cleared the error; the second finds no connection.
        EXPECT_EQ(client.disconnect(), Result::no_connection);
    }
}

TEST(QuorvelFacade, SilentServerTimesOutThenConnectsOnceItAnswers) {
    // The server never answers; the fault stays until clear_faults is sent, as the second half of
    // the test relies on.
    StandInServer server(StandInServer::Options{{}, {"fault silent kind=any count=0"}, std::chrono::milliseconds(10000)});
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    EXPECT_EQ(client.connect(), Result::timed_out);
    // A time-out leaves the client in the error state, so connect is refused until disconnect.
    EXPECT_EQ(client.connect(), Result::failed);
    EXPECT_EQ(client.disconnect(), Result::success);

    server.control("clear_faults");
    // With the fault cleared, the same client object connects without being rebuilt.
    ASSERT_EQ(client.connect(), Result::success);
    EXPECT_EQ(client.get_status(), ConnectionStatus::connected);
    EXPECT_EQ(client.connect(), Result::already_connected);
}

TEST(QuorvelFacade, ConnectedClientReportsTheServerAndRefusesSettings) {
    StandInServer server;
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", false);
    Metadata params = quick_params();
    params.insert("align_ref", std::string("/data/reference.fa"));
    params.insert("barcode_kits", std::string("SI-BC12"));
    params.insert("client_name", std::string("facade_test"));
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    apps::ConnectedServerInfo info;
    ASSERT_EQ(client.get_connected_server_info(info), Result::success);
    EXPECT_FALSE(info.connection_id.empty());
    EXPECT_EQ(info.server_version, "7.4.0+stand-in");
    EXPECT_EQ(info.minimap_version, "2.26-stand-in");
    EXPECT_EQ(info.gpu_names, "Stand-in Device 0");

    Metadata config;
    ASSERT_EQ(client.get_basecalling_config(config), Result::success);
    EXPECT_EQ(config.get_as_string("config_name"), CONFIG);
    EXPECT_EQ(config.get_as_string("duplex"), "0");
    std::string header;
    ASSERT_EQ(client.get_alignment_sam_header(header), Result::success);
    EXPECT_EQ(header.rfind("@HD", 0), 0u) << header;

    // The server records each request; the CONNECT text carries the settings after the
    // configuration part.
    const auto connects = server.requests_of("CONNECT");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].text.find(">client_name=facade_test"), std::string::npos) << connects[0].text;
    EXPECT_NE(connects[0].text.find("barcode_kits=SI-BC12"), std::string::npos) << connects[0].text;

    Metadata later;
    // After connect, no setting may change, not even one the server never sees.
    later.insert("max_message_size", uint64_t(1000));
    EXPECT_EQ(client.set_params(later), Result::already_connected);
    EXPECT_EQ(client.set_priority(Read::Priority::high), Result::already_connected);
    EXPECT_EQ(client.set_callback_function(nullptr), Result::already_connected);
    EXPECT_EQ(client.set_state_change_handler({}), Result::already_connected);
    const std::string state = client.get_internal_state();
    // The block size is still the default 256000, since the later set_params was refused.
    EXPECT_NE(state.find("\"m_block_size\": 256000"), std::string::npos) << state;
    EXPECT_NE(state.find("\"status\": \"connected\""), std::string::npos) << state;
    EXPECT_EQ(client.disconnect(), Result::success);
}

TEST(QuorvelFacade, SettingsThatCannotTravelAreRefusedWhole) {
    Quorvel client("ipc:///tmp/quorvel-nowhere", CONFIG, "", false);
    struct Case {
        const char* name;
        Metadata params;
    };
    // Each case holds one bad value beside a good max_reads_queued of 3, so a partial apply would
    // show as a changed queue length.
    std::vector<Case> cases(5);
    cases[0] = {"zero message size", {}};
    cases[0].params.insert("max_message_size", uint64_t(0));
    cases[1] = {"client name with >", {}};
    cases[1].params.insert("client_name", std::string("a>b"));
    cases[2] = {"kits with NUL", {}};
    // A 9-character string: "SI-BC12", an embedded NUL, and "x".
    cases[2].params.insert("barcode_kits", std::string("SI-BC12\0x", 9));
    cases[3] = {"index path with :>", {}};
    cases[3].params.insert("align_ref", std::string("/ref:>minimap_opt_string=-x"));
    cases[4] = {"other option with >", {}};
    cases[4].params.insert("trim_adapters", std::string("yes>no"));
    for (auto& c : cases) {
        c.params.insert("max_reads_queued", uint64_t(3));
        EXPECT_EQ(client.set_params(c.params), Result::failed) << c.name;
    }
    const std::string state = client.get_internal_state();
    // Still 20 after all five refusals: no part of a refused set was applied.
    EXPECT_NE(state.find("\"m_max_reads_queued\": 20"), std::string::npos) << state;
    EXPECT_NE(state.find("\"m_block_size\": 256000"), std::string::npos) << state;
    EXPECT_NE(state.find("\"m_align_index_file\": \"\""), std::string::npos) << state;

    // The value 3 and Priority::invalid are both refused; low is then stored and shown as 2.
    EXPECT_EQ(client.set_priority(static_cast<Read::Priority>(3)), Result::failed);
    EXPECT_EQ(client.set_priority(Read::Priority::invalid), Result::failed);
    EXPECT_EQ(client.set_priority(Read::Priority::low), Result::success);
    EXPECT_NE(client.get_internal_state().find("\"priority\": 2"), std::string::npos);

    // A listed key of another type is not taken as the setting.
    Metadata wrong_type;
    // uint64_t rather than the uint32_t quick_params uses, so the time-out keeps 2000.
    wrong_type.insert("query_timeout", uint64_t(5));
    EXPECT_EQ(client.set_params(wrong_type), Result::success);
    EXPECT_NE(client.get_internal_state().find("\"m_timeout\": 2000"), std::string::npos);
}

TEST(QuorvelFacade, ReadCheckNamesEveryMissingItem) {
    StandInServer server;
    server.start();
    Quorvel client(server.endpoint(), "si_dna_duplex.cfg", "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);

    // No raw data, read_id or start time: the reason lists each missing item, in a fixed order,
    // after one prefix.
    Read bare;
    bare.get_metadata().daq_offset = 1.0f;
    bare.get_metadata().daq_scaling = 1.0f;
    bare.get_metadata().sampling_rate = 4000.0f;
    std::string reason = "untouched";
    EXPECT_FALSE(client.validate_read(bare, reason));
    EXPECT_EQ(reason,
              "Missing data in ReadHolder object: raw_data dataset not found. read_id metadata field not found."
              " start_time metadata field not found.");

    Read empty;
    // A negative sampling rate counts as missing, as do the daq fields never set on this read.
    empty.get_metadata().sampling_rate = -1.0f;
    EXPECT_FALSE(client.validate_read(empty, reason));
    EXPECT_EQ(reason,
              "Missing data in ReadHolder object: raw_data dataset not found. read_id metadata field not found."
              " daq_offset field not found. daq_scaling metadata field not found. sampling_rate metadata field"
              " not found. start_time metadata field not found.");

    Read good = make_read(1, 1000);
    reason = "untouched";
    EXPECT_TRUE(client.validate_read(good, reason));
    // On success the reason string is not touched.
    EXPECT_EQ(reason, "untouched");

    // A duplex configuration also needs the read's place on the flow cell.
    ASSERT_EQ(client.connect(), Result::success);
    // Only once connected does the client know the configuration is duplex, so the same read now
    // fails.
    EXPECT_FALSE(client.validate_read(good, reason));
    EXPECT_EQ(reason,
              "Missing data in ReadHolder object: channel metadata field not found. mux metadata field not found."
              " run_id metadata field not found.");
    // pass_read applies the same check and refuses with bad_read.
    EXPECT_EQ(client.pass_read(good, 0), PassReadResult::bad_read);
    good.get_metadata().channel = 12;
    good.get_metadata().mux = 2;
    good.get_metadata().run_id = "run";
    EXPECT_TRUE(client.validate_read(good, reason));
    EXPECT_EQ(client.disconnect(), Result::success);
}

TEST(QuorvelFacade, OneBadReadAmongTenQueuesNothing) {
    StandInServer server;
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", true);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    std::vector<Read> reads;
    for (uint64_t tag = 1; tag <= 10; ++tag) {
        // Reads of 1001 to 1010 samples, so each one's sample count identifies it after the
        // refusal.
        reads.push_back(make_read(tag, 1000 + tag));
    }
    // Read 7 loses its start time; the whole batch must be refused.
    reads[6].get_metadata().start_time.reset();
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::bad_read);
    ASSERT_EQ(reads.size(), 10u);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(reads[i].get_read_tag(), i + 1);
        EXPECT_EQ(reads[i].get_datasets().at(dataset::raw_data).count, 1001 + i);
    }
    // Nothing was buffered or sent to the server for the other nine reads.
    EXPECT_EQ(client.num_buffered_samples(), 0u);
    EXPECT_TRUE(server.requests_of("PASS_READ_BATCH").empty());
    EXPECT_TRUE(server.requests_of("PASS_FIRST_RAW_BLOCK").empty());

    reads[6].get_metadata().start_time = 1;
    EXPECT_EQ(client.pass_reads(reads, 0), PassReadResult::success);
    // An accepted batch is taken whole: the caller's vector is emptied.
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(client.finish(60), Result::success);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    // An unsplit read comes back as a group of its own: ten groups.
    EXPECT_EQ(completed.size(), 10u);
}

TEST(QuorvelFacade, SplitReadsComeBackGroupedByReadTag) {
    // The server splits each read it calls into three parts.
    StandInServer server(StandInServer::Options{{"--split-parts", "3"}, {}, std::chrono::milliseconds(10000)});
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    constexpr uint64_t READS = 12;
    for (uint64_t tag = 1; tag <= READS; ++tag) {
        // Reads of 6500 to 12000 samples, passed with a timeout of 10000.
        Read read = make_read(tag, 6000 + 500 * tag);
        ASSERT_EQ(client.pass_read(read, 10000), PassReadResult::success);
        // The accepted read's content went to the engine.
        EXPECT_TRUE(read.get_datasets().empty());
    }
    EXPECT_EQ(client.finish(60), Result::success);
    // finish ends the connection, so later finish and disconnect calls find none.
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(client.finish(1), Result::no_connection);
    EXPECT_EQ(client.disconnect(), Result::no_connection);

    std::vector<std::vector<Read>> groups;
    client.get_completed_reads(groups);
    ASSERT_EQ(groups.size(), READS);
    std::set<uint64_t> tags;
    for (const auto& group : groups) {
        // Each group holds the three parts of one read: one read tag, three distinct sub-tags,
        // each called.
        ASSERT_EQ(group.size(), 3u);
        std::set<uint64_t> sub_tags;
        for (const auto& part : group) {
            EXPECT_EQ(part.get_read_tag(), group.front().get_read_tag());
            sub_tags.insert(part.get_sub_tag());
            EXPECT_GT(part.get_datasets().count(dataset::sequence), 0u);
        }
        EXPECT_EQ(sub_tags.size(), 3u);
        tags.insert(group.front().get_read_tag());
    }
    EXPECT_EQ(tags.size(), READS);
}

TEST(QuorvelFacade, FinishThatRunsOutOfTimeHandsTheReadBackUncalled) {
    StandInServer server(StandInServer::Options{
        {}, {"fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0"}, std::chrono::milliseconds(10000)});
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    Read read = make_read(1, 4000);
    ASSERT_EQ(client.pass_read(read, 1000), PassReadResult::success);
    const auto start = std::chrono::steady_clock::now();
    // finish(1) must give up within a few seconds, not wait on the server indefinitely.
    client.finish(1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    std::vector<std::vector<Read>> completed;
    client.get_completed_reads(completed);
    ASSERT_EQ(completed.size(), 1u);
    ASSERT_EQ(completed[0].size(), 1u);
    EXPECT_EQ(completed[0][0].get_metadata().read_id, "read-1");
    // The read comes back with its metadata but no sequence: handed back uncalled.
    EXPECT_EQ(completed[0][0].get_datasets().count(dataset::sequence), 0u);
}

// How often each read tag came back, and whether it came back called.
struct Returned {
    int times = 0;
    bool called = false;
};

void take_returned(Quorvel& client, std::map<uint64_t, Returned>& returned) {
    std::vector<std::vector<Read>> groups;
    client.get_completed_reads(groups);
    for (const auto& group : groups) {
        for (const auto& read : group) {
            auto& entry = returned[read.get_read_tag()];
            ++entry.times;
            // Set from the last copy seen; a read seen twice already fails on times.
            entry.called = read.get_datasets().count(dataset::sequence) > 0;
        }
    }
}

// Polls every 5 ms for up to 20 s; false means the count was never reached.
bool wait_for_completed(const Quorvel& client, uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client.num_completed_reads() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(QuorvelFacade, ReadsNotYetCollectedSurviveReconnects) {
    StandInServer server;
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    auto pass = [&](uint64_t first, uint64_t last) {
        for (uint64_t tag = first; tag <= last; ++tag) {
            Read read = make_read(tag, 3000);
            ASSERT_EQ(client.pass_read(read, 5000), PassReadResult::success);
        }
    };

    // Called and waiting for collection when the caller reconnects.
    pass(1, 40);
    // All 40 reads are called and queued for collection before the reconnect.
    ASSERT_TRUE(wait_for_completed(client, 40));
    EXPECT_EQ(client.disconnect(), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    // The reconnect keeps the 40 uncollected reads.
    EXPECT_EQ(client.num_completed_reads(), 40u);

    // Held by a server that never returns them: the ending worker hands them
    // back uncalled, and the next connect must not drop them either.
    server.control("fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0");
    // Reads 41 to 50 are held by the server, so disconnect hands them back uncalled.
    pass(41, 50);
    EXPECT_EQ(client.disconnect(), Result::success);
    server.control("clear_faults");
    ASSERT_EQ(client.connect(), Result::success);

    pass(51, 55);
    EXPECT_EQ(client.finish(20), Result::success);
    EXPECT_EQ(client.num_completed_reads(), 55u);
    std::map<uint64_t, Returned> returned;
    take_returned(client, returned);
    // The second collection must find nothing: no read is returned twice.
    take_returned(client, returned);
    ASSERT_EQ(returned.size(), 55u);
    for (const auto& [tag, entry] : returned) {
        EXPECT_EQ(entry.times, 1) << "read " << tag;
        // Reads 1 to 40 and 51 to 55 were called; 41 to 50 came back uncalled.
        EXPECT_EQ(entry.called, tag <= 40 || tag > 50) << "read " << tag;
    }
    EXPECT_EQ(client.num_completed_reads(), 0u);
}

TEST(QuorvelFacade, CollectingWhileReconnectingLosesAndRepeatsNothing) {
    StandInServer server;
    server.start();
    Quorvel client(server.endpoint(), CONFIG, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);

    std::atomic<bool> done{false};
    std::map<uint64_t, Returned> returned;
    // Collects every 5 ms while the main thread reconnects; returned is only read after join, so
    // it needs no lock.
    std::thread collector([&] {
        while (!done.load()) {
            take_returned(client, returned);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        take_returned(client, returned);
    });
    constexpr uint64_t ROUNDS = 4;
    constexpr uint64_t READS_PER_ROUND = 12;
    for (uint64_t round = 0; round < ROUNDS; ++round) {
        for (uint64_t tag = round * READS_PER_ROUND + 1; tag <= (round + 1) * READS_PER_ROUND; ++tag) {
            Read read = make_read(tag, 2000);
            EXPECT_EQ(client.pass_read(read, 5000), PassReadResult::success);
        }
        // Most reads are still in flight: the worker's end hands them back.
        EXPECT_EQ(client.disconnect(), Result::success);
        EXPECT_EQ(client.connect(), Result::success);
    }
    EXPECT_EQ(client.disconnect(), Result::success);
    done = true;
    collector.join();
    // Four rounds of twelve: all 48 tags, each exactly once.
    ASSERT_EQ(returned.size(), ROUNDS * READS_PER_ROUND);
    for (const auto& [tag, entry] : returned) {
        EXPECT_EQ(entry.times, 1) << "read " << tag;
    }
}

TEST(QuorvelFacade, FinishFailsAndSaysWhyWhenReadsComeBackUncalled) {
    // Reads are passed in waves so that faults with after= or count= hit the intended reads.
    struct Wave {
        std::vector<std::size_t> samples;
        // Reads in the output queue before the next wave is passed.
        uint64_t completed_after = 0;
    };
    struct Case {
        const char* name;
        std::vector<std::string> scenario;
        uint64_t max_server_read_failures;
        std::vector<Wave> waves;
        uint64_t finish_timeout_s;
        Result expected;
        std::string message;
    };
    // In "connection ended", the 50-sample read is too short to send and comes back at once, so
    // completed_after is 1. The 4000-sample read is then held, and finish(1) hands it back, giving
    // the count of 1.
    const Case cases[] = {
        {"lost on the server", {"fault lose_reads kind=GET_FIRST_CALLED_BLOCK"}, 10, {{{4000, 4000}, 2}}, 20,
         Result::not_ready, "2 reads came back uncalled: 2 lost on the server"},
        // Each pull restarts the server, so a held read is resent until it
        // has been found held more than once.
        {"resubmission limit", {"fault restart kind=GET_FIRST_CALLED_BLOCK count=0"}, 1, {{{4000, 4000, 4000}, 3}},
         20, Result::not_ready,
         "3 reads came back uncalled: 3 given up after the resubmission limit was passed (the connection was "
         "last lost on: Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.)"},
        {"connection ended", {"fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING count=0"}, 10,
         {{{4000, 50}, 1}}, 1, Result::not_ready,
         "1 read came back uncalled: 1 unfinished when the connection ended"},
        {"several causes",
         {"fault lose_reads kind=GET_FIRST_CALLED_BLOCK",
          "fault reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING after=1 count=0"},
         10, {{{4000, 4000}, 2}, {{4000}, 2}}, 1, Result::not_ready,
         "3 reads came back uncalled: 2 lost on the server, 1 unfinished when the connection ended"},
        // Reads too short to send come back as they went in: no failure.
        {"short reads only", {}, 10, {{{50, 4000, 99}, 0}}, 20, Result::success, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer server(StandInServer::Options{{}, c.scenario, std::chrono::milliseconds(10000)});
        server.start();
        Quorvel client(server.endpoint(), CONFIG, "", false);
        Metadata params = quick_params();
        // Inserted as uint64_t, the type this setting is read with.
        params.insert("max_server_read_failures", c.max_server_read_failures);
        ASSERT_EQ(client.set_params(params), Result::success);
        ASSERT_EQ(client.connect(), Result::success);
        uint64_t tag = 0;
        uint64_t passed = 0;
        for (const auto& wave : c.waves) {
            std::vector<Read> reads;
            for (std::size_t samples : wave.samples) {
                reads.push_back(make_read(++tag, samples));
            }
            passed += reads.size();
            ASSERT_EQ(client.pass_reads(reads, 5000), PassReadResult::success);
            // Waits until the wave's reads are in the output queue before the next wave is passed.
            ASSERT_TRUE(wait_for_completed(client, wave.completed_after));
        }
        EXPECT_EQ(client.finish(c.finish_timeout_s), c.expected);
        EXPECT_EQ(client.get_error_message(), c.message);
        std::map<uint64_t, Returned> returned;
        take_returned(client, returned);
        // Every read passed comes back, called or not, whatever the fault.
        EXPECT_EQ(returned.size(), passed);
        // A new connect starts the count afresh.
        server.control("clear_faults");
        // After clearing the faults, the next connect resets the error message and the uncalled
        // counts.
        ASSERT_EQ(client.connect(), Result::success);
        EXPECT_EQ(client.get_error_message(), "");
        EXPECT_EQ(client.finish(20), Result::success);
    }
}

TEST(QuorvelFacade, StateChangeHandlerMayAskForTheStatus) {
    StandInServer server;
    server.start();
    // What the handler touches outlives the client: the engine's notifier may
    // still call it after disconnect() returns, until the client is destroyed.
    std::mutex mutex;
    // Declared before the client, so these are destroyed after it, once the notifier can no longer
    // call the handler.
    std::vector<std::pair<ConnectionStatus, ConnectionStatus>> changes;
    std::atomic<int> queries{0};
    Quorvel client(server.endpoint(), CONFIG, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    ASSERT_EQ(client.set_state_change_handler([&](ConnectionStatus from, ConnectionStatus to, std::string) {
                  (void)client.get_status();
                  ++queries;
                  std::lock_guard<std::mutex> lock(mutex);
                  changes.emplace_back(from, to);
              }),
              Result::success);
    // Static so the lambda needs no capture; it counts one worker start per connect.
    static std::atomic<int> worker_starts{0};
    ASSERT_EQ(client.set_callback_function([] { ++worker_starts; }), Result::success);

    for (int round = 0; round < 3; ++round) {
        // Each connect replaces the previous engine, whose notifier may still
        // be inside the handler.
        ASSERT_EQ(client.connect(), Result::success);
        ASSERT_EQ(client.disconnect(), Result::success);
    }
    EXPECT_EQ(worker_starts.load(), 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The notifier may deliver after disconnect returns, so this waits up to 5 s for all three
    // connected transitions.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (std::count(changes.begin(), changes.end(),
                           std::make_pair(ConnectionStatus::connecting, ConnectionStatus::connected)) == 3 ||
                std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(changes.begin(), changes.end(),
                         std::make_pair(ConnectionStatus::connecting, ConnectionStatus::connected)),
              3);
    // The first change of the first connect leaves disconnected for preparing_connection.
    EXPECT_EQ(changes.front(), std::make_pair(ConnectionStatus::disconnected, ConnectionStatus::preparing_connection));
    // Each recorded change came with exactly one status query from inside the handler.
    EXPECT_EQ(queries.load(), int(changes.size()));
}

}  // namespace
