#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace common {

// A small tab-separated table with a header row, kept column by column as text.
class TextFile {
public:
    TextFile() = default;
    ~TextFile();

    // Reads header and rows; throws std::runtime_error on a row of the wrong width.
    void read_input(std::stringstream& input);

    // Replaces `output` by the column at `column` converted to T, one value per row;
    // empty cells give `default_value`. Throws std::out_of_range for a bad position.
    template <typename T>
    int LoadColumn(int column, std::vector<T>& output, const T& default_value) const;

    const std::vector<std::string>& header() const { return m_header; }
    const std::vector<std::vector<std::string>>& columns() const { return m_columns; }
    const std::map<std::string, int>& column_index() const { return m_column_index; }
    const std::string& source_name() const { return m_source_name; }
    void set_source_name(std::string name) { m_source_name = std::move(name); }

private:
    std::vector<std::string> m_header;
    std::vector<std::vector<std::string>> m_columns;
    std::map<std::string, int> m_column_index;
    std::string m_source_name;
};

template <typename T>
int TextFile::LoadColumn(int column, std::vector<T>& output, const T& default_value) const {
    const auto& cells = m_columns.at(static_cast<std::size_t>(column));
    output.assign(cells.size(), T{});
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].empty()) {
            output[i] = default_value;
            continue;
        }
        std::istringstream cell(cells[i]);
        T value{};
        cell >> value;
        output[i] = cell.fail() ? T{} : value;
    }
    return 0;
}

extern template int TextFile::LoadColumn<float>(int, std::vector<float>&, const float&) const;

}  // namespace common
