/*
 * Renders a flat list of state records as indented text. A section-begin record prints its key and
 * deepens the indent by four spaces, a value record prints "key: value" at the current indent, and
 * a section-end record returns to the outer indent. An unbalanced list throws instead of returning
 * text.
 */
#include "common/diagnostics/state/indentation_formatter.h"

#include <stdexcept>

#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utilities/string_utilities.h"

namespace common::diagnostics::state {

namespace {

// A negative depth means more section ends than begins have been seen.
std::string create_indent(int depth) {
    if (depth < 0) {
        throw std::runtime_error("Malformed StateTable detected while formatting.");
    }
    return std::string(static_cast<std::size_t>(depth) * 4, ' ');
}

// std::any_cast by pointer matches only the exact stored type, so an int or a const char* falls
// through to the throw; an empty value prints as an empty string, leaving "key: ".
std::string value_text(const std::any& value) {
    if (!value.has_value()) {
        return {};
    }
    if (const auto* i = std::any_cast<long>(&value)) {
        return std::to_string(*i);
    }
    if (const auto* u = std::any_cast<unsigned long>(&value)) {
        return std::to_string(*u);
    }
    if (const auto* d = std::any_cast<double>(&value)) {
        return common::Sprintf("%f", *d);
    }
    if (const auto* s = std::any_cast<std::string>(&value)) {
        return *s;
    }
    if (const auto* b = std::any_cast<bool>(&value)) {
        return *b ? "true" : "false";
    }
    throw std::runtime_error(std::string("invalid type held as state record value: ") + value.type().name());
}

}  // namespace

std::string IndentationFormatter::operator()(const std::vector<StateRecord>& records) const {
    auto trace = tracing::TraceDomain<IndentationFormatter>::create_trace("operator()");
    std::string text = "\n";
    int depth = 0;
    std::string indent;
    for (const auto& record : records) {
        switch (record.kind) {
            case StateRecord::SECTION_BEGIN:
                // The header goes out at the outer indent before the indent grows; records begin
                // "a", value "x" holding 1L and end yield "a", then "    x: 1".
                text += indent + record.key + "\n";
                indent = create_indent(++depth);
                break;
            case StateRecord::VALUE:
                text += indent + record.key + ": " + value_text(record.value) + "\n";
                break;
            case StateRecord::SECTION_END:
                indent = create_indent(--depth);
                break;
            // Records of any other kind produce no output.
            default:
                break;
        }
    }
    // A section left open also throws, so only a balanced list returns text.
    if (depth != 0) {
        throw std::runtime_error("Malformed state_table");
    }
    return text;
}

}  // namespace common::diagnostics::state
