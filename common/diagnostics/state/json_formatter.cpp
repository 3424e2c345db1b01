/*
 * Converts a flat list of state records into pretty-printed JSON with rapidjson. A recursive
 * reader walks the list once. Each begin record opens a child object that a nested call fills and
 * that is stored under its key once the matching end record is reached. Each value record is
 * converted and stored in the current object. The index where the reader stops shows whether the
 * list was balanced.
 */
#include "common/diagnostics/state/json_formatter.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "common/diagnostics/tracing/trace_domain.h"

namespace common::diagnostics::state {

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// Matches exact stored types only, so an int or float held in the any ends in the exception. The
// logger widens integers to long or unsigned long before storing them.
rapidjson::Value to_json_value(const std::any& value, Allocator& allocator) {
    rapidjson::Value json;
    if (!value.has_value()) {
        json.SetNull();
    } else if (const auto* i = std::any_cast<long>(&value)) {
        json.SetInt64(*i);
    } else if (const auto* u = std::any_cast<unsigned long>(&value)) {
        json.SetUint64(*u);
    } else if (const auto* d = std::any_cast<double>(&value)) {
        // JSON has no NaN or infinity; null keeps the document valid.
        if (std::isfinite(*d)) {
            json.SetDouble(*d);
        } else {
            json.SetNull();
        }
    } else if (const auto* s = std::any_cast<std::string>(&value)) {
        // The string is copied into the document's allocator, so the record's string need not
        // outlive the document.
        json.SetString(s->data(), static_cast<rapidjson::SizeType>(s->size()), allocator);
    } else if (const auto* b = std::any_cast<bool>(&value)) {
        json.SetBool(*b);
    } else {
        throw std::runtime_error(std::string("invalid type held as state record value: ") + value.type().name());
    }
    return json;
}

// Inserts or, for a key already present, replaces in place.
void set_member(rapidjson::Value& section, const std::string& key, rapidjson::Value value, Allocator& allocator) {
    // StringRef looks the key up without copying it; only a new member's name is copied below.
    const auto found = section.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (found != section.MemberEnd()) {
        // Replacing keeps the member's first position. For a section written twice, the earlier
        // object is dropped whole, not merged.
        found->value = std::move(value);
        return;
    }
    rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
    section.AddMember(name, value, allocator);
}

std::size_t read_section_to_json(rapidjson::Value& section, const std::vector<StateRecord>& records,
                                 std::size_t index, Allocator& allocator) {
    while (index < records.size()) {
        const auto& record = records[index];
        switch (record.kind) {
            case StateRecord::SECTION_BEGIN: {
                rapidjson::Value child(rapidjson::kObjectType);
                // The nested call returns the index of the child's end record, and the ++index
                // below steps past it. An unclosed section makes it return records.size(), the ++
                // goes one past, and the caller's check fails.
                index = read_section_to_json(child, records, index + 1, allocator);
                set_member(section, record.key, std::move(child), allocator);
                break;
            }
            // The end record is returned without stepping past it so the caller can skip it. At
            // top level, a stray end stops the walk early: the list [END] returns 0, not 1.
            case StateRecord::SECTION_END:
                return index;
            case StateRecord::VALUE:
                set_member(section, record.key, to_json_value(record.value, allocator), allocator);
                break;
            // Kinds other than the three known ones are skipped.
            default:
                break;
        }
        ++index;
    }
    return index;
}

}  // namespace

std::string JsonFormatter::operator()(const std::vector<StateRecord>& records) const {
    auto trace = tracing::TraceDomain<JsonFormatter>::create_trace("operator()");
    rapidjson::Document root(rapidjson::kObjectType);
    const auto stopped = read_section_to_json(root, records, 0, root.GetAllocator());
    // Example: [BEGIN a, VALUE x] makes the inner call return 2. The outer loop then stops at 3,
    // and 3 != 2 throws.
    if (stopped != records.size()) {
        throw std::runtime_error("malformed state_table");
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    if (!root.Accept(writer)) {
        throw std::runtime_error("state could not be written as JSON");
    }
    return "\n" + std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace common::diagnostics::state
