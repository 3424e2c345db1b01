/*
 * Defines the keys shared by the connection string and the CONNECTED reply, and the helpers that
 * split and check ">key=value" texts. get_kvps cuts the text at each ">" and splits each piece at
 * its first "=". The two checks refuse text that a reader would take as a new item or as the ":>"
 * separator.
 */
#include "ipc_tools/connection_string.h"

#include <sstream>

namespace ipc_tools::connection_string {

const std::string KEY_CONNECTION_CLIENT_TIMEOUT = "timeout_interval";
const std::string KEY_CLIENT_NAME = "client_name";
const std::string KEY_CONNECTED_CLIENT_UID = "client_uid";
const std::string KEY_CONNECTED_SERVER_VERSION = "server_version";
const std::string KEY_CONNECTED_SERVER_MINIMAP_VERSION = "minimap_version";
const std::string VALUE_TRUE = "true";
const std::string VALUE_FALSE = "false";

namespace {
constexpr char ITEM_START = '>';
constexpr char KEY_END = '=';
}  // namespace

std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text) {
    std::map<std::string, std::string> items;
    if (text.empty()) {
        return items;
    }
    // A cheap refusal before splitting: "a=b" lacks the leading ">", and ">abc" holds no "=".
    if (text.front() != ITEM_START || text.find(KEY_END) == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream stream(text);
    std::string item;
    // Consumes everything up to the leading ">", which the check above guarantees is the first
    // character.
    std::getline(stream, item, ITEM_START);  // the empty piece before the first ">"
    // A trailing ">" ends the text without another piece, so it is harmless;
    // ">>" yields an empty piece, which is refused below.
    while (std::getline(stream, item, ITEM_START)) {
        const auto split = item.find(KEY_END);
        if (item.empty() || split == std::string::npos || split == 0) {
            return std::nullopt;
        }
        // The split is at the first "=", so ">k=a=b" gives key "k" and value "a=b"; an empty value
        // is kept.
        items[item.substr(0, split)] = item.substr(split + 1);
    }
    return items;
}

bool is_safe_value(std::string_view text) {
    return text.find(ITEM_START) == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// Only the pair is barred: "a:b" and "a>b" pass, while "a:>b" fails.
bool is_safe_name(std::string_view text) {
    return text.find(":>") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

}  // namespace ipc_tools::connection_string
