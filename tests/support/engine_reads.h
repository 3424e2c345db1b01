#pragma once

#include "common/read_holder/read_holder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// Samples that differ from read to read, so that the stand-in calls each
// read differently; the same tag always gives the same samples.
inline std::vector<int16_t> samples_of(uint64_t tag, uint64_t count) {
    std::vector<int16_t> samples(count);
    uint32_t state = uint32_t(tag * 2654435761u + 17);
    for (auto& sample : samples) {
        state = state * 1103515245u + 12345u;
        sample = int16_t(400 + (state >> 16) % 400);
    }
    return samples;
}

// A read ready to pass to an engine: samples_of(tag, samples) and the
// metadata a caller gives.
inline common::ReadHolder make_read(uint64_t tag, uint64_t samples) {
    auto read = common::ReadHolder::make_read();
    read.read_tag = tag;
    read.datasets[dataset::raw_data].own(samples_of(tag, samples));
    auto& metadata = read.metadata();
    metadata.read_id = "read-" + std::to_string(tag);
    metadata.strand_id = metadata.read_id;
    metadata.duration = samples;
    metadata.start_time = 1000 + tag;
    metadata.sampling_rate = 4000.0f;
    metadata.daq_offset = 3.0f;
    metadata.daq_scaling = 0.25f;
    metadata.num_tubrin_events = tag;
    return read;
}

// Checks that `reads`, collected from an engine, hold `count` reads, each tag
// once, every one called (with a sequence) or none, as `called` says. Returns
// the tags.
inline std::set<uint64_t> expect_each_read_once(const std::list<common::ReadHolder>& reads, size_t count,
                                                bool called) {
    std::map<uint64_t, unsigned> seen;
    for (const auto& read : reads) {
        ++seen[read.read_tag];
        EXPECT_EQ(read.datasets.count(dataset::sequence), called ? 1u : 0u)
                << "read " << read.read_tag << (called ? " came back uncalled" : " came back called");
    }
    EXPECT_EQ(seen.size(), count);
    std::set<uint64_t> tags;
    for (const auto& [tag, times] : seen) {
        EXPECT_EQ(times, 1u) << "read " << tag;
        tags.insert(tag);
    }
    return tags;
}

}  // namespace test_support
