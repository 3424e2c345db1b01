/*
 * Splits CONNECT text into a config name and ">key=value" items, then reads items back as strings
 * or as nonzero-number flags. connected_reply_text writes the reply in the same item form.
 */
#include "tools/stand_in/connection_request.h"

#include <sstream>

namespace stand_in {

namespace {

// ">k=v>k2=v2" into a map; nothing for a malformed list.
std::optional<std::map<std::string, std::string>> split_items(const std::string& text) {
    // An empty list is valid and yields no items. Each item must be non-empty with a key before
    // its first '='. The value may be empty or hold further '=', so ">a=1>b=x=y" gives a as "1"
    // and b as "x=y". ">>" makes an empty item and fails the whole list. A repeated key keeps its
    // last value.
    std::map<std::string, std::string> items;
    if (text.empty()) {
        return items;
    }
    if (text.front() != '>' || text.find('=') == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream stream(text.substr(1));
    std::string item;
    while (std::getline(stream, item, '>')) {
        auto equals = item.find('=');
        if (item.empty() || equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        items[item.substr(0, equals)] = item.substr(equals + 1);
    }
    return items;
}

}  // namespace

std::string ConnectionRequest::item(const std::string& key) const {
    auto found = items.find(key);
    return found == items.end() ? std::string() : found->second;
}

// True only when the item begins with a nonzero integer: "1" or "2" give true, while "0", "yes"
// and a missing item give false.
bool ConnectionRequest::flag(const std::string& key) const {
    std::istringstream stream(item(key));
    long long number = 0;
    return static_cast<bool>(stream >> number) && number != 0;
}

std::optional<ConnectionRequest> parse_connection_request(const std::string& text, std::string& error) {
    ConnectionRequest request;
    // Without ":>" the whole text is the config name and there are no items. "dna:>client_name=x"
    // gives config "dna" and client name "x".
    auto separator = text.find(":>");
    if (separator == std::string::npos) {
        request.config_name = text;
        return request;
    }
    request.config_name = text.substr(0, separator);
    auto items = split_items(text.substr(separator + 1));
    if (!items) {
        error = "Failed to parse options in connection string: " + text.substr(separator + 1);
        return std::nullopt;
    }
    request.items = std::move(*items);
    request.client_name = request.item("client_name");
    return request;
}

std::string connected_reply_text(const std::string& client_uid, const std::string& server_version,
                                 const std::string& minimap_version) {
    return ">client_uid=" + client_uid + ">server_version=" + server_version + ">minimap_version=" + minimap_version;
}

}  // namespace stand_in
