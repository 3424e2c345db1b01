#pragma once

#include <string>

namespace stand_in {

// `text` as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}  // namespace stand_in
