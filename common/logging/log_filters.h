#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include <boost/log/expressions/filter.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/shared_ptr.hpp>

#include "common/logging/logger_options.h"
#include "common/logging/severity_level.h"

namespace common {
namespace logging {

// Drops every record.
boost::log::filter DefineRejectFilter();

// Keeps a record whose level is in the list; trace is a level like any other.
boost::log::filter DefineSeverityFilter(SeverityList severities);

// Keeps a record at trace whose channel is in the set (or that has no
// channel), and a record at any other level that is in the list. A record
// without a level is dropped.
boost::log::filter DefineSeverityFilter(SeverityList severities, ChannelSet channels);

// The combined filter over what any of the four sinks accepts, enabled or not.
boost::log::filter DefineGlobalFilter(LoggerOptions const& options);

template <typename SinkT>
class SinkFiltersUtils {
public:
    static void SetFiltersForSink(boost::shared_ptr<SinkT> const& sink, SeverityList severities, ChannelSet channels) {
        if (!sink) {
            return;
        }
        if (channels.empty()) {
            sink->set_filter(DefineSeverityFilter(std::move(severities)));
        } else {
            sink->set_filter(DefineSeverityFilter(std::move(severities), std::move(channels)));
        }
    }
};

using FileSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>;
using StreamSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

extern template class SinkFiltersUtils<FileSink>;
extern template class SinkFiltersUtils<StreamSink>;

}  // namespace logging
}  // namespace common
