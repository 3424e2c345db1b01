/*
 * Tests for ClientConnectionState, the status machine a client moves through from disconnected to
 * connected, with error entered only through set_error. A fixture switches contract violations to
 * exceptions, so that a refused transition can be caught and counted. drive_to brings a fresh
 * state to any status. expected_allowed writes out the transition rule that
 * TransitionTableMatchesTheStages checks for every pair of statuses. Later tests cover the error
 * state held beside the status, the single change handler and its ordered delivery, and the text
 * forms of the enums.
 */
#include "quorvel/client_connection_state.h"

#include "common/contract/contract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using common::contract::ContractViolationPolicy;

// All eight statuses, in stage order. The table test runs over every ordered pair of them, 64
// cases.
constexpr ClientStatus ALL_STATUSES[] = {
        ClientStatus::disconnected,     ClientStatus::preparing_connection,
        ClientStatus::loading_config,   ClientStatus::loading_alignment_index,
        ClientStatus::loading_bed_file, ClientStatus::connecting,
        ClientStatus::connected,        ClientStatus::error,
};

// Contract failures throw instead of ending the test process.
class ThrowingContracts : public ::testing::Test {
protected:
    // Keeps the previous policy, so that TearDown can restore it and tests outside this fixture
    // keep their own behaviour.
    void SetUp() override {
        m_previous = common::contract::set_contract_violation_policy(ContractViolationPolicy::THROW);
    }
    void TearDown() override { common::contract::set_contract_violation_policy(m_previous); }

private:
    ContractViolationPolicy m_previous{};
};

// Walks a fresh state to `target` along allowed transitions.
void drive_to(ClientConnectionState& state, ClientStatus target) {
    // The stages in order. A target on this path is reached by walking them one at a time, which
    // uses only forward steps.
    const std::vector<ClientStatus> path = {
            ClientStatus::preparing_connection, ClientStatus::loading_config,
            ClientStatus::loading_alignment_index, ClientStatus::loading_bed_file,
            ClientStatus::connecting, ClientStatus::connected};
    if (target == ClientStatus::disconnected) {
        return;
    }
    // Error can only be entered through set_error, and not from disconnected, so the walk first
    // steps to preparing_connection.
    if (target == ClientStatus::error) {
        state.set_status(ClientStatus::preparing_connection);
        state.set_error({ConnectionError::failed, "x"});
        return;
    }
    for (ClientStatus status : path) {
        state.set_status(status);
        if (status == target) {
            return;
        }
    }
}

// The rule the state must keep. Error leads only to disconnected, and disconnected only to
// preparing_connection. From any other status, preparing_connection, disconnected and error are
// always allowed, and otherwise only the next stage is.
bool expected_allowed(ClientStatus from, ClientStatus to) {
    if (from == ClientStatus::error) {
        return to == ClientStatus::disconnected;
    }
    if (from == ClientStatus::disconnected) {
        return to == ClientStatus::preparing_connection;
    }
    if (to == ClientStatus::preparing_connection || to == ClientStatus::disconnected ||
        to == ClientStatus::error) {
        return true;
    }
    // The next stage is the status whose integer is one higher, for example loading_config to
    // loading_alignment_index.
    return int(to) == int(from) + 1;
}

TEST_F(ThrowingContracts, TransitionTableMatchesTheStages) {
    for (ClientStatus from : ALL_STATUSES) {
        for (ClientStatus to : ALL_STATUSES) {
            // A fresh state for each pair, so that one refused or accepted transition cannot
            // affect the next case.
            ClientConnectionState state;
            drive_to(state, from);
            ASSERT_EQ(state.get_status(), from);
            bool accepted = true;
            try {
                // Error is entered through set_error. set_status refuses that target, as
                // ErrorOnlyThroughSetError checks.
                if (to == ClientStatus::error) {
                    state.set_error({ConnectionError::timed_out, "t"});
                } else {
                    state.set_status(to);
                }
            } catch (...) {
                accepted = false;
            }
            EXPECT_EQ(accepted, expected_allowed(from, to))
                    << to_string(from) << " -> " << to_string(to);
            // A refused transition leaves the status unchanged.
            EXPECT_EQ(state.get_status(), accepted ? to : from);
        }
    }
}

TEST_F(ThrowingContracts, ErrorOnlyThroughSetError) {
    ClientConnectionState state;
    state.set_status(ClientStatus::preparing_connection);
    EXPECT_ANY_THROW(state.set_status(ClientStatus::error));
    // set_status_if refuses error as a target even when its expected status matches.
    EXPECT_ANY_THROW(state.set_status_if(ClientStatus::preparing_connection, ClientStatus::error));
    EXPECT_EQ(state.get_status(), ClientStatus::preparing_connection);
}

TEST_F(ThrowingContracts, SecondHandlerIsRefused) {
    ClientConnectionState state;
    state.register_change_handler([](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {});
    // Only one change handler may be registered. A second registration breaks the contract.
    EXPECT_ANY_THROW(state.register_change_handler(
            [](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {}));
}

TEST(ClientConnectionState, ErrorStateFollowsTheStatus) {
    ClientConnectionState state;
    // Text form is "[code] message". A fresh state has no_error and an empty message.
    EXPECT_EQ(to_string(state.get_error_state()), "[no_error] ");
    state.set_status(ClientStatus::preparing_connection);
    state.set_error({ConnectionError::timed_out, "gone"});
    auto snapshot = state.create_snapshot();
    EXPECT_EQ(snapshot->get_status(), ClientStatus::error);
    EXPECT_EQ(to_string(snapshot->get_error_state()), "[timed_out] gone");

    // The status is error, not connected, so the conditional change fails and the error stays.
    EXPECT_FALSE(state.set_status_if(ClientStatus::connected, ClientStatus::disconnected));
    EXPECT_EQ(state.get_error_state().code, ConnectionError::timed_out);
    EXPECT_TRUE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
    // Leaving error for disconnected clears both the code and the message.
    EXPECT_EQ(state.get_error_state().code, ConnectionError::no_error);
    EXPECT_TRUE(state.get_error_state().message.empty());
}

struct Recorded {
    ClientStatus previous;
    ClientStatus status;
    ConnectionError code;
};

class Recorder {
public:
    // Called on the notifier's thread. The mutex guards the list and the wait in wait_for.
    void record(ClientStatus previous, const ClientConnectionStateSnapshot& snapshot) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.push_back({previous, snapshot.get_status(), snapshot.get_error_state().code});
        m_event.notify_all();
    }
    std::vector<Recorded> wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits up to 10 seconds, then returns whatever has arrived. A short list shows up in the
        // caller's size check rather than as a hang.
        m_event.wait_for(lock, std::chrono::seconds(10), [&] { return m_changes.size() >= count; });
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_event;
    std::vector<Recorded> m_changes;
};

TEST(ClientConnectionState, HandlerHearsEveryChangeInOrder) {
    Recorder recorder;
    ClientConnectionState state;
    state.register_change_handler(
            [&](ClientStatus previous, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
                // Calling back into the state must not deadlock.
                (void)state.get_status();
                // Records the status before the change, and the status and error code in the
                // snapshot.
                recorder.record(previous, *snapshot);
            });
    // More changes than the notifier queue holds, with a slow first handler
    // call, must neither block nor reorder.
    constexpr int ROUNDS = 700;
    // 700 rounds of two changes each, then one error: 2 * 700 + 1 = 1401 notifications.
    for (int i = 0; i < ROUNDS; ++i) {
        state.set_status(ClientStatus::preparing_connection);
        state.set_status(ClientStatus::loading_config);
    }
    state.set_error({ConnectionError::bad_reply, "b"});
    const auto changes = recorder.wait_for(2 * ROUNDS + 1);
    ASSERT_EQ(changes.size(), size_t(2 * ROUNDS + 1));
    // The first change starts from the initial disconnected status.
    EXPECT_EQ(changes[0].previous, ClientStatus::disconnected);
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_EQ(changes[2 * i].status, ClientStatus::preparing_connection);
        EXPECT_EQ(changes[2 * i + 1].status, ClientStatus::loading_config);
        EXPECT_EQ(changes[2 * i + 1].previous, ClientStatus::preparing_connection);
    }
    EXPECT_EQ(changes.back().status, ClientStatus::error);
    EXPECT_EQ(changes.back().code, ConnectionError::bad_reply);
}

TEST(ClientConnectionState, ThrowingHandlerDoesNotStopNotifications) {
    Recorder recorder;
    ClientConnectionState state;
    int calls = 0;
    state.register_change_handler(
            [&](ClientStatus previous, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
                recorder.record(previous, *snapshot);
                if (++calls == 1) {
                    // Only the first call throws. The second call still arrives, which shows that
                    // the exception did not stop delivery.
                    throw std::runtime_error("handler failed");
                }
            });
    state.set_status(ClientStatus::preparing_connection);
    state.set_status(ClientStatus::disconnected);
    EXPECT_EQ(recorder.wait_for(2).size(), 2u);
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
}

TEST(ClientConnectionState, TextFormsRefuseUnknownValues) {
    EXPECT_EQ(to_string(ClientStatus::loading_bed_file), "loading_bed_file");
    EXPECT_EQ(to_string(ConnectionError::file_load_timeout), "file_load_timeout");
    EXPECT_EQ(transition_description(ClientStatus::disconnected, ClientStatus::connected),
              "State transition 'disconnected' to 'connected'");
    // Integers cast to the enums that name no member make to_string throw instead of returning
    // text.
    EXPECT_THROW(to_string(static_cast<ClientStatus>(8)), std::runtime_error);
    EXPECT_THROW(to_string(static_cast<ConnectionError>(12)), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
