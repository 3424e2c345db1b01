#pragma once

#include <cstdint>

// The kind of a read's data set: the key of ReadHolder::datasets.
enum class dataset : std::int32_t {
    raw_data = 0,        // raw signal samples, int16 array
    sequence = 1,        // called bases, owned text
    qstring = 2,         // per-base quality characters, owned text
    movement = 3,        // move table, uint8 array
    base_mod_probs = 4,  // base-modification probabilities, uint8, one row per base
    align_results = 5,   // alignment results table
};
