/*
 * Builds the record filters for the logging core and for single sinks. A sink filter tests only
 * the severity list. When the sink names channels, its filter lets trace records through by
 * channel instead. The global filter is of that second kind, built over the union of all four
 * sinks' lists and sets, so a record must pass the core's global filter before any sink's own
 * filter sees it.
 */
#include "common/logging/log_filters.h"

#include <algorithm>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/utility/value_ref.hpp>

namespace common {
namespace logging {

// Instantiated here so the extern template declarations in the header resolve to this unit.
template class SinkFiltersUtils<FileSink>;
template class SinkFiltersUtils<StreamSink>;

namespace {

using attributes::SeverityLevel;
using SeverityRef = boost::log::value_ref<SeverityLevel>;
using ChannelRef = boost::log::value_ref<std::string>;

bool RejectAllRecords() {
    return false;
}

// A record without a severity value fails. The list is searched linearly, so duplicates in it do
// no harm.
bool HasSeverity(SeverityList const& severities, SeverityRef const& level) {
    return level && std::find(severities.begin(), severities.end(), level.get()) != severities.end();
}

// A record without a channel passes: only a channel that is named and not in
// the set is refused.
bool Contains(ChannelSet const& channels, ChannelRef const& channel) {
    return !channel || channels.count(channel.get()) != 0;
}

// Names are resolved to identifiers once, when a filter is built.
struct AttributeNames {
    boost::log::attribute_name severity{"Severity"};
    boost::log::attribute_name channel{"Channel"};
};

class SeverityOnlyFilter {
public:
    explicit SeverityOnlyFilter(SeverityList severities) : m_severities(std::move(severities)) {}

    bool operator()(boost::log::attribute_value_set const& values) const {
        return HasSeverity(m_severities, boost::log::extract<SeverityLevel>(m_names.severity, values));
    }

private:
    AttributeNames m_names;
    SeverityList m_severities;
};

class CombinedFilter {
public:
    CombinedFilter(SeverityList severities, ChannelSet channels)
        : m_severities(std::move(severities)), m_channels(std::move(channels)) {}

    bool operator()(boost::log::attribute_value_set const& values) const {
        auto const level = boost::log::extract<SeverityLevel>(m_names.severity, values);
        if (!level) {
            return false;
        }
        // For trace records the severity list is ignored. With an empty list and channels {"net"},
        // a trace record on channel "net" passes and an info record is dropped.
        if (level.get() != SeverityLevel::trace) {
            return HasSeverity(m_severities, level);
        }
        return Contains(m_channels, boost::log::extract<std::string>(m_names.channel, values));
    }

private:
    AttributeNames m_names;
    SeverityList m_severities;
    ChannelSet m_channels;
};

}  // namespace

boost::log::filter DefineRejectFilter() {
    return boost::log::filter([](boost::log::attribute_value_set const&) { return RejectAllRecords(); });
}

boost::log::filter DefineSeverityFilter(SeverityList severities) {
    return boost::log::filter(SeverityOnlyFilter(std::move(severities)));
}

boost::log::filter DefineSeverityFilter(SeverityList severities, ChannelSet channels) {
    return boost::log::filter(CombinedFilter(std::move(severities), std::move(channels)));
}

// Example: main {info, error} and standard error {error, warning} give the list {info, error,
// warning}, in first-seen order. Disabled sinks count too. Because the two-argument filter is
// always used, a trace record on a channel no sink names is dropped here even when a sink lists
// trace as a severity.
boost::log::filter DefineGlobalFilter(LoggerOptions const& options) {
    SeverityList severities;
    ChannelSet channels;
    for (auto const& sink : options.sinks) {
        for (auto const level : sink.severities) {
            if (std::find(severities.begin(), severities.end(), level) == severities.end()) {
                severities.push_back(level);
            }
        }
        channels.insert(sink.custom_channels.begin(), sink.custom_channels.end());
    }
    return DefineSeverityFilter(std::move(severities), std::move(channels));
}

}  // namespace logging
}  // namespace common
