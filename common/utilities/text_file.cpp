/*
 * Parses tab-separated text. Lines starting with '#' are skipped, the next line becomes the header
 * and its names are indexed, and every later line is split at tabs and appended cell by cell to
 * per-column text lists.
 */
#include "common/utilities/text_file.h"

#include <stdexcept>

#include "common/utilities/string_utilities.h"

namespace common {

namespace {

std::vector<std::string> split_at_tabs(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        // Every tab ends a cell, so "a\t\tb" gives three cells with an empty middle one, and an
        // empty line gives one empty cell.
        const auto tab = line.find('\t', start);
        if (tab == std::string::npos) {
            cells.push_back(line.substr(start));
            return cells;
        }
        cells.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

TextFile::~TextFile() = default;

void TextFile::read_input(std::stringstream& input) {
    std::string line;
    // Comment lines precede the header. A last comment line without a line feed is
    // taken as the header, since the read that found it also hit the end.
    for (;;) {
        std::getline(input, line);
        line = clean_string(line);
        if (input.eof() || line.empty() || line[0] != '#') {
            break;
        }
    }

    m_header = split_at_tabs(line);
    m_column_index.clear();
    for (std::size_t i = 0; i < m_header.size(); ++i) {
        // A repeated header name maps to its last position.
        m_column_index[m_header[i]] = static_cast<int>(i);
    }
    m_columns.assign(m_header.size(), {});

    std::size_t line_number = 1;
    while (std::getline(input, line)) {
        ++line_number;
        auto cells = split_at_tabs(clean_string(line));
        // An empty data line has one cell, so it throws unless the header has exactly one column.
        if (cells.size() != m_header.size()) {
            throw std::runtime_error("Error: Incomplete row in line " + std::to_string(line_number) +
                                     ": expecting " + std::to_string(m_header.size()) +
                                     " columns but got " + std::to_string(cells.size()));
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            m_columns[i].push_back(std::move(cells[i]));
        }
    }
}

template int TextFile::LoadColumn<float>(int, std::vector<float>&, const float&) const;

}  // namespace common
