/*
 * Holds tracing settings gathered from any thread and applies them once to the process-wide trace
 * writer and trace configuration. Each setter stores its value under a mutex and returns the
 * builder for chaining. initialise copies all settings under the same mutex and then hands them
 * over without holding it. Settings changed after the first initialise are stored but never
 * applied.
 */
#include "common/diagnostics/tracing/context_builder.h"

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/filesystem/path.hpp>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/trace_configuration.h"
#include "common/logging/loggers.h"

using common::diagnostics::tracing::AbstractContextBuilder;
using common::diagnostics::tracing::TraceMode;

// The only builder. Its settings are guarded: clients may be configured from
// several threads at once.
class ContextBuilder final : public AbstractContextBuilder {
public:
    AbstractContextBuilder& with_custom_trace_writer(std::function<void(const std::string&)> writer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_custom_trace_writer = std::move(writer);
        return *this;
    }

    AbstractContextBuilder& with_trace_domains_file(std::string path) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trace_domains_file = std::move(path);
        return *this;
    }

    AbstractContextBuilder& using_trace_output_folder(std::string folder) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trace_output_folder = std::move(folder);
        return *this;
    }

    // Numbers skip the name check; their text is only digits and at most a leading minus.
    AbstractContextBuilder& with_trace_file_unique_id(int id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trace_file_unique_id = std::to_string(id);
        return *this;
    }

    AbstractContextBuilder& with_trace_file_unique_id(std::string id) override {
        // The id becomes part of a file name: a portable name keeps it from adding
        // folders or characters some file systems refuse.
        if (!boost::filesystem::portable_name("A" + id + "a.txt")) {
            // A refused id is dropped without notice, and any earlier id stays.
            return *this;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trace_file_unique_id = std::move(id);
        return *this;
    }

    void initialise() override {
        // Only the first call goes on. A concurrent second call returns at once, possibly before
        // the first has finished applying the settings.
        if (m_initialised.exchange(true)) {
            return;
        }
        std::function<void(const std::string&)> writer;
        std::string folder;
        std::string unique_id;
        std::string domains_file;
        {
            // The settings are copied under the lock and the calls below run without it, so
            // setters on other threads are not held up by the writer or by file reading.
            std::lock_guard<std::mutex> lock(m_mutex);
            writer = m_custom_trace_writer;
            folder = m_trace_output_folder;
            unique_id = m_trace_file_unique_id;
            domains_file = m_trace_domains_file;
        }
        auto& trace_writer = common::diagnostics::tracing::details::ActiveTraceContext::instance();
        // If no writer was set, the no-op default is installed.
        trace_writer.set_custom_writer(std::move(writer));
        // The folder is used only if the environment set none, and an empty id leaves the writer's
        // id unchanged.
        trace_writer.set_file_tracing_info(std::move(folder), std::move(unique_id));

        auto& configuration = common::diagnostics::tracing::details::TraceConfiguration::instance();
        configuration.set_default_trace_mode(m_default_trace_mode);
        // An empty path skips domain configuration, and a path that cannot be opened is only
        // logged.
        if (!domains_file.empty()) {
            std::ifstream input(domains_file);
            if (input.is_open()) {
                // A non-empty environment file wins over this one.
                configuration.configure_trace_domains_if_empty(input);
            } else {
                QUORVEL_LOG_INFO << "Could not read trace configuration file: " << domains_file;
            }
        }
    }

private:
    const TraceMode m_default_trace_mode = TraceMode::verbose_log;
    std::mutex m_mutex;
    std::function<void(const std::string&)> m_custom_trace_writer = [](const std::string&) {};
    std::string m_trace_domains_file;
    std::string m_trace_output_folder;
    std::string m_trace_file_unique_id;
    std::atomic<bool> m_initialised{false};
};

namespace common::diagnostics::tracing {

AbstractContextBuilder& context() {
    // Never destroyed, like the writer it feeds.
    static ContextBuilder* builder = new ContextBuilder();
    return *builder;
}

}  // namespace common::diagnostics::tracing
