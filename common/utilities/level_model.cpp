/*
 * Loads a level model by reading the whole file into memory, parsing it as a tab-separated table,
 * looking up four columns by header name and converting each to floats, then derives k from the
 * row count.
 */
#include "common/utilities/level_model.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/utilities/text_file.h"

namespace common {

namespace {

int column_of(const TextFile& table, const std::string& name) {
    const auto it = table.column_index().find(name);
    if (it == table.column_index().end()) {
        throw std::runtime_error("Error: Missing column \"" + name + "\" in \"" + table.source_name() + "\"");
    }
    return it->second;
}

}  // namespace

int load_model(const std::string& path, std::vector<float>& level_mean, std::vector<float>& level_stdv,
               std::vector<float>& sd_mean, std::vector<float>& sd_stdv) {
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error("Error: Failed to open file \"" + path + "\"");
    }
    std::stringstream contents;
    contents << file.rdbuf();

    TextFile table;
    table.read_input(contents);
    table.set_source_name(path);

    const int level_mean_column = column_of(table, "level_mean");
    const int level_stdv_column = column_of(table, "level_stdv");
    const int sd_mean_column = column_of(table, "sd_mean");
    const int sd_stdv_column = column_of(table, "sd_stdv");

    table.LoadColumn<float>(level_mean_column, level_mean, 0.0f);
    table.LoadColumn<float>(level_stdv_column, level_stdv, 0.0f);
    table.LoadColumn<float>(sd_mean_column, sd_mean, 0.0f);
    table.LoadColumn<float>(sd_stdv_column, sd_stdv, 0.0f);

    for (std::size_t i = 0; i < sd_stdv.size(); ++i) {
        const float m = sd_mean[i];
        const float s = sd_stdv[i];
        // Replaces the stored deviation with m^3/s^2; for m = 2 and s = 4 this is 8/16 = 0.5.
        // Every column holds one entry per row, so sd_mean[i] exists.
        sd_stdv[i] = m * m * m / (s * s);
    }

    // The row count must be 4^k: 64 rows give k = 3 and 16384 give k = 7. Any other count throws
    // after the outputs have already been filled.
    switch (level_mean.size()) {
        case 64: return 3;
        case 256: return 4;
        case 1024: return 5;
        case 4096: return 6;
        case 16384: return 7;
        default: throw std::runtime_error("Invalid model length.");
    }
}

}  // namespace common
