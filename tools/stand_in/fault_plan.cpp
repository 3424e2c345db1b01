/*
 * Turns fault command text into FaultRule values and keeps them in order. take is called once per
 * request with its kind; it counts that request against every rule of the kind, applies the first
 * rule that is due and drops rules whose count is spent. One table of action names serves both
 * parsing and fault_action_name.
 */
#include "tools/stand_in/fault_plan.h"
#include "tools/stand_in/number_text.h"

#include <algorithm>
#include <sstream>

namespace stand_in {

namespace {

struct ActionName {
    FaultAction action;
    const char* name;
};

// The command word for short_reply is "short"; every other word is the enumerator name.
constexpr ActionName ACTION_NAMES[] = {
    {FaultAction::silent, "silent"},
    {FaultAction::delay, "delay"},
    {FaultAction::not_ready, "not_ready"},
    {FaultAction::lose_reads, "lose_reads"},
    {FaultAction::short_reply, "short"},
    {FaultAction::wrong_identifier, "wrong_identifier"},
    {FaultAction::corrupt, "corrupt"},
    {FaultAction::reply, "reply"},
    {FaultAction::restart, "restart"},
};

}  // namespace

const char* fault_action_name(FaultAction action) {
    for (const auto& entry : ACTION_NAMES) {
        if (entry.action == action) {
            return entry.name;
        }
    }
    return "?";
}

std::optional<ipc_tools::MessageType> message_type_from_name(const std::string& name) {
    // Walks every value from UNSET to NO_MORE_DATA and compares its printed name, so a kind
    // outside that range is never found.
    for (int value = ipc_tools::UNSET; value <= ipc_tools::NO_MORE_DATA; ++value) {
        auto type = static_cast<ipc_tools::MessageType>(value);
        if (ipc_tools::message_type_as_string(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

std::optional<FaultRule> parse_fault_rule(const std::string& spec, std::string& error) {
    FaultRule rule;
    // text= takes the rest of the line, spaces included.
    std::string head = spec;
    // Only a "text=" at the start or after a space counts, so a word such as "context=x" is not
    // taken for it. Everything after it, spaces included, becomes the reply text and is not parsed
    // as keys.
    auto text_at = spec.find("text=");
    if (text_at != std::string::npos && (text_at == 0 || spec[text_at - 1] == ' ')) {
        rule.reply_text = spec.substr(text_at + 5);
        head = spec.substr(0, text_at);
    }
    std::istringstream words(head);
    std::string action;
    if (!(words >> action)) {
        error = "missing fault action";
        return std::nullopt;
    }
    auto found = std::find_if(std::begin(ACTION_NAMES), std::end(ACTION_NAMES),
                              [&](const ActionName& entry) { return action == entry.name; });
    if (found == std::end(ACTION_NAMES)) {
        error = "unknown fault action: " + action;
        return std::nullopt;
    }
    rule.action = found->action;
    std::string word;
    while (words >> word) {
        auto equals = word.find('=');
        if (equals == std::string::npos) {
            error = "expected key=value: " + word;
            return std::nullopt;
        }
        std::string key = word.substr(0, equals);
        std::string value = word.substr(equals + 1);
        std::uint64_t number = 0;
        if (key == "kind") {
            // "any" leaves kind empty, which take treats as matching every kind.
            if (value != "any") {
                rule.kind = message_type_from_name(value);
                if (!rule.kind) {
                    error = "unknown message kind: " + value;
                    return std::nullopt;
                }
            }
        } else if (key == "with") {
            auto kind = message_type_from_name(value);
            if (!kind) {
                error = "unknown message kind: " + value;
                return std::nullopt;
            }
            rule.reply_kind = *kind;
        } else if (key == "after" || key == "count" || key == "delay_ms" || key == "value") {
            if (!parse_unsigned(value, number)) {
                error = "expected a number: " + word;
                return std::nullopt;
            }
            if (key == "after") {
                rule.after = number;
            } else if (key == "count") {
                rule.count = number;
            } else if (key == "delay_ms") {
                rule.delay_ms = number;
            } else {
                rule.reply_value = static_cast<std::uint32_t>(number);
            }
        } else {
            error = "unknown fault key: " + key;
            return std::nullopt;
        }
    }
    return rule;
}

void FaultPlan::add(FaultRule rule) {
    m_rules.push_back(std::move(rule));
}

void FaultPlan::clear() {
    m_rules.clear();
}

std::size_t FaultPlan::size() const {
    return m_rules.size();
}

// seen grows for every matching rule, chosen or not. For example, after=2 count=1 skips the first
// two matching requests, applies on the third and is then erased. count=0 never runs out and is
// never erased.
std::optional<FaultRule> FaultPlan::take(ipc_tools::MessageType kind) {
    std::optional<FaultRule> chosen;
    for (auto& rule : m_rules) {
        if (rule.kind && *rule.kind != kind) {
            continue;
        }
        ++rule.seen;
        bool due = rule.seen > rule.after && (rule.count == 0 || rule.applied < rule.count);
        if (due && !chosen) {
            ++rule.applied;
            // The copy carries seen and applied as they stand after this request.
            chosen = rule;
        }
    }
    // Spent rules go, so that a long run does not keep matching against them.
    m_rules.erase(std::remove_if(m_rules.begin(), m_rules.end(),
                                 [](const FaultRule& rule) { return rule.count != 0 && rule.applied >= rule.count; }),
                  m_rules.end());
    return chosen;
}

}  // namespace stand_in
