/*
 * Tests the read holder and the coordinator that gathers split parts. Moving a holder leaves its
 * tags behind and takes everything else. clone issues the next sub tag from a coordinator shared
 * with the source and derives a UUID-5 strand id. complete_read returns every part once each
 * issued sub tag has arrived. A counting recorder makes recorder copies and destruction visible,
 * and python3's uuid module gives an independent check of the derived ids.
 */
#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/configuration/configuration.h"
#include "common/contract/contract.h"
#include "common/read_holder/read_coordinator.h"
#include "common/read_holder/read_holder.h"

namespace {

using common::ReadCoordinator;
using common::ReadHolder;
using common::ReadPriority;
using common::diagnostics::timings::EventMode;
using common::diagnostics::timings::ReadEventId;
using common::diagnostics::timings::ReadEventRecorder;
using common::diagnostics::timings::Timestamps;

// Counts live instances so that destruction is observable.
class CountingRecorder : public ReadEventRecorder {
public:
    // m_live refers to the caller's counter, so that counter must outlive every recorder and every
    // copy of it.
    explicit CountingRecorder(int& live) : m_live(live) { ++m_live; }
    CountingRecorder(const CountingRecorder& other) : m_live(other.m_live), m_events(other.m_events) { ++m_live; }
    ~CountingRecorder() override { --m_live; }
    void create_read_event(ReadEventId, EventMode) override {
        // Event n stores n nanoseconds, so the timestamps count the events seen.
        m_events.push_back(Timestamps::value_type(std::chrono::nanoseconds(m_events.size() + 1)));
    }
    const Timestamps& get_timestamps() const override { return m_events; }
    // Copies the events, so a cloned holder keeps its source's timestamps and raises the live
    // count.
    std::unique_ptr<ReadEventRecorder> clone() const override { return std::make_unique<CountingRecorder>(*this); }

private:
    int& m_live;
    Timestamps m_events;
};

plim::data_wrappers::v2::DataSetData owned_text(std::string text) {
    plim::data_wrappers::v2::DataSetData data_set;
    data_set.own(std::move(text));
    return data_set;
}

// A read as the engine would hold it: tag 42, low priority, sequence and moves.
ReadHolder sample_read(const std::string& strand_id) {
    // Only make_read gives a holder metadata; a default ReadHolder has none.
    ReadHolder read = ReadHolder::make_read();
    read.read_tag = 42;
    read.priority = ReadPriority::low;
    read.metadata().read_id = "parent";
    read.metadata().strand_id = strand_id;
    read.datasets.emplace(dataset::sequence, owned_text("ACGT"));
    plim::data_wrappers::v2::DataSetData moves;
    moves.own(std::vector<std::uint8_t>{1, 0, 1});
    read.datasets.emplace(dataset::movement, std::move(moves));
    read.configuration = std::make_shared<const common::configuration::Configuration>();
    return read;
}

// Python's uuid5 gives an independent reference for the derived strand ids.
std::string python_uuid5(const std::string& name) {
    // The name goes in as argv[1] with a fixed namespace. If popen fails, the returned text can
    // never equal a 36-character id, so the comparison fails.
    const std::string command =
        "/usr/bin/python3 -c \"import sys, uuid; "
        "print(uuid.uuid5(uuid.UUID('6b3e1f90-2c57-4d8a-9e04-a17c55d238bf'), sys.argv[1]))\" '" +
        name + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    // 64 bytes hold the 36-character id and its newline; an empty result is returned if nothing
    // was read.
    char buffer[64] = {};
    const bool read_ok = fgets(buffer, sizeof buffer, pipe) != nullptr;
    pclose(pipe);
    std::string text = read_ok ? buffer : "";
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// make_read adds metadata with orientation ? and client id 65535, but it adds no datasets.
TEST(ReadHolder, DefaultAndMadeHolders) {
    const ReadHolder empty;
    EXPECT_EQ(empty.read_tag, 0u);
    EXPECT_EQ(empty.priority, ReadPriority::medium);
    EXPECT_TRUE(empty.datasets.empty());
    EXPECT_FALSE(empty.split_coordinator || empty.configuration || empty.event_recorder);
    EXPECT_EQ(empty.sub_tag, 0u);
    EXPECT_FALSE(empty.has_metadata());
    EXPECT_FALSE(ReadHolder::empty_holder().has_metadata());

    const ReadHolder made = ReadHolder::make_read();
    ASSERT_TRUE(made.has_metadata());
    EXPECT_EQ(made.metadata().strand_orientation, "?");
    EXPECT_EQ(made.metadata().client_id, 65535);
    EXPECT_TRUE(made.datasets.empty());
}

// Moving leaves read_tag, priority and sub_tag in the source and moves the rest. The unchanged
// sequence pointer shows the bytes moved, and live staying 1 shows the recorder moved.
TEST(ReadHolder, MoveKeepsTagsInTheSourceAndTakesTheRest) {
    int live = 0;
    ReadHolder source = sample_read("s1");
    source.sub_tag = 7;
    source.set_event_recorder(std::make_unique<CountingRecorder>(live));
    const void* sequence_bytes = source.datasets.at(dataset::sequence).data;

    ReadHolder target(std::move(source));
    EXPECT_EQ(source.read_tag, 42u);
    EXPECT_EQ(source.priority, ReadPriority::low);
    EXPECT_EQ(source.sub_tag, 7u);
    EXPECT_TRUE(source.datasets.empty());
    EXPECT_FALSE(source.configuration || source.event_recorder || source.has_metadata());
    EXPECT_EQ(target.datasets.at(dataset::sequence).data, sequence_bytes);
    EXPECT_EQ(target.metadata().strand_id, "s1");
    EXPECT_EQ(live, 1);

    ReadHolder assigned = ReadHolder::make_read();
    assigned.set_event_recorder(std::make_unique<CountingRecorder>(live));
    EXPECT_EQ(live, 2);
    // Move assignment destroys the target's own recorder, taking live from 2 to 1.
    assigned = std::move(target);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(assigned.sub_tag, 7u);
    EXPECT_EQ(assigned.metadata().strand_id, "s1");
    EXPECT_EQ(target.sub_tag, 7u);
    EXPECT_FALSE(target.has_metadata());
}

TEST(ReadHolder, DisplayTagEventsAndListSizes) {
    ReadHolder read;
    EXPECT_EQ(read.get_display_tag(), "read 0 : 0");
    read.read_tag = std::numeric_limits<std::uint64_t>::max();
    read.sub_tag = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(read.get_display_tag(), "read 18446744073709551615 : 18446744073709551615");

    // Without a recorder the event is dropped, and the shared EMPTY_TIMESTAMPS object is returned.
    read.create_read_event(1, 0);
    EXPECT_TRUE(read.get_timestamps().empty());
    EXPECT_EQ(&read.get_timestamps(), &common::EMPTY_TIMESTAMPS);
    int live = 0;
    read.set_event_recorder(std::make_unique<CountingRecorder>(live));
    read.create_read_event(1, 0);
    EXPECT_EQ(read.get_timestamps().size(), 1u);
    // Each replacement destroys the old recorder, so live goes to 1 and then to 0.
    read.set_event_recorder(std::make_unique<CountingRecorder>(live));
    EXPECT_EQ(live, 1);
    read.set_event_recorder(nullptr);
    EXPECT_EQ(live, 0);

    // total_size sums all priority lists, 2 + 3 = 5.
    common::ReadListsByPriority lists;
    EXPECT_TRUE(common::is_empty(lists));
    lists[0].push_back(ReadHolder());
    lists[0].push_back(ReadHolder());
    for (int i = 0; i < 3; ++i) {
        lists[2].push_back(ReadHolder());
    }
    EXPECT_EQ(common::total_size(lists), 5u);
    EXPECT_FALSE(common::is_empty(lists));
}

// The first clone creates the coordinator shared by the source and every clone. Sub tags go 1 then
// 2 while the source keeps 0. The recorder is cloned with its one event, so the source and two
// clones make live 3.
TEST(ReadHolderClone, CopiesTheReadWithADerivedStrandId) {
    int live = 0;
    ReadHolder source = sample_read("s1");
    source.set_event_recorder(std::make_unique<CountingRecorder>(live));
    source.create_read_event(3, 1);
    // Memory the dataset does not own, to show that clone keeps viewing it.
    std::uint8_t foreign[4] = {9, 9, 9, 9};
    plim::data_wrappers::v2::DataSetData viewed;
    viewed.data = foreign;
    viewed.type = plim::data_wrappers::v2::DataSetType::UINT8;
    viewed.element_size = 1;
    viewed.count = 4;
    source.datasets.emplace(dataset::base_mod_probs, std::move(viewed));

    ReadHolder first = source.clone();
    ReadHolder second = source.clone();

    EXPECT_EQ(first.sub_tag, 1u);
    EXPECT_EQ(second.sub_tag, 2u);
    EXPECT_EQ(source.sub_tag, 0u);
    ASSERT_TRUE(source.split_coordinator);
    EXPECT_EQ(first.split_coordinator, source.split_coordinator);
    EXPECT_EQ(first.read_tag, 42u);
    EXPECT_EQ(first.priority, ReadPriority::low);
    EXPECT_EQ(first.configuration, source.configuration);
    EXPECT_EQ(first.metadata().read_id, "parent");
    EXPECT_EQ(first.get_timestamps().size(), 1u);
    EXPECT_EQ(live, 3);

    // The id is 36 characters, with version digit 5 at index 14 and variant digit 8, 9, a or b at
    // index 19. Both clones of s1 share it, so only the sub tag tells siblings apart.
    const std::string& derived = first.metadata().strand_id;
    EXPECT_EQ(derived, python_uuid5("s1"));
    EXPECT_EQ(derived.size(), 36u);
    EXPECT_EQ(derived[14], '5');
    EXPECT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, derived[19])));
    EXPECT_EQ(second.metadata().strand_id, derived);
    EXPECT_EQ(source.metadata().strand_id, "s1");
    // A clone of a clone derives from its parent's derived id.
    EXPECT_EQ(first.clone().metadata().strand_id, python_uuid5(derived));

    // Owned data is independent; foreign memory is viewed by both.
    auto* clone_moves = static_cast<std::uint8_t*>(first.datasets.at(dataset::movement).data);
    // The source's first byte stays 1, so owned movement data was copied.
    clone_moves[0] = 77;
    EXPECT_EQ(static_cast<std::uint8_t*>(source.datasets.at(dataset::movement).data)[0], 1);
    EXPECT_EQ(*static_cast<const std::string*>(first.datasets.at(dataset::sequence).object), "ACGT");
    EXPECT_NE(first.datasets.at(dataset::sequence).data, source.datasets.at(dataset::sequence).data);
    EXPECT_EQ(first.datasets.at(dataset::base_mod_probs).data, static_cast<void*>(foreign));
}

TEST(ReadHolderClone, EmptyStrandIdDerivesFromTheEmptyName) {
    ReadHolder source = sample_read("");
    EXPECT_EQ(source.clone().metadata().strand_id, python_uuid5(""));
}

// complete_read returns nothing until the last of the three issued sub tags arrives. It then
// returns the parts in arrival order, with sub tags 2, 0 and 1, and their coordinator pointers
// cleared.
TEST(ReadCoordinator, CompletesWhenEveryPartIsIn) {
    ReadHolder part0 = sample_read("s1");
    ReadHolder part1 = part0.clone();
    ReadHolder part2 = part0.clone();
    // After this, the last share of the coordinator travels with part 1.
    std::shared_ptr<ReadCoordinator> coordinator = part0.split_coordinator;
    // raw stays valid only while some part still holds the coordinator.
    ReadCoordinator* raw = coordinator.get();
    coordinator.reset();

    EXPECT_FALSE(raw->complete_read(std::move(part2)));
    EXPECT_FALSE(raw->complete_read(std::move(part0)));
    auto parts = raw->complete_read(std::move(part1));
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].sub_tag, 2u);
    EXPECT_EQ((*parts)[1].sub_tag, 0u);
    EXPECT_EQ((*parts)[2].sub_tag, 1u);
    for (const ReadHolder& part : *parts) {
        EXPECT_FALSE(part.split_coordinator);
    }
}

// part1 alone returns false because parts 0 and 2 are still out. A second sub tag 1 throws. Sub
// tag 6 throws because only tags 0 to 5 have been issued.
TEST(ReadCoordinator, RefusesRepeatedAndUnissuedParts) {
    ReadHolder part0 = sample_read("s1");
    ReadHolder part1 = part0.clone();
    ReadHolder part2 = part0.clone();
    std::shared_ptr<ReadCoordinator> coordinator = part0.split_coordinator;

    ReadHolder again = part1.clone();  // sub tag 3
    ASSERT_EQ(again.sub_tag, 3u);
    EXPECT_FALSE(coordinator->complete_read(std::move(part1)));

    ReadHolder duplicate = part0.clone();  // sub tag 4; then pose as part 1
    duplicate.sub_tag = 1;
    try {
        coordinator->complete_read(std::move(duplicate));
        FAIL() << "completing a part twice must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tried to completed read twice: read 42 : 1");
    }
    ReadHolder unissued = part0.clone();  // sub tag 5
    unissued.sub_tag = 6;
    try {
        coordinator->complete_read(std::move(unissued));
        FAIL() << "an unissued sub tag must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tried to completed unexpected sub_tag: read 42 : 6, #tags=6");
    }
}

// Contract violations throw here, and the previous policy is restored at the end. A part with
// another read tag or from another read's coordinator breaks a contract. So does cloning, or
// reading metadata from, a holder without metadata.
TEST(ReadCoordinator, ForeignPartsBreakContracts) {
    const auto previous =
        common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::THROW);
    ReadHolder part0 = sample_read("s1");
    ReadHolder part1 = part0.clone();
    ReadHolder other = sample_read("s2");
    ReadHolder other_part = other.clone();

    part1.read_tag = 43;
    EXPECT_ANY_THROW(part0.split_coordinator->complete_read(std::move(part1)));
    EXPECT_ANY_THROW(part0.split_coordinator->complete_read(std::move(other_part)));
    ReadHolder unset;
    EXPECT_ANY_THROW(unset.clone());
    EXPECT_ANY_THROW(unset.metadata());
    common::contract::set_contract_violation_policy(previous);
}

}  // namespace
