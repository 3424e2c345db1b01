// What the server says about itself while a client connects: the CONNECTED
// text and the internal-state JSON of the QUERY that follows, read the way the
// connection protocol and the information query read them.
//
// Input: the CONNECTED text, a 0xFF byte, then the internal-state JSON (0xFF
// is not part of any UTF-8 text, so the seeds split cleanly). Without the
// separator the whole input is given to both readers.
//
// The state is read as it streams by; a document built from all of it, the
// plain way to read it, must give the same answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_string.h"
#include "ipc_tools/decoded_reply_limit.h"
#include "ipc_tools/server_json.h"
#include "quorvel/connection_protocol.h"

namespace {

// A document parsed from a text and its length skips each byte of a UTF-8
// byte-order mark that it meets in turn at the start, a part of the mark too.
// Only the whole mark is one; a part of it is no JSON either.
bool parse_document(const std::string& json, rapidjson::Document& document) {
    std::string_view text(json);
    if (text.substr(0, ipc_tools::UTF8_BYTE_ORDER_MARK.size()) == ipc_tools::UTF8_BYTE_ORDER_MARK) {
        text.remove_prefix(ipc_tools::UTF8_BYTE_ORDER_MARK.size());
    }
    if (!text.empty() && ipc_tools::UTF8_BYTE_ORDER_MARK.find(text.front()) != std::string_view::npos) {
        return false;
    }
    if (!ipc_tools::nesting_within_bound(text)) {
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError();
}

std::string document_device_names(const std::string& json) {
    rapidjson::Document document;
    if (!parse_document(json, document) || !document.IsObject()) {
        return {};
    }
    const auto information = document.FindMember("ServerInformation");
    if (information == document.MemberEnd() || !information->value.IsObject()) {
        return {};
    }
    std::set<std::string> names;
    for (const char* devices_key : {"CUDA Devices", "Metal Devices"}) {
        const auto devices = information->value.FindMember(devices_key);
        if (devices == information->value.MemberEnd() || !devices->value.IsObject()) {
            continue;
        }
        for (const auto& device : devices->value.GetObject()) {
            if (!device.value.IsObject()) {
                continue;
            }
            const auto name = device.value.FindMember("name");
            if (name != device.value.MemberEnd() && name->value.IsString()) {
                names.emplace(name->value.GetString(), name->value.GetStringLength());
            }
        }
    }
    std::string joined;
    for (const auto& name : names) {
        joined += (joined.empty() ? "" : "|") + name;
    }
    return joined;
}

bool document_information(const std::string& json, std::string& out) {
    rapidjson::Document document;
    if (!parse_document(json, document) || !document.IsObject()) {
        return false;
    }
    const auto information = document.FindMember("ServerInformation");
    if (information == document.MemberEnd()) {
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    information->value.Accept(writer);
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// What the CONNECTED text reads to as a list of items.
std::optional<ipc_tools::ConnectedInfo> items_info(const std::string& text) {
    const auto items = ipc_tools::connection_string::get_kvps(text);
    if (!items) {
        return std::nullopt;
    }
    const auto uid = items->find(ipc_tools::connection_string::KEY_CONNECTED_CLIENT_UID);
    const auto server = items->find(ipc_tools::connection_string::KEY_CONNECTED_SERVER_VERSION);
    const auto minimap = items->find(ipc_tools::connection_string::KEY_CONNECTED_SERVER_MINIMAP_VERSION);
    if (uid == items->end() || server == items->end() || minimap == items->end()) {
        return std::nullopt;
    }
    return ipc_tools::ConnectedInfo{server->second, minimap->second, std::string(), uid->second};
}

bool same(const ipc_tools::ConnectedInfo& a, const ipc_tools::ConnectedInfo& b) {
    return a.client_uid == b.client_uid && a.server_version == b.server_version &&
           a.minimap_version == b.minimap_version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto separator = input.find('\xff');
    const std::string connected_text = input.substr(0, separator);
    const std::string state_json = separator == std::string::npos ? input : input.substr(separator + 1);

    auto info = ipc_tools::ConnectedInfo::parse(connected_text);
    const auto expected = items_info(connected_text);
    if (bool(info) != bool(expected) || (info && !same(*info, *expected))) {
        __builtin_trap();
    }
    if (info) {
        // What the server wrote must read back the same.
        const auto again = ipc_tools::ConnectedInfo::parse(info->create_message_string());
        if (!again || !same(*again, *info)) {
            __builtin_trap();
        }
    } else {
        info.emplace();
    }
    quorvel::add_server_state_data(*info, state_json);
    if (info->gpu_names != document_device_names(state_json)) {
        __builtin_trap();
    }
    std::string information = "unset";
    std::string expected_information = "unset";
    const auto read = quorvel::read_server_information(state_json, information);
    const bool found = document_information(state_json, expected_information);
    if (read == quorvel::InformationRead::too_large) {
        // Only a state far larger than any input here prints past its limit.
        if (state_json.size() < ipc_tools::DECODED_REPLY_ALLOWANCE) {
            __builtin_trap();
        }
        return 0;
    }
    if ((read == quorvel::InformationRead::found) != found || information != expected_information) {
        __builtin_trap();
    }
    if (quorvel::parse_info_from_full_server_state(state_json, information) != found) {
        __builtin_trap();
    }
    return 0;
}
