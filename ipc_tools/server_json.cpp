/*
 * Scans JSON text once to bound how deeply it nests, outside strings, skipping escaped characters
 * so that \" does not end a string. A stray closer never takes depth below zero. The check fails
 * as soon as the MAX_SERVER_JSON_DEPTH+1-th open bracket is reached, so 65 consecutive '[' fail.
 */
#include "ipc_tools/server_json.h"

namespace ipc_tools {

bool nesting_within_bound(std::string_view text) {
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

}  // namespace ipc_tools
