/*
 * Builds line formatters for the sinks from five on/off flags. Each of the 32 flag combinations is
 * a separate Layout instantiation. A compile-time table holds one factory per combination, indexed
 * by the flags read as a five-bit number. CreateLogFormatters computes that index and calls the
 * factory, so choosing a layout costs one table lookup per sink set-up.
 */
#include "common/logging/log_formatters.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/expressions/formatters/stream.hpp>
#include <boost/log/support/date_time.hpp>

#include "common/logging/format_pretty_function.h"
#include "common/logging/severity_level.h"

namespace common {
namespace logging {

namespace {

using ThreadId = boost::log::attributes::current_thread_id::value_type;

constexpr char const* TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S.%f ";

// One layout per combination of flags, chosen at build time, so writing a
// record never tests the settings. Parts that are switched off compile away.
template <bool TIME, bool CHANNEL, bool SEVERITY, bool FUNCTION, bool THREAD>
class Layout {
public:
    // When TIME is false, m_time stays an empty formatter and is never invoked.
    Layout() {
        if (TIME) {
            // The date-time formatter writes nothing when the value is missing
            // or not a ptime, and the trailing blank is part of its format.
            m_time = boost::log::expressions::stream
                     << boost::log::expressions::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                                            TIMESTAMP_FORMAT);
        }
    }

    void operator()(boost::log::record_view const& record, boost::log::formatting_ostream& stream) const {
        if (TIME) {
            m_time(record, stream);
        }
        if (CHANNEL) {
            // The bracket and prefix are written even for a record without a channel, which gives
            // "[zol/] ".
            stream << "[zol/";
            if (auto const channel = boost::log::extract<std::string>(m_channel, record)) {
                stream << channel.get();
            }
            stream << "] ";
        }
        if (SEVERITY) {
            stream << "{";
            if (auto const level = boost::log::extract<attributes::SeverityLevel>(m_severity, record)) {
                stream << attributes::to_string(level.get());
            }
            stream << "} ";
        }
        if (FUNCTION) {
            expressions::detail::format_pretty_function(record, stream);
            stream << ": ";
        }
        if (THREAD) {
            stream << "(thread: ";
            if (auto const id = boost::log::extract<ThreadId>(m_thread_id, record)) {
                // Room for "0x", 16 hex digits and the terminator; an id of 0x1a2b prints as
                // "0x0000000000001a2b".
                char text[2 + 16 + 1];
                std::snprintf(text, sizeof(text), "0x%016" PRIxMAX, static_cast<std::uintmax_t>(id.get().native_id()));
                stream << text;
            }
            stream << ") ";
        }
        // A narrow message is tried first and a wide one second; a record with neither ends after
        // its decorations.
        if (auto const narrow = boost::log::extract<std::string>(m_message, record)) {
            stream << narrow.get();
        } else if (auto const wide = boost::log::extract<std::wstring>(m_message, record)) {
            // Converted with the stream's locale.
            stream << wide.get();
        }
    }

private:
    boost::log::formatter m_time;
    boost::log::attribute_name m_channel{"Channel"};
    boost::log::attribute_name m_severity{"Severity"};
    boost::log::attribute_name m_thread_id{"ThreadID"};
    boost::log::attribute_name m_message{"Message"};
};

constexpr std::size_t LAYOUT_COUNT = 32;

// Bit 16 selects TIME and bit 1 selects THREAD, so INDEX 21 (binary 10101) gives time stamp,
// severity and thread id.
template <std::size_t INDEX>
boost::log::formatter make_layout() {
    return boost::log::formatter(
        Layout<(INDEX & 16) != 0, (INDEX & 8) != 0, (INDEX & 4) != 0, (INDEX & 2) != 0, (INDEX & 1) != 0>());
}

template <std::size_t... INDEXES>
constexpr std::array<boost::log::formatter (*)(), LAYOUT_COUNT> make_layout_table(std::index_sequence<INDEXES...>) {
    return {{&make_layout<INDEXES>...}};
}

// Built at compile time. Each entry returns a new formatter when called, so sinks never share one.
constexpr auto LAYOUTS = make_layout_table(std::make_index_sequence<LAYOUT_COUNT>());

}  // namespace

boost::log::formatter CreateLogFormatters(FormatterSettings const& settings) {
    // Example: time stamp, severity and function on and the rest off give 16 + 4 + 2 = 22, the
    // layout with TIME, SEVERITY and FUNCTION set. The five bits sum to at most 31, so the index
    // stays below LAYOUT_COUNT.
    std::size_t const index = (settings.show_timestamp ? 16u : 0u) | (settings.show_channel ? 8u : 0u) |
                              (settings.show_severity ? 4u : 0u) | (settings.show_function ? 2u : 0u) |
                              (settings.show_thread_id ? 1u : 0u);
    return LAYOUTS[index]();
}

}  // namespace logging
}  // namespace common
