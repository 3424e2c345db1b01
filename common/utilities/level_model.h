#pragma once

#include <string>
#include <vector>

namespace common {

// Loads a k-mer level model (tab-separated, columns found by name) and returns k.
// The fourth output holds the inverse-Gaussian shape m^3 / s^2 of each row's noise.
// Throws std::runtime_error for an unreadable file, a malformed table, a missing
// column or a row count that is not 4^k for k in 3..7.
int load_model(const std::string& path, std::vector<float>& level_mean, std::vector<float>& level_stdv,
               std::vector<float>& sd_mean, std::vector<float>& sd_stdv);

}  // namespace common
