#include "ipc_tools/server_json.h"

namespace ipc_tools {

namespace {

// Brackets inside strings do not nest; everything else that opens an array or
// an object does. Invalid JSON is left for the parser to refuse.
bool nesting_within_bound(const std::string& text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > MAX_SERVER_JSON_DEPTH) {
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace

bool parse_server_json(const std::string& text, rapidjson::Document& document) {
    document.SetNull();
    if (!nesting_within_bound(text)) {
        return false;
    }
    // The iterative parser keeps its own stack on the heap.
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (document.HasParseError()) {
        document.SetNull();
        return false;
    }
    return true;
}

}  // namespace ipc_tools
