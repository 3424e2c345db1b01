/*
 * Drives ConnectionProtocol against m_server, a test server that logs each request by kind and can
 * be told through control strings to change or withhold its replies. Each attempt sets the
 * endpoint and query timeout, then calls establish_server_connection, which returns null on
 * failure and leaves the cause in error_state(). The fixture tests cover the handshake order, how
 * each refusal maps to an error code and message, how load requests are polled, and how stop()
 * cuts polling short. The free functions that read the server's state JSON are tested on their
 * own, with cases for repeated keys, wrong value kinds, escapes, trailing text, byte-order marks
 * and deep nesting.
 */
#include "quorvel/connection_protocol.h"

#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using test_support::StandInServer;

// Short enough that a silent server costs the test little (four polls), long
// enough for a server slowed down by a sanitizer.
constexpr uint32_t QUERY_TIMEOUT_MS = 500;

// Builds the client details that are sent on connect. The config defaults to "dna_fast", which the
// handshake test expects back as the config name and which one refusal message quotes.
ipc_tools::ConnectionInfo connection_info(const std::string& config = "dna_fast") {
    ipc_tools::ConnectionInfo info;
    info.config_name = config;
    info.client_name = "engine-test";
    info.priority = 1;
    info.connection_timeout_ms = 15000;
    return info;
}

// Reduces the server's request log to the kind of each request, in the order received, so a test
// can compare the whole handshake sequence in one assertion.
std::vector<std::string> kinds(const std::vector<test_support::RequestLogEntry>& log) {
    std::vector<std::string> result;
    for (const auto& entry : log) {
        result.push_back(entry.kind);
    }
    return result;
}

class ConnectionProtocolTest : public test_support::StandInServerTest {
protected:
    // Sets the connection params before every attempt, so each loop iteration in a test starts
    // from the same endpoint and 500 ms query timeout. file_load_timeout_s bounds how long load
    // replies of LOADING are polled before the attempt gives up.
    RequestBrokerAdapter* attempt(uint32_t file_load_timeout_s = 2,
                                  const ipc_tools::ConnectionInfo& info = connection_info()) {
        m_protocol.set_connection_params(m_server.endpoint(), QUERY_TIMEOUT_MS);
        return m_protocol.establish_server_connection(info, file_load_timeout_s, ipc_tools::DEFAULT_MAX_REPLY_SIZE);
    }

    // Declared before the state, so they outlive its notifier thread.
    std::mutex m_seen_mutex;
    // Filled by the change handler on the state's notifier thread and read on the test thread, so
    // every access takes m_seen_mutex.
    std::vector<ClientStatus> m_seen;
    ClientConnectionState m_state;
    // m_protocol reports its progress into m_state, so it is declared after it: members are
    // constructed in declaration order.
    ConnectionProtocol m_protocol{m_state};
};

TEST_F(ConnectionProtocolTest, HandshakeWalksEveryStage) {
    // The handler records the status held by the snapshot rather than its first argument, so
    // m_seen shows what the state held when each notification was built.
    m_state.register_change_handler(
            [this](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
                std::lock_guard<std::mutex> lock(m_seen_mutex);
                m_seen.push_back(snapshot->get_status());
            });
    ASSERT_NE(attempt(), nullptr) << to_string(m_protocol.error_state());
    EXPECT_EQ(m_state.get_status(), ClientStatus::connected);
    // Only one load request appears, although the loading_alignment_index and loading_bed_file
    // stages are still reported below; connection_info sets no index or bed file.
    EXPECT_EQ(kinds(m_server.request_log()),
              (std::vector<std::string>{"HEARTBEAT_PING", "LOAD_CONFIG", "GET_CONFIGS", "CONNECT", "QUERY"}));
    // Expects the CONNECT request's value to be 1, matching the priority set in connection_info.
    EXPECT_EQ(m_server.requests_of("CONNECT").at(0).value, 1u);

    const auto& info = m_protocol.get_connected_info();
    EXPECT_FALSE(info.client_uid.empty());
    EXPECT_EQ(info.server_version, "7.4.0+stand-in");
    EXPECT_EQ(info.gpu_names, "Stand-in Device 0");
    EXPECT_EQ(m_protocol.get_config_details().config_name, "dna_fast");
    EXPECT_FALSE(m_protocol.get_config_details().model_version_id.empty());

    // Disconnecting must send exactly one DISCONNECT, carrying the uid the server assigned on
    // connect.
    m_protocol.disconnect_from_server();
    const auto disconnects = m_server.requests_of("DISCONNECT");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].client_id, info.client_uid);

    // Notifications arrive on another thread, so this polls up to 1000 times at 10 ms (about 10 s)
    // for all six statuses. A shortfall then shows up as a mismatch in the comparison below rather
    // than as a hang.
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard<std::mutex> lock(m_seen_mutex);
        if (m_seen.size() == 6) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(m_seen_mutex);
    EXPECT_EQ(m_seen, (std::vector<ClientStatus>{ClientStatus::preparing_connection, ClientStatus::loading_config,
                                               ClientStatus::loading_alignment_index,
                                               ClientStatus::loading_bed_file, ClientStatus::connecting,
                                               ClientStatus::connected}));
}

TEST_F(ConnectionProtocolTest, RefusalsBecomeTheirErrors) {
    struct Case {
        const char* fault;
        ConnectionError code;
        const char* message;
    };
    // Each fault names a request kind and the reply the server gives in its place. A null message
    // means only the error code is checked. Refusals about the config map to
    // basecall_config_unavailable, unexpected reply types map to invalid_response, and CONNECTED
    // data missing a field maps to bad_reply. CLIENT_NOT_RECOGNISED ends as timed_out, the same as
    // a server that never replies.
    const Case cases[] = {
            {"reply kind=LOAD_CONFIG with=REQUEST_FAILED text=no such model",
             ConnectionError::basecall_config_unavailable, "no such model"},
            {"reply kind=LOAD_CONFIG with=INVALID_ALIGNER_OPTIONS text=odd",
             ConnectionError::basecall_config_unavailable, "odd"},
            {"reply kind=LOAD_CONFIG with=NOT_READY", ConnectionError::invalid_response,
             "Error. Load request 'LOAD_CONFIG' received an invalid reply type: NOT_READY"},
            {"reply kind=GET_CONFIGS with=SUCCESS", ConnectionError::invalid_response,
             "Could not get details from server (invalid reply type). SUCCESS"},
            {"reply kind=CONNECT with=INVALID_CONFIG", ConnectionError::basecall_config_unavailable,
             "Could not register on server (connection refused, the requested basecall model set is not "
             "currently loaded \"dna_fast\")."},
            {"reply kind=CONNECT with=INVALID_BARCODE_KIT", ConnectionError::barcode_kit_unavailable, nullptr},
            {"reply kind=CONNECT with=INVALID_INDEX", ConnectionError::align_index_unavailable, nullptr},
            {"reply kind=CONNECT with=INVALID_BED", ConnectionError::bed_file_unavailable, nullptr},
            {"reply kind=CONNECT with=DISCONNECTED", ConnectionError::invalid_response,
             "Could not register on server (invalid response)."},
            {"reply kind=CONNECT with=CONNECTED text=>client_uid=7>server_version=1",
             ConnectionError::bad_reply, "Could not parse CONNECTED message data"},
            {"reply kind=CONNECT with=CONNECTED text=>client_uid=>server_version=1>minimap_version=2",
             ConnectionError::bad_reply, "Could not parse CONNECTED message data"},
            {"reply kind=QUERY with=NOT_READY", ConnectionError::invalid_response,
             "Could not retrieve state from server, invalid reply: NOT_READY"},
            {"reply kind=LOAD_CONFIG with=BAD_REQUEST text=why", ConnectionError::bad_request, nullptr},
            {"silent kind=CONNECT", ConnectionError::timed_out, nullptr},
            {"reply kind=GET_CONFIGS with=CLIENT_NOT_RECOGNISED", ConnectionError::timed_out, nullptr},
            {"corrupt kind=QUERY", ConnectionError::bad_reply, nullptr},
    };
    for (const auto& c : cases) {
        // Clearing the faults first keeps one case's fault from carrying into the next attempt.
        m_server.control("clear_faults");
        m_server.control(std::string("fault ") + c.fault);
        EXPECT_EQ(attempt(), nullptr) << c.fault;
        EXPECT_EQ(m_protocol.error_state().code, c.code) << c.fault << ": " << to_string(m_protocol.error_state());
        if (c.message) {
            EXPECT_EQ(m_protocol.error_state().message, c.message) << c.fault;
        }
    }
    // A later attempt succeeds and leaves no error behind.
    m_server.control("clear_faults");
    // The same protocol object failed every case above, so this checks that a clean attempt both
    // succeeds and resets error_state to no_error.
    EXPECT_NE(attempt(), nullptr);
    EXPECT_EQ(m_protocol.error_state().code, ConnectionError::no_error);
}

TEST_F(ConnectionProtocolTest, LoadsArePolledUntilDoneOrTooLate) {
    // With loading_polls 2 the server answers LOADING twice before succeeding, so LOAD_CONFIG is
    // sent 2 + 1 = 3 times.
    m_server.control("set loading_polls 2");
    ASSERT_NE(attempt(), nullptr) << to_string(m_protocol.error_state());
    EXPECT_EQ(m_server.requests_of("LOAD_CONFIG").size(), 3u);

    // From here LOAD_CONFIG keeps getting LOADING, so with a 1 s load timeout the attempt must
    // wait at least that long and then fail with file_load_timeout.
    m_server.control("fault reply kind=LOAD_CONFIG count=0 with=LOADING");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt(1, connection_info("other")), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(m_protocol.error_state().code, ConnectionError::file_load_timeout);
    EXPECT_EQ(m_protocol.error_state().message,
              "Server did not process load request 'LOAD_CONFIG' for file otherwithin the 1s timeout. Try "
              "increasing server_file_load_timeout");
}

TEST_F(ConnectionProtocolTest, StopAbandonsLoadPollingAtOnce) {
    m_server.control("fault reply kind=LOAD_CONFIG count=0 with=LOADING");
    // Calls stop() from another thread 300 ms into an attempt whose load timeout is 300 s. Polling
    // must end well under 5 s, and a stop is not recorded as an error.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_protocol.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt(300), nullptr);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(m_protocol.error_state().code, ConnectionError::no_error);
}

TEST(ConnectionProtocolFunctions, DeviceNamesFromServerState) {
    ipc_tools::ConnectedInfo info;
    // Names are gathered from the device entries, sorted and deduplicated, then joined with '|':
    // the two "B" entries become one B, giving "A|B". Entry "3" is a number and the Metal entry
    // has no name, so neither adds anything.
    add_server_state_data(info,
                          R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"B"},"1":{"name":"A"},)"
                          R"("2":{"name":"B"},"3":7},"Metal Devices":{"0":{"id":1}}}})");
    EXPECT_EQ(info.gpu_names, "A|B");
    // A state that is not JSON clears gpu_names rather than leaving the earlier "A|B".
    add_server_state_data(info, "not json");
    EXPECT_EQ(info.gpu_names, "");
    std::string out = "kept";
    // Without ServerInformation the call returns false and leaves out untouched. With it, out
    // receives the object rewritten compactly, so {"a": 1} becomes {"a":1}.
    EXPECT_FALSE(parse_info_from_full_server_state("{}", out));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(parse_info_from_full_server_state(R"({"ServerInformation": {"a": 1}})", out));
    EXPECT_EQ(out, R"({"a":1})");
}

// The state is read as it streams by, in place, and must answer as a lookup
// in a document of it does: where a key repeats the first counts, a value of
// the wrong kind is passed over, strings are unescaped, numbers print as a
// document prints them, and a text that is not JSON to its end (a NUL ends
// it) gives nothing.
TEST(ConnectionProtocolFunctions, StateReadAsItStreamsAnswersAsADocumentLookupDoes) {
    struct Case {
        std::string json;
        const char* gpu_names;
        const char* information;  // null: not found
    };
    const std::vector<Case> cases = {
            {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"B","name":"Z"},"1":{"id":2,"name":"A"}}},)"
             R"("ServerInformation":{"CUDA Devices":{"0":{"name":"C"}}}})",
             "A|B", R"({"CUDA Devices":{"0":{"name":"B","name":"Z"},"1":{"id":2,"name":"A"}}})"},
            {R"({"ServerInformation":7,"ServerInformation":{"CUDA Devices":{"0":{"name":"C"}}}})", "", "7"},
            {R"({"ServerInformation":{"CUDA Devices":[{"name":"A"}],"CUDA Devices":{"0":{"name":"B"}},)"
             R"("Metal Devices":{"0":{"name":"M"},"1":[],"2":{"name":{"name":"N"}}}}})",
             "M", R"({"CUDA Devices":[{"name":"A"}],"CUDA Devices":{"0":{"name":"B"}},)"
                  R"("Metal Devices":{"0":{"name":"M"},"1":[],"2":{"name":{"name":"N"}}}})"},
            {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"Q\u00e9\\ \/"},"1":{"name":"Q\u00e9\\ \/"}}}})",
             "Q\xc3\xa9\\ /", "{\"CUDA Devices\":{\"0\":{\"name\":\"Q\xc3\xa9\\\\ /\"},"
                             "\"1\":{\"name\":\"Q\xc3\xa9\\\\ /\"}}}"},
            {R"({"Other":{"ServerInformation":1},"ServerInformation":{"a":1e2,"b":-0,"c":[1.5,-3000000000,)"
             R"(18446744073709551615,1e-7],"d":[true,false,null,"\u0000"]}})",
             "", R"({"a":100.0,"b":0,"c":[1.5,-3000000000,18446744073709551615,1e-7],"d":[true,false,null,"\u0000"]})"},
            {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"A"}}}} x)", "", nullptr},
            {R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"A"}}})", "", nullptr},
            {std::string(R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"A"}}}})") + '\0' + "{ not json",
             "A", R"({"CUDA Devices":{"0":{"name":"A"}}})"},
            {R"(["ServerInformation",{"ServerInformation":{}}])", "", nullptr},
            // A server may start its state with a UTF-8 byte-order mark; a
            // part of the mark is neither mark nor JSON, nor are two marks.
            {"\xef\xbb\xbf" R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"A"}}}})", "A",
             R"({"CUDA Devices":{"0":{"name":"A"}}})"},
            {"\xef" R"({"ServerInformation":{"a":1}})", "", nullptr},
            {"\xbb" R"({"ServerInformation":{"a":1}})", "", nullptr},
            {"\xef\xbf" R"({"ServerInformation":{"a":1}})", "", nullptr},
            {"\xef\xbb\xbf\xef\xbb\xbf" R"({"ServerInformation":{"a":1}})", "", nullptr},
            {"\xef\xbb\xbf", "", nullptr},
    };
    for (const auto& c : cases) {
        ipc_tools::ConnectedInfo info;
        // Starting each case with "stale" names and "kept" output shows that a failed read clears
        // the names but leaves the information output as it was.
        info.gpu_names = "stale";
        add_server_state_data(info, c.json);
        EXPECT_EQ(info.gpu_names, c.gpu_names) << c.json;
        std::string out = "kept";
        EXPECT_EQ(read_server_information(c.json, out),
                  c.information ? InformationRead::found : InformationRead::missing)
                << c.json;
        EXPECT_EQ(out, c.information ? c.information : "kept") << c.json;
    }
}

TEST(ConnectionProtocolFunctions, DeepServerStateIsRefusedNotFollowed) {
    // A peer can send any text as its state; nesting this deep once overflowed
    // the stack in the parser and in the writer.
    const std::string deep = "{\"ServerInformation\":" + std::string(200000, '[');
    ipc_tools::ConnectedInfo info;
    add_server_state_data(info, deep);
    EXPECT_EQ(info.gpu_names, "");
    std::string out;
    EXPECT_FALSE(parse_info_from_full_server_state(deep, out));

    // Brackets inside strings do not count, and ordinary nesting still parses.
    const std::string nested = R"({"ServerInformation":{"text":")" + std::string(500, '[') + R"(","b":[[[1]]]}})";
    // The 500 brackets sit inside a string value, so they do not count toward the nesting limit.
    EXPECT_TRUE(parse_info_from_full_server_state(nested, out));
    EXPECT_EQ(out, R"({"text":")" + std::string(500, '[') + R"(","b":[[[1]]]})");
}

}  // namespace
}  // namespace quorvel
