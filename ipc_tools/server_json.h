#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace ipc_tools {

// Deepest nesting of arrays and objects accepted in JSON a server sends. The
// server's state documents are a few levels deep; the bound keeps a hostile or
// broken peer from exhausting the stack in the parser or in a later writer.
constexpr std::size_t MAX_SERVER_JSON_DEPTH = 64;

// Parses JSON received from a server into `document`. Answers false, leaving
// the document empty, when the text is not valid JSON or nests deeper than
// MAX_SERVER_JSON_DEPTH.
bool parse_server_json(const std::string& text, rapidjson::Document& document);

}  // namespace ipc_tools
