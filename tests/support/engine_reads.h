#pragma once

#include "common/read_holder/read_holder.h"

#include <cstdint>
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

}  // namespace test_support
