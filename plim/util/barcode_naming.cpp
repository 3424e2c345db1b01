/*
 * Builds and parses barcode names. generate_normalised_id checks a printf-style pattern with
 * validate_pattern and then formats one index into it. generate_dual_normalised_id joins the last
 * two characters of an outer and an inner name under fixed prefixes. extract_dual_barcodes goes
 * the other way: it splits a name at underscores and checks for the three components those
 * prefixes produce. It then either returns the two components as they stand, or recovers their
 * indexes with extract_index and renames each through the pattern.
 */
#include "plim/util/barcode_naming.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace plim::util::barcode_naming {

namespace {

// Joined with the inner prefix, this splits at underscores into "barcode", "external…" and
// "internal…", which is the shape extract_dual_barcodes accepts.
std::string const DUAL_BARCODE_OUTER_PREFIX = "barcode_external";
std::string const DUAL_BARCODE_INNER_PREFIX = "_internal";

// "external" and "internal" are both this long.
constexpr std::size_t COMPONENT_WORD_LENGTH = 8;
// Kits number their barcodes in at most a few digits; a wider field is a broken
// pattern, and bounding it bounds what the pattern can make us allocate.
constexpr int MAX_WIDTH_DIGITS = 2;

// index is meaningful only when valid is set; had_suffix records a trailing 'a' that was stripped
// before parsing.
struct ExtractedIndex {
    bool valid;
    int index;
    bool had_suffix;
};

// Only called with patterns checked by validate_pattern: one conversion, %[0-9]{0,2}i,
// and the one int argument it consumes.
std::string format(std::string const& pattern, int index) {
    // A null buffer of size 0 makes snprintf return the length the text needs without its
    // terminating zero, or a negative value on an encoding error.
    int const size = std::snprintf(nullptr, 0, pattern.c_str(), index);
    if (size < 0) {
        throw std::runtime_error("Error during formatting.");
    }
    // One extra byte holds the terminator that snprintf always writes; resize then drops it, so
    // "NB%02i" with 3 gives "NB03", of size 4.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern.c_str(), index);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

void validate_pattern(std::string const& pattern) {
    auto const invalid = [&pattern]() {
        return std::runtime_error("Invalid normalised pattern: " + pattern);
    };
    // A literal "%%" counts as two and is rejected, so the pattern never holds a second
    // conversion.
    if (std::count(pattern.begin(), pattern.end(), '%') != 1) {
        throw invalid();
    }
    std::size_t position = pattern.find('%') + 1;
    int digits = 0;
    while (position < pattern.size() && pattern[position] >= '0' && pattern[position] <= '9') {
        ++digits;
        ++position;
    }
    // Accepts "%i", "%2i" and "%02i"; rejects "%123i", "%d", "%-2i" and a '%' at the very end.
    if (digits > MAX_WIDTH_DIGITS || position >= pattern.size() || pattern[position] != 'i') {
        throw invalid();
    }
}

ExtractedIndex extract_index(std::string component) {
    ExtractedIndex result{false, 0, false};
    // Strips the eight-letter word, so "external05a" leaves "05a", then "05" with had_suffix set,
    // and parses to 5.
    component.erase(0, COMPONENT_WORD_LENGTH);
    if (!component.empty() && component.back() == 'a') {
        component.pop_back();
        result.had_suffix = true;
    }
    char const* const end = component.data() + component.size();
    auto const parsed = std::from_chars(component.data(), end, result.index, 10);
    // The whole remainder must be digits: "external5x" is invalid, and so is a bare "externala",
    // which leaves nothing to parse.
    result.valid = !component.empty() && parsed.ec == std::errc() && parsed.ptr == end;
    return result;
}

std::vector<std::string> split_at_underscores(std::string const& name) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        std::size_t const separator = name.find('_', start);
        if (separator == std::string::npos) {
            // Consecutive or trailing underscores produce empty components, so "a__b" splits into
            // three.
            components.push_back(name.substr(start));
            return components;
        }
        components.push_back(name.substr(start, separator - start));
        start = separator + 1;
    }
}

bool is_component(std::string const& component, char const* word) {
    // Requires at least one character after the word, so "external" alone is not a component.
    return component.size() > COMPONENT_WORD_LENGTH && component.compare(0, COMPONENT_WORD_LENGTH, word) == 0;
}

}  // namespace

std::string generate_normalised_id(std::string const& pattern, int index, bool flag) {
    validate_pattern(pattern);
    std::string name = format(pattern, index);
    // A trailing 'a' is added only when flag is set and index is exactly 12, so a suffix read by
    // extract_index is lost for any other index.
    if (flag && index == 12) {
        name.push_back('a');
    }
    return name;
}

std::string generate_dual_normalised_id(std::string const& outer, std::string const& inner) {
    // substr throws std::out_of_range for names shorter than two characters.
    return DUAL_BARCODE_OUTER_PREFIX + outer.substr(outer.size() - 2) + DUAL_BARCODE_INNER_PREFIX +
           inner.substr(inner.size() - 2);
}

bool extract_dual_barcodes(std::string const& name,
                           std::string const* pattern,
                           std::string& outer,
                           std::string& inner) {
    auto const components = split_at_underscores(name);
    if (components.size() != 3 || components[0] != "barcode" || !is_component(components[1], "external") ||
        !is_component(components[2], "internal")) {
        return false;
    }
    // With no pattern, the outputs are the whole components, such as "external07", word included.
    if (pattern == nullptr) {
        outer = components[1];
        inner = components[2];
        return true;
    }
    auto const outer_index = extract_index(components[1]);
    auto const inner_index = extract_index(components[2]);
    if (!outer_index.valid || !inner_index.valid) {
        return false;
    }
    // Both names are built before either output is written, so a bad pattern
    // leaves the outputs as they were.
    std::string outer_name = generate_normalised_id(*pattern, outer_index.index, outer_index.had_suffix);
    // generate_normalised_id throws std::runtime_error for a pattern that validate_pattern
    // rejects.
    std::string inner_name = generate_normalised_id(*pattern, inner_index.index, inner_index.had_suffix);
    outer = std::move(outer_name);
    inner = std::move(inner_name);
    return true;
}

}  // namespace plim::util::barcode_naming
