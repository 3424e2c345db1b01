/*
 * Runs one control-channel line at a time and answers with a one-line JSON object: {"ok":true} on
 * success, or ok false with an error text. execute trims the line, skips blanks and # comments,
 * and splits off the first word as the command. It then acts on the service or the fault plan
 * directly, or hands set lines to set. set parses its value once as an unsigned number and writes
 * the matching field of the shared settings, which the service reads when it serves later
 * requests. Text-valued keys are checked against their allowed words.
 */
#include "tools/stand_in/command_interpreter.h"
#include "tools/stand_in/number_text.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "tools/stand_in/json_text.h"

namespace stand_in {

namespace {

// The reason is JSON-quoted so that any characters in a parse error or a key name still give a
// valid object.
std::string failure(const std::string& reason) {
    return "{\"ok\":false,\"error\":" + json_quote(reason) + "}";
}

const std::string OK = "{\"ok\":true}";

// Strips spaces, tabs, CR and LF from both ends; a line of only those becomes empty rather than
// reaching substr with npos.
std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

CommandInterpreter::CommandInterpreter(ServerSettings& settings, FaultPlan& faults, BasecallService& service)
    : m_settings(settings), m_faults(faults), m_service(service) {}

std::string CommandInterpreter::execute(const std::string& raw_line) {
    const std::string line = trim(raw_line);
    // Blank lines and lines starting with # succeed with no effect, so a script of commands can
    // carry comments.
    if (line.empty() || line.front() == '#') {
        return OK;
    }
    auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    // rest is everything after the first space, trimmed; a command with no space gets an empty
    // rest.
    const std::string rest = space == std::string::npos ? std::string() : trim(line.substr(space + 1));

    if (command == "ping") {
        return OK;
    }
    if (command == "status") {
        // status_json's text is spliced in after ok, so it must be object members without
        // enclosing braces.
        return "{\"ok\":true," + m_service.status_json() + "}";
    }
    if (command == "restart") {
        m_service.restart();
        return OK;
    }
    if (command == "clear_faults") {
        m_faults.clear();
        return OK;
    }
    if (command == "set") {
        // The key ends at the first space in rest and the value is everything after it, trimmed,
        // so the value may hold inner spaces; "set key" alone fails with the usage text.
        auto gap = rest.find(' ');
        if (gap == std::string::npos) {
            return failure("usage: set KEY VALUE");
        }
        return set(rest.substr(0, gap), trim(rest.substr(gap + 1)));
    }
    if (command == "fault") {
        std::string error;
        auto rule = parse_fault_rule(rest, error);
        if (!rule) {
            return failure(error);
        }
        if (rule->action == FaultAction::reply) {
            // Only simple replies can be injected; find out now rather than mid-run.
            try {
                // Building a message of the rule's kind with its value and text throws if that
                // kind cannot be made that way; the probe itself is then dropped.
                ipc_tools::Message probe(rule->reply_kind, "", rule->reply_value, rule->reply_text);
            } catch (const std::exception& error_text) {
                return failure(std::string("cannot inject reply: ") + error_text.what());
            }
        }
        // A rule reaches the plan only after passing the checks above.
        m_faults.add(std::move(*rule));
        return OK;
    }
    return failure("unknown command: " + command);
}

std::string CommandInterpreter::set(const std::string& key, const std::string& value) {
    std::uint64_t number = 0;
    // Parsed up front for every key; the result matters only to the numeric keys below, and text
    // keys ignore it.
    const bool numeric = parse_unsigned(value, number);
    if (key == "loading_polls" || key == "called_block_bases" || key == "split_parts" || key == "return_batch" ||
        key == "fast" || key == "invalid_text" || key == "endless_block_bases" || key == "endless_claimed_blocks" ||
        key == "bare_next_blocks" || key == "padded_strand_id" || key == "padded_sam_header" ||
        key == "padded_state_json" || key == "padded_configs" || key == "padded_barcode_kits" ||
        key == "padded_statistics" || key == "padded_connected" || key == "shared_padding" ||
        key == "largest_results" || key == "repeated_parts" ||
        key == "repeated_parts_strand_id") {
        // Every key in this list needs a number; flags take any nonzero value as on.
        if (!numeric) {
            return failure("expected a number for " + key);
        }
        if (key == "loading_polls") {
            m_settings.loading_polls = static_cast<unsigned>(number);
        } else if (key == "called_block_bases") {
            m_settings.called_block_bases = static_cast<std::size_t>(number);
        } else if (key == "split_parts") {
            m_settings.split_parts = static_cast<unsigned>(number);
        } else if (key == "return_batch") {
            m_settings.return_batch = static_cast<std::size_t>(number);
        } else if (key == "endless_block_bases") {
            m_settings.endless_block_bases = static_cast<std::size_t>(number);
        } else if (key == "endless_claimed_blocks") {
            // Zero and values above UINT32_MAX are refused before the 32-bit cast.
            if (number == 0 || number > UINT32_MAX) {
                return failure("expected 1 to 4294967295 for " + key);
            }
            m_settings.endless_claimed_blocks = static_cast<std::uint32_t>(number);
        } else if (key == "bare_next_blocks") {
            m_settings.bare_next_blocks = number != 0;
        } else if (key == "padded_strand_id") {
            m_settings.padded_strand_id = static_cast<std::size_t>(number);
        } else if (key == "repeated_parts") {
            m_settings.repeated_parts = number != 0;
        } else if (key == "repeated_parts_strand_id") {
            m_settings.repeated_parts_strand_id = static_cast<std::size_t>(number);
        } else if (key == "padded_sam_header") {
            m_settings.padded_sam_header = static_cast<std::size_t>(number);
        } else if (key == "padded_state_json") {
            m_settings.padded_state_json = static_cast<std::size_t>(number);
        } else if (key == "padded_configs") {
            m_settings.padded_configs = static_cast<std::size_t>(number);
        } else if (key == "padded_barcode_kits") {
            m_settings.padded_barcode_kits = static_cast<std::size_t>(number);
        } else if (key == "padded_statistics") {
            m_settings.padded_statistics = static_cast<std::size_t>(number);
        } else if (key == "padded_connected") {
            m_settings.padded_connected = static_cast<std::size_t>(number);
        } else if (key == "shared_padding") {
            m_settings.shared_padding = static_cast<std::size_t>(number);
        } else if (key == "largest_results") {
            m_settings.largest_results = number != 0;
        } else if (key == "fast") {
            m_settings.fast = number != 0;
        } else {
            // invalid_text is the only listed key left at this point.
            m_settings.invalid_text = number != 0;
        }
        return OK;
    }
    if (key == "base_mod_context") {
        // Neither word is a context: those have four ":"-separated fields.
        if (value == "auto") {
            m_settings.base_mod_context.reset();
        } else {
            m_settings.base_mod_context = value == "none" ? std::string() : value;
        }
        return OK;
    }
    if (key == "state_padding") {
        // Only these three words are accepted; anything else returns a failure and leaves the
        // setting unchanged.
        if (value != "numbers" && value != "exponents" && value != "devices") {
            return failure("expected numbers, exponents or devices for " + key);
        }
        m_settings.state_padding = value;
        return OK;
    }
    if (key == "sub_read_flood") {
        // Only off, full or empty are accepted; anything else fails and changes nothing.
        if (value != "off" && value != "full" && value != "empty") {
            return failure("expected off, full or empty for " + key);
        }
        m_settings.sub_read_flood = value;
        return OK;
    }
    if (key == "server_version") {
        // Version texts are stored as given, with no check of their form.
        m_settings.server_version = value;
        return OK;
    }
    if (key == "minimap_version") {
        m_settings.minimap_version = value;
        return OK;
    }
    if (key == "devices") {
        // The list is cleared first, so each set replaces it, and none leaves it empty. Example:
        // "a, ,b" keeps a and b, since the blank middle name is trimmed to nothing and skipped.
        m_settings.devices.clear();
        if (value == "none") {
            return OK;
        }
        std::istringstream stream(value);
        std::string name;
        while (std::getline(stream, name, ',')) {
            name = trim(name);
            if (!name.empty()) {
                m_settings.devices.push_back(name);
            }
        }
        return OK;
    }
    // An unknown key fails with its name and changes no setting.
    return failure("unknown setting: " + key);
}

}  // namespace stand_in
