#pragma once

// Ordered, string-keyed map of typed scalar values.
//
// The object is a single owning pointer to the heap map. The Python module
// compiles its own copy of metadata.cpp and hands maps across the library
// boundary by reference, so the layout below (one pointer, entries from the
// default allocator) must stay identical in both copies.

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace plim::data_wrappers::v3 {

// The alternative index is what the type tests, the text forms and the Python
// conversions dispatch on: never reorder.
using Value = std::variant<bool,
                           std::int8_t,
                           std::uint8_t,
                           std::int16_t,
                           std::uint16_t,
                           std::int32_t,
                           std::uint32_t,
                           std::int64_t,
                           std::uint64_t,
                           float,
                           double,
                           std::string>;

namespace detail {

template <typename T, typename Variant>
struct is_alternative_of;

template <typename T, typename... Ts>
struct is_alternative_of<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

}  // namespace detail

// True for exactly the twelve value types, chosen by exact static type: `int`
// is the signed 32-bit alternative, `long` the signed 64-bit one, and `char`,
// `long long` or `const char*` are none of them.
template <typename T>
inline constexpr bool is_value_type_v = detail::is_alternative_of<T, Value>::value;

// key text -> type identity of one alternative
using KeyTypeMap = std::map<std::string, std::type_index>;
using Schema = KeyTypeMap;

class MapWrapper {
public:
    // Transparent comparison: every lookup takes a string view without
    // building a temporary string.
    using MapType = std::map<std::string, Value, std::less<>>;

    struct Key {
        std::string name;
        std::type_index type;
    };

    MapWrapper();
    MapWrapper(const MapWrapper& other);
    MapWrapper(MapWrapper&& other);
    MapWrapper& operator=(const MapWrapper& other);
    MapWrapper& operator=(MapWrapper&& other);
    ~MapWrapper();

    void clear();
    bool empty() const;
    std::size_t size() const;
    void swap(MapWrapper& other) noexcept;

    bool exists(std::string_view key) const;
    // typeid(void) for an absent key
    const std::type_info& check_type(std::string_view key) const;

    // Present and holding T: out points at the stored value, true.
    // Present with another alternative: out is null, false.
    // Absent: out is left untouched, false.
    template <typename T>
    bool extract(std::string_view key, T*& out) const {
        using Plain = std::remove_const_t<T>;
        static_assert(is_value_type_v<Plain>, "extract: T must be exactly one of the map's value types");
        Value* value = find_value(key);
        if (value == nullptr) {
            return false;
        }
        out = std::get_if<Plain>(value);
        return out != nullptr;
    }

    // Stores a copy under key, replacing any previous value and alternative.
    template <typename T>
    void insert(std::string key, const T& value) {
        static_assert(is_value_type_v<T>, "insert: T must be exactly one of the map's value types");
        // Built before the entry is touched: a failed copy leaves the map as it was.
        Value stored(std::in_place_type<T>, value);
        slot(std::move(key)) = std::move(stored);
    }

    // As insert, but moves the value in.
    template <typename T>
    void emplace(std::string key, T&& value) {
        static_assert(!std::is_lvalue_reference_v<T>, "emplace takes an rvalue: use insert to copy");
        static_assert(is_value_type_v<T>, "emplace: T must be exactly one of the map's value types");
        Value stored(std::in_place_type<T>, std::move(value));
        slot(std::move(key)) = std::move(stored);
    }

    // Copies every entry of other in, replacing value and alternative of keys
    // already here; keys only here are kept.
    void merge(const MapWrapper& other);

    // In key order.
    std::vector<Key> get_keys() const;

    // Throws std::out_of_range "Key '<key>' not found." for an absent key.
    void remove(std::string_view key);
    std::string get_as_string(std::string_view key) const;

    // { (a=1), (b=2) }
    std::ostream& write_to_stream(std::ostream& stream) const;

    // Every entry the schema rejects (absent from it, or stored with another
    // alternative), with its stored type; removed as well when erase is set.
    KeyTypeMap validate(const Schema& schema, bool erase);

private:
    Value* find_value(std::string_view key) const;
    // The entry for key, created as false when absent.
    Value& slot(std::string key);

    // Never null while the object lives; only the destructor releases it.
    MapType* m_map;
};

class Metadata : public MapWrapper {
public:
    Metadata();
    Metadata(const Metadata& other);
    Metadata(Metadata&& other);
    // Takes the map over; a non-empty schema then drops every entry it rejects.
    Metadata(MapWrapper&& map, const Schema& schema);
    Metadata& operator=(const Metadata& other);
    Metadata& operator=(Metadata&& other);
    ~Metadata();

    std::ostream& write_to_stream(std::ostream& stream) const;
};

// Both deliverables rely on this layout.
static_assert(sizeof(MapWrapper) == sizeof(void*), "MapWrapper must be exactly one pointer wide");
static_assert(sizeof(Metadata) == sizeof(void*), "Metadata must add no data to MapWrapper");

}  // namespace plim::data_wrappers::v3
