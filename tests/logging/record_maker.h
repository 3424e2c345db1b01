#pragma once

// Builds record views with exactly the attribute values a test wants, for
// testing formatters without going through loggers. Only the logging core can
// create records, so this registers an accept-all sink that never outputs:
// use it only in test programs that do not test routing.

#include <utility>
#include <vector>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

namespace quorvel_test {

class DiscardBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(boost::log::record_view const&) {}
};

using AttributeValues = std::vector<std::pair<boost::log::attribute_name, boost::log::attribute_value>>;

template <typename T>
std::pair<boost::log::attribute_name, boost::log::attribute_value> value(char const* name, T v) {
    return {boost::log::attribute_name(name), boost::log::attributes::make_attribute_value(std::move(v))};
}

inline boost::log::record_view make_record_view(AttributeValues const& values) {
    static auto const sink = [] {
        auto s = boost::make_shared<boost::log::sinks::synchronous_sink<DiscardBackend>>();
        boost::log::core::get()->add_sink(s);
        return s;
    }();
    auto core = boost::log::core::get();
    core->set_logging_enabled(true);
    core->reset_filter();
    boost::log::record record = core->open_record(boost::log::attribute_set());
    for (auto const& v : values) {
        record.attribute_values().insert(v.first, v.second);
    }
    return record.lock();
}

}  // namespace quorvel_test
