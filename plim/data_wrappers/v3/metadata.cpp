// The Python module compiles this file into its own binary as well: it must
// depend on nothing outside plim/data_wrappers.

#include "plim/data_wrappers/v3/metadata.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace plim::data_wrappers::v3 {

namespace {

// Shared by remove and get_as_string, so both throw the same std::out_of_range text for a missing
// key.
[[noreturn]] void throw_key_not_found(std::string_view key) {
    std::string message = "Key '";
    message.append(key);
    message += "' not found.";
    throw std::out_of_range(message);
}

// "%f" of a large double runs to about 316 characters, so the text is
// measured first and written into a string of that size.
std::string format_fixed(double value) {
    const int length = std::snprintf(nullptr, 0, "%f", value);
    if (length <= 0) {
        return std::string();
    }
    // The string has exactly length characters; giving snprintf one byte more lets it put its
    // terminator on the string's own end, so no digit is cut off (1.5 gives "1.500000", length 8).
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

// One overload per alternative, so std::visit matches each held type exactly; floating values use
// six decimals.
struct TextForm {
    std::string operator()(bool value) const { return value ? "1" : "0"; }
    // 8-bit values are numbers here, never characters.
    std::string operator()(std::int8_t value) const { return std::to_string(static_cast<int>(value)); }
    std::string operator()(std::uint8_t value) const { return std::to_string(static_cast<unsigned>(value)); }
    std::string operator()(std::int16_t value) const { return std::to_string(value); }
    std::string operator()(std::uint16_t value) const { return std::to_string(value); }
    std::string operator()(std::int32_t value) const { return std::to_string(value); }
    std::string operator()(std::uint32_t value) const { return std::to_string(value); }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(std::uint64_t value) const { return std::to_string(value); }
    // The float is widened first, so the text shows the widened value, as 0.1f gives "0.100000".
    std::string operator()(float value) const { return format_fixed(static_cast<double>(value)); }
    std::string operator()(double value) const { return format_fixed(value); }
    std::string operator()(const std::string& value) const { return value; }
};

// Yields the typeid of the alternative actually held, not of the variant, which is what
// check_type, get_keys and schemas compare.
const std::type_info& type_of(const Value& value) {
    return std::visit([](const auto& held) -> const std::type_info& { return typeid(held); }, value);
}

}  // namespace

// Allocating here establishes the invariant that m_map is never null.
MapWrapper::MapWrapper() : m_map(new MapType()) {}

MapWrapper::MapWrapper(const MapWrapper& other) : m_map(new MapType(*other.m_map)) {}

// The source gets a fresh empty map rather than null, so every member stays callable on a
// moved-from object.
MapWrapper::MapWrapper(MapWrapper&& other) : m_map(new MapType()) {
    std::swap(m_map, other.m_map);
}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    // The whole copy is built before anything is released, so a failed copy
    // (and self-assignment) leaves the target as it was.
    std::unique_ptr<MapType> copy(new MapType(*other.m_map));
    delete m_map;
    m_map = copy.release();
    return *this;
}

// Without the self-check, the map would be deleted and then adopted again as a dangling pointer.
MapWrapper& MapWrapper::operator=(MapWrapper&& other) {
    if (&other == this) {
        return *this;
    }
    // The replacement for the source is allocated before anything is released, so a failed
    // allocation leaves both objects unchanged.
    std::unique_ptr<MapType> fresh(new MapType());
    delete m_map;
    m_map = other.m_map;
    other.m_map = fresh.release();
    return *this;
}

MapWrapper::~MapWrapper() {
    delete m_map;
    m_map = nullptr;
}

void MapWrapper::clear() { m_map->clear(); }

bool MapWrapper::empty() const { return m_map->empty(); }

std::size_t MapWrapper::size() const { return m_map->size(); }

// Only the pointers move; nothing is allocated, so it cannot throw.
void MapWrapper::swap(MapWrapper& other) noexcept { std::swap(m_map, other.m_map); }

bool MapWrapper::exists(std::string_view key) const { return m_map->find(key) != m_map->end(); }

const std::type_info& MapWrapper::check_type(std::string_view key) const {
    const Value* value = find_value(key);
    return value == nullptr ? typeid(void) : type_of(*value);
}

// slot finds or creates each entry; the assignment then replaces both the value and its
// alternative.
void MapWrapper::merge(const MapWrapper& other) {
    if (&other == this) {
        return;
    }
    for (const auto& [key, value] : *other.m_map) {
        slot(key) = value;
    }
}

// The map's order is plain string comparison, so keys come out sorted that way, each with the type
// of its held value.
std::vector<MapWrapper::Key> MapWrapper::get_keys() const {
    std::vector<Key> keys;
    keys.reserve(m_map->size());
    for (const auto& [key, value] : *m_map) {
        keys.push_back(Key{key, std::type_index(type_of(value))});
    }
    return keys;
}

void MapWrapper::remove(std::string_view key) {
    const auto found = m_map->find(key);
    if (found == m_map->end()) {
        throw_key_not_found(key);
    }
    m_map->erase(found);
}

std::string MapWrapper::get_as_string(std::string_view key) const {
    const Value* value = find_value(key);
    if (value == nullptr) {
        throw_key_not_found(key);
    }
    return std::visit(TextForm{}, *value);
}

std::ostream& MapWrapper::write_to_stream(std::ostream& stream) const {
    stream << "{";
    std::size_t position = 0;
    // On an empty map this wraps, but the loop body never runs and the output is "{}".
    const std::size_t last = m_map->size() - 1;
    for (const auto& [key, value] : *m_map) {
        stream << " (" << key << "=" << std::visit(TextForm{}, value) << ")";
        // Every entry but the last is followed by a comma; the last is followed by a space before
        // the closing brace.
        stream << (position < last ? "," : " ");
        ++position;
    }
    stream << "}";
    return stream;
}

// Example: with schema {a: int32} and entries a=int32, b=bool, only b is rejected; the entries are
// gathered from a copied key list and erased afterwards.
KeyTypeMap MapWrapper::validate(const Schema& schema, bool erase) {
    KeyTypeMap rejected;
    for (const Key& key : get_keys()) {
        const auto allowed = schema.find(key.name);
        if (allowed == schema.end() || allowed->second != key.type) {
            rejected.emplace(key.name, key.type);
        }
    }
    if (erase) {
        for (const auto& entry : rejected) {
            m_map->erase(entry.first);
        }
    }
    return rejected;
}

// Const yet returns a mutable pointer, since only the pointer member is const, not the map it
// points to.
Value* MapWrapper::find_value(std::string_view key) const {
    const auto found = m_map->find(key);
    return found == m_map->end() ? nullptr : &found->second;
}

// lower_bound both tests for the key and gives the hint for insertion, so a new key costs one
// search.
Value& MapWrapper::slot(std::string key) {
    const auto position = m_map->lower_bound(key);
    if (position != m_map->end() && position->first == key) {
        return position->second;
    }
    // A new entry starts as false until the caller assigns its value.
    return m_map->emplace_hint(position, std::move(key), Value(false))->second;
}

Metadata::Metadata() = default;

Metadata::Metadata(const Metadata& other) = default;

// Moving through the base leaves other holding an empty map.
Metadata::Metadata(Metadata&& other) : MapWrapper(std::move(other)) {}

// An empty schema keeps every entry; the rejected list from validate is discarded.
Metadata::Metadata(MapWrapper&& map, const Schema& schema) : MapWrapper(std::move(map)) {
    if (!schema.empty()) {
        validate(schema, true);
    }
}

Metadata& Metadata::operator=(const Metadata& other) {
    MapWrapper::operator=(other);
    return *this;
}

Metadata& Metadata::operator=(Metadata&& other) {
    MapWrapper::operator=(std::move(other));
    return *this;
}

Metadata::~Metadata() = default;

std::ostream& Metadata::write_to_stream(std::ostream& stream) const { return MapWrapper::write_to_stream(stream); }

}  // namespace plim::data_wrappers::v3
