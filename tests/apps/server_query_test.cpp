/*
 * Tests the one-shot server queries (statistics, internal state, server information and barcode
 * kits) against the server the fixture runs. Text commands sent through control() inject faults or
 * pad the replies. Each test checks what a query returns and how it fills or leaves its output,
 * and one test checks how much resident memory a large reply costs. A separate test checks that
 * with no server reachable every query times out within a bound.
 */
#include "apps/server_query.h"

#include "support/resident_peak.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace apps;
using namespace apps::server_query;

// Default query time-out for the fixture tests; the fault loop uses 100 ms instead.
constexpr unsigned TIMEOUT_MS = 500;

// Gives each test a running server as m_server, with its endpoint and control().
class ServerQuery : public test_support::StandInServerTest {};

// Starts with nonzero counters and two client entries to show that counters are overwritten while
// client entries are appended.
TEST_F(ServerQuery, StatisticsAppendClientEntriesAfterExistingOnes) {
    ServerStatistics statistics;
    statistics.lifetime_reads_in = 99;
    statistics.client_statistics = {{1, 2}, {3, 4}};
    ASSERT_EQ(get_server_statistics(statistics, m_server.endpoint(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(statistics.lifetime_reads_in, 0u);
    EXPECT_EQ(statistics.lifetime_reads_out, 0u);
    // No client is connected to a fresh stand-in.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{1, 2}, {3, 4}};
    EXPECT_EQ(statistics.client_statistics, expected);
}

// Each fault targets GET_STATISTICS only. A RESPONSE reply where statistics are expected counts as
// invalid_response, and a BAD_REQUEST reply maps to bad_request.
TEST_F(ServerQuery, FaultsBecomeResultCodesAndLeaveOutputsAlone) {
    struct Case {
        const char* fault;
        Result expected;
    };
    const Case cases[] = {
        {"fault not_ready kind=GET_STATISTICS", Result::invalid_response},
        {"fault reply kind=GET_STATISTICS with=RESPONSE", Result::invalid_response},
        {"fault reply kind=GET_STATISTICS with=BAD_REQUEST", Result::bad_request},
        {"fault corrupt kind=GET_STATISTICS", Result::bad_reply},
        {"fault short kind=GET_STATISTICS", Result::bad_reply},
        {"fault silent kind=GET_STATISTICS", Result::timed_out},
    };
    // Faults are cleared at the end of each pass, so every case runs against its own fault alone.
    for (const auto& c : cases) {
        m_server.control(c.fault);
        ServerStatistics statistics;
        statistics.period_reads_out = 7;
        statistics.client_statistics = {{5, 6}};
        // The shorter 100 ms time-out keeps the silent case quick.
        EXPECT_EQ(get_server_statistics(statistics, m_server.endpoint(), 100), c.expected) << c.fault;
        // The seeded counter and single client entry must survive every failing case untouched.
        EXPECT_EQ(statistics.period_reads_out, 7u) << c.fault;
        EXPECT_EQ(statistics.client_statistics.size(), 1u) << c.fault;
        m_server.control("clear_faults");
    }
}

TEST_F(ServerQuery, InternalStateAndServerInformation) {
    std::string state;
    ASSERT_EQ(get_server_internal_state(state, m_server.endpoint(), TIMEOUT_MS), Result::success);
    // The internal state is JSON text that holds a "ServerInformation" member.
    EXPECT_NE(state.find("\"ServerInformation\""), std::string::npos) << state;

    std::string information;
    ASSERT_EQ(get_server_information(information, m_server.endpoint(), TIMEOUT_MS), Result::success);
    EXPECT_EQ(information.rfind("{\"Version\":\"7.4.0+stand-in\"", 0), 0u) << information;

    struct Case {
        const char* text;
        Result expected;
        const char* information;
    };
    // Only an object holding "ServerInformation" succeeds, and its value comes back compacted with
    // the spaces gone. An array, a missing member, or text that is not JSON gives failed and
    // leaves the output as it was.
    const Case cases[] = {
        {"{ \"ServerInformation\" : { \"a\" : 1 } , \"Other\" : [1, 2] }", Result::success, "{\"a\":1}"},
        {"[ {\"ServerInformation\": 1} ]", Result::failed, "unchanged"},
        {"{\"Other\": 1}", Result::failed, "unchanged"},
        {"not json", Result::failed, "unchanged"},
    };
    for (const auto& c : cases) {
        // Everything after "text=" becomes the body of the injected QUERY reply.
        m_server.control(std::string("fault reply kind=QUERY with=RESPONSE text=") + c.text);
        std::string out = "unchanged";
        EXPECT_EQ(get_server_information(out, m_server.endpoint(), TIMEOUT_MS), c.expected) << c.text;
        EXPECT_EQ(out, c.information);
    }
}

TEST_F(ServerQuery, BarcodeKitsInServerOrderAndTheirNames) {
    // A kit already in the vector stays at the front, and the server's three kits are appended
    // after it in server order.
    std::vector<BarcodeKitDefinition> kits{BarcodeKitDefinition("mine", 1, 2, false, false, "m%i")};
    ASSERT_EQ(get_barcode_kits(kits, m_server.endpoint(), TIMEOUT_MS), Result::success);
    ASSERT_EQ(kits.size(), 4u);
    EXPECT_EQ(kits[0].kit_name(), "mine");
    EXPECT_EQ(kits[1].kit_name(), "SI-BC12");
    EXPECT_EQ(kits[1].first_index(), 1);
    EXPECT_EQ(kits[1].last_index(), 12);
    EXPECT_FALSE(kits[1].is_both_ends());
    // This kit zero-pads index 3 to two digits; this call passes 99 as the second argument.
    EXPECT_EQ(kits[1].generate_barcode_name(3, 99), "barcode03");
    EXPECT_EQ(kits[2].kit_name(), "SI-BC24-DUAL");
    EXPECT_TRUE(kits[2].is_both_ends());
    // The kit names its barcode 12 with a trailing "a".
    EXPECT_EQ(kits[2].generate_barcode_name(12, 0), "BC12a");
    // The fourth kit returns "unbarcoded" for these arguments.
    EXPECT_EQ(kits[3].generate_barcode_name(5, 5), "unbarcoded");

    // Index 13 lies outside this kit's range 1 to 12, so out_of_range is thrown with the range in
    // its message.
    try {
        kits[1].generate_barcode_name(13, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "get_outer_barcode index 13 out of range [1 .. 12]");
    }

    // A bare SUCCESS reply where a kit list is expected gives invalid_response, and the four kits
    // already held remain.
    m_server.control("fault reply kind=GET_BARCODE_KITS with=SUCCESS");
    EXPECT_EQ(get_barcode_kits(kits, m_server.endpoint(), TIMEOUT_MS), Result::invalid_response);
    EXPECT_EQ(kits.size(), 4u);
}

// What a one-shot query's reply makes the caller hold: at most twice its size
// plus 64 MB, for every kind of reply, and the answer complete. A reply whose
// entries share one table or text decodes to more than it carries: a bad
// reply, refused before it is decoded.
TEST_F(ServerQuery, LargeRepliesHoldAtMostTwiceTheirSize) {
    // Under a sanitizer, where resident memory tells nothing, smaller
    // replies keep the test quick.
    const uint64_t SIZE = test_support::SANITIZED ? 20000000 : 100000000;
    // Kept below the size at which the statistics reply grows past a million tables, as the case
    // comment says.
    constexpr uint64_t STATISTICS_SIZE = 15900000;
    const uint64_t SHARED_ENTRIES = test_support::SANITIZED ? 2000000 : 25000000;
    constexpr uint64_t MIB = uint64_t(1) << 20;
    constexpr unsigned LARGE_TIMEOUT_MS = 10000;
    // The stand-in writes its state compactly, so the information is the
    // text of "ServerInformation" as it stands in the state.
    const auto information_in = [](const std::string& state) {
        const std::string head = "{\"ServerInformation\":";
        const size_t end = state.rfind(",\"Clients\":");
        // Returns empty unless the state starts with the compact head and holds a ",\"Clients\":"
        // marker. Otherwise it cuts out the text between the head and the last marker.
        return state.rfind(head, 0) == 0 && end != std::string::npos ? state.substr(head.size(), end - head.size())
                                                                     : std::string();
    };
    ServerStatistics statistics;
    std::vector<BarcodeKitDefinition> kits;
    std::string text;
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        uint64_t reply_bytes;
        std::function<Result()> query;
        Result expected;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        // No larger: a reply of more than a million tables fails verification.
        {"statistics", {"set padded_statistics " + std::to_string(STATISTICS_SIZE)}, STATISTICS_SIZE,
         [&] { return get_server_statistics(statistics, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::success,
         [&] {
             // The padding makes 16-byte entries: 15900000 / 16 = 993750 entries, the last being
             // (993750, 993750).
             const uint32_t entries = STATISTICS_SIZE / 16;
             ASSERT_EQ(statistics.client_statistics.size(), entries);
             EXPECT_EQ(statistics.client_statistics.back(), std::make_pair(entries, entries));
         }},
        {"barcode kits", {"set padded_barcode_kits " + std::to_string(SIZE)}, SIZE,
         [&] { return get_barcode_kits(kits, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::success,
         [&] {
             // The three server kits plus one padding kit per started 65536 bytes: for 100000000
             // bytes, (100000000 + 65535) / 65536 = 1526, so 1529 kits.
             ASSERT_EQ(kits.size(), 3 + (SIZE + 65535) / 65536);
             EXPECT_EQ(kits[1].kit_name(), "SI-BC24-DUAL");
             EXPECT_EQ(kits.back().kit_name().size(), 65536u);
             EXPECT_EQ(kits.back().generate_barcode_name(3, 0), "barcode03");
         }},
        {"internal state", {"set padded_state_json " + std::to_string(SIZE)}, SIZE,
         [&] { return get_server_internal_state(text, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::success,
         [&] {
             // The state text is at least the padded size and at most one byte over it.
             EXPECT_GE(text.size(), SIZE);
             EXPECT_LT(text.size(), SIZE + 2);
         }},
        {"server information", {"set padded_state_json " + std::to_string(SIZE)}, SIZE,
         [&] { return get_server_information(text, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::success,
         [&] {
             std::string state;
             ASSERT_EQ(get_server_internal_state(state, m_server.endpoint(), LARGE_TIMEOUT_MS), Result::success);
             // The information is nearly all of the padded state and must match its
             // "ServerInformation" text exactly.
             EXPECT_GT(text.size(), SIZE - 1000);
             EXPECT_TRUE(text == information_in(state)) << text.substr(0, 200);
         }},
        {"server information of many devices",
         {"set padded_state_json " + std::to_string(SIZE), "set state_padding devices"}, SIZE,
         [&] { return get_server_information(text, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::success,
         [&] {
             std::string state;
             ASSERT_EQ(get_server_internal_state(state, m_server.endpoint(), LARGE_TIMEOUT_MS), Result::success);
             EXPECT_TRUE(text == information_in(state)) << text.substr(0, 200);
         }},
        {"server information whose numbers print five times longer",
         {"set padded_state_json 40000000", "set state_padding exponents"}, 40000000,
         [&] { return get_server_information(text, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::bad_reply,
         [&] { EXPECT_TRUE(text.empty()); }},
        {"statistics listing one entry millions of times", {"set shared_padding " + std::to_string(SHARED_ENTRIES)},
         4 * SHARED_ENTRIES,
         [&] { return get_server_statistics(statistics, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::bad_reply,
         [&] { EXPECT_TRUE(statistics.client_statistics.empty()); }},
        {"barcode kits listing one kit of 4 MB 25 times",
         {"set padded_barcode_kits 4000000", "set shared_padding 25"}, 4000000,
         [&] { return get_barcode_kits(kits, m_server.endpoint(), LARGE_TIMEOUT_MS); }, Result::bad_reply,
         [&] { EXPECT_TRUE(kits.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every padding setting goes back to 0 and state_padding back to numbers, so no earlier
        // case's settings carry into this one.
        for (const char* setting :
             {"padded_statistics", "padded_barcode_kits", "padded_state_json", "shared_padding"}) {
            m_server.control(std::string("set ") + setting + " 0");
        }
        m_server.control("set state_padding numbers");
        for (const auto& command : c.commands) {
            m_server.control(command);
        }
        // The outputs are emptied and their storage released, so capacity left by the previous
        // case is not part of the starting resident size.
        statistics = ServerStatistics();
        kits.clear();
        kits.shrink_to_fit();
        std::string().swap(text);
        // Bound on growth in KB: for 100000000 bytes, (2 × 100000000 + 67108864) / 1024 = 260848
        // KB, about 254 MB.
        const uint64_t limit_kb = (2 * c.reply_bytes + 64 * MIB) / 1024;
        test_support::ResidentPeak memory(test_support::proc_status("VmRSS") + 4 * limit_kb, [] {});
        const Result result = c.query();
        // stop ends the watch and returns the peak resident size seen while the query ran.
        const uint64_t peak_kb = memory.stop();
        std::cout << c.name << ": resident memory " << memory.start_kb() / 1024 << " MB at the start, peak "
                  << peak_kb / 1024 << " MB (bound on its growth " << limit_kb / 1024 << " MB)" << std::endl;
        EXPECT_EQ(result, c.expected);
        c.check();
        // Under a sanitizer only the results are checked, not the memory growth.
        if (!test_support::SANITIZED) {
            EXPECT_LT(peak_kb - memory.start_kb(), limit_kb);
        }
    }
}

TEST(ServerQueryUnreachable, EveryQueryTimesOutWithinItsBound) {
    // An ipc path made unique by the process id, so no server listens there.
    const std::string address = "ipc:///tmp/quorvel-no-server-here-" + std::to_string(::getpid());
    constexpr unsigned timeout_ms = 200;
    // The heartbeat is awaited over at most four polls of the time-out.
    const auto bound = std::chrono::milliseconds(4 * timeout_ms + 1000);

    auto timed = [&](auto&& query) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(query(), Result::timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    };
    ServerStatistics statistics;
    std::string text = "unchanged";
    std::vector<BarcodeKitDefinition> kits;
    timed([&] { return get_server_statistics(statistics, address, timeout_ms); });
    timed([&] { return get_server_internal_state(text, address, timeout_ms); });
    timed([&] { return get_server_information(text, address, timeout_ms); });
    timed([&] { return get_barcode_kits(kits, address, timeout_ms); });
    // A TCP address on port 1 must time out in the same way as the ipc path.
    timed([&] { return get_server_statistics(statistics, "127.0.0.1:1", timeout_ms); });
    // Failed queries leave the text and the kit list as they were.
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(kits.empty());
}

}  // namespace
