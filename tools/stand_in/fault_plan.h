#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc_tools/message_type.h"

namespace stand_in {

enum class FaultAction {
    silent,            // no reply at all; the request is dropped unread
    delay,             // the request is served, the reply held back
    not_ready,         // NOT_READY, the request is dropped unread
    lose_reads,        // NONE_PENDING with value 1; the client's held reads are forgotten
    short_reply,       // a 5-byte reply
    wrong_identifier,  // a reply of another protocol (file identifier not "0026")
    corrupt,           // right identifier, a table that fails verification
    reply,             // a simple reply of the given kind, value and text
    restart,           // forget every connection and held read, then serve the request
};

// One injected fault: it applies to requests of one kind (or of any kind),
// skipping the first `after` of them, to `count` of them (0: every one).
struct FaultRule {
    FaultAction action = FaultAction::silent;
    std::optional<ipc_tools::MessageType> kind;
    std::uint64_t after = 0;
    std::uint64_t count = 1;
    std::uint64_t delay_ms = 0;
    ipc_tools::MessageType reply_kind = ipc_tools::BAD_REQUEST;
    std::uint32_t reply_value = 0;
    std::string reply_text;

    std::uint64_t seen = 0;
    std::uint64_t applied = 0;
};

// Parses "ACTION [kind=KIND|any] [after=N] [count=N] [delay_ms=N] [with=KIND]
// [value=N] [text=REST OF LINE]". Returns the reason in `error` on failure.
std::optional<FaultRule> parse_fault_rule(const std::string& spec, std::string& error);

const char* fault_action_name(FaultAction action);

// The rules in force; the first rule that matches a request decides it.
class FaultPlan {
public:
    void add(FaultRule rule);
    void clear();
    std::size_t size() const;

    // The rule to apply to a request of this kind, counting the request
    // against every rule of its kind; nothing when no rule is due.
    std::optional<FaultRule> take(ipc_tools::MessageType kind);

private:
    std::vector<FaultRule> m_rules;
};

// The kind named by its enumerator name, e.g. "LOAD_CONFIG".
std::optional<ipc_tools::MessageType> message_type_from_name(const std::string& name);

}  // namespace stand_in
