#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ipc_tools {

// Deepest nesting of arrays and objects accepted in JSON a server sends. The
// server's state documents are a few levels deep; the bound keeps a hostile or
// broken peer from exhausting the stack of a reader or a writer.
constexpr std::size_t MAX_SERVER_JSON_DEPTH = 64;

// A server may start its JSON with a UTF-8 byte-order mark, which is no part
// of the text. Only the whole mark: a part of it is neither mark nor JSON.
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Whether no array or object in `text` nests deeper than
// MAX_SERVER_JSON_DEPTH. Brackets inside strings do not count; invalid JSON
// is left for the parser to refuse.
bool nesting_within_bound(std::string_view text);

// Runs `handler` (a RapidJSON SAX handler) over JSON a server sent. No
// document is built: a document takes many times the size of its text (16
// bytes for a value of one digit), and a server's state can be hundreds of
// megabytes. The text is parsed in place, so its strings cost nothing more:
// the parse overwrites `text`, and the strings given to the handler point
// into it. Answers false when the text is not valid JSON, nests deeper than
// MAX_SERVER_JSON_DEPTH, or the handler stopped the parse. A leading
// UTF8_BYTE_ORDER_MARK is skipped.
template <typename Handler>
bool parse_server_json_in_place(std::string& text, Handler& handler) {
    if (!nesting_within_bound(text)) {
        return false;
    }
    const std::size_t start = std::string_view(text).substr(0, UTF8_BYTE_ORDER_MARK.size()) == UTF8_BYTE_ORDER_MARK
                                      ? UTF8_BYTE_ORDER_MARK.size()
                                      : 0;
    // RapidJSON reads a NUL as the end of the text, from any stream; the
    // iterative parser keeps its own stack on the heap.
    rapidjson::InsituStringStream stream(text.data() + start);
    rapidjson::Reader reader;
    return !reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, handler).IsError();
}

}  // namespace ipc_tools
