/*
 * The process-wide trace writer. Callers build their lines with decorate_output and post them, and
 * each post becomes a task on one worker thread that picks an output by trace mode and writes the
 * line. File output opens on the first file line, is named from the executable, the optional
 * unique id and the UTC start time, and moves to a new numbered file once the current one reaches
 * the roll-over size. Settings the worker reads are changed only by tasks sent to it, so they take
 * effect in order with the lines around them. Exit and fork hooks set up in the constructor stop
 * or bypass the worker.
 */
#include "common/diagnostics/tracing/active_trace_context.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <pthread.h>

#include <boost/log/core/core.hpp>

#include "common/diagnostics/tracing/flush.h"
#include "common/logging/loggers.h"
#include "common/utilities/path_utilities.h"
#include "common/utilities/time_utilities.h"

namespace common::diagnostics::tracing {

namespace details {

namespace {

// Read once, when the writer is created. A folder found here is kept over any folder given later.
constexpr const char* SELVO_TRACE_FOLDER = "ZOL_BASECALL_TRACE_FOLDER";

// Set once the worker can no longer take lines: in a forked child (the worker
// thread was not copied, and its queue lock may be held forever).
std::atomic<bool> g_worker_unreachable{false};

// Set on the worker thread by its first write, so flush and the exit hook, if reached from a
// writer, do not wait on the worker they run on.
thread_local bool t_on_tracing_worker = false;

std::string initial_trace_folder() {
    const char* folder = std::getenv(SELVO_TRACE_FOLDER);
    return folder != nullptr ? std::string(folder) : std::string();
}

}  // namespace

ActiveTraceContext& ActiveTraceContext::instance() {
    static ActiveTraceContext* writer = new ActiveTraceContext();
    return *writer;
}

ActiveTraceContext::ActiveTraceContext()
    : m_trace_folder(initial_trace_folder()),
      m_custom_writer([](const std::string&) {}),
      m_stdout_writer([](const std::string& line) { std::cout << line << '\n' << std::flush; }),
      m_stderr_writer([](const std::string& line) { std::cerr << line << '\n' << std::flush; }),
      m_boost_writer([](const std::string& line) {
          // The record is credited to the writer, not to the traced function the
          // line already names.
          auto& logger = common::logging::verbose::get();
          boost::log::record record = common::logging::detail::OpenRecord(
              logger, common::logging::attributes::SeverityLevel::verbose,
              "{anonymous}::ActiveTraceContext::<lambda(const std::string&)>");
          if (record) {
              boost::log::record_ostream stream(record);
              stream << line;
              stream.flush();
              logger.push_record(std::move(record));
          }
      }),
      m_trace_file_writer([this](const std::string& line) { write_to_trace_file(line); }),
      m_win_dbg_out_writer([](const std::string&) {}),
      m_worker(common::ActiveObject::Config{"tracing", nullptr, 1, 1000}) {
    // The logging core and the verbose logger must outlive the worker: creating them
    // before registering the exit hook makes the hook run before they go away.
    boost::log::core::get();
    common::logging::verbose::get();
    std::atexit(&ActiveTraceContext::stop_at_exit);
    // Only a child handler is registered: the parent keeps its worker.
    pthread_atfork(nullptr, nullptr, &ActiveTraceContext::forget_in_child);
}

void ActiveTraceContext::stop_at_exit() {
    if (g_worker_unreachable.load() || t_on_tracing_worker) {
        return;
    }
    // Writes what is queued, then ends the worker; later lines are dropped.
    instance().m_worker.join();
}

void ActiveTraceContext::forget_in_child() {
    g_worker_unreachable.store(true);
}

void ActiveTraceContext::post_message(TraceMode mode, const std::string& line) {
    if (g_worker_unreachable.load(std::memory_order_relaxed)) {
        return;
    }
    // The line is copied into the task, so the caller's string may change or go away once this
    // returns.
    m_worker.send([this, mode, line] { write(mode, line); });
}

void ActiveTraceContext::set_custom_writer(Writer writer) {
    if (g_worker_unreachable.load(std::memory_order_relaxed)) {
        return;
    }
    // An empty function may be installed here; write then drops custom lines instead of calling
    // it.
    m_worker.send([this, writer = std::move(writer)] { m_custom_writer = writer; });
}

void ActiveTraceContext::set_file_tracing_info(std::string folder, std::string unique_id) {
    if (g_worker_unreachable.load(std::memory_order_relaxed)) {
        return;
    }
    // Lines posted before this call are still written with the old settings, because the worker
    // runs tasks in the order they were sent.
    m_worker.send([this, folder = std::move(folder), unique_id = std::move(unique_id)] {
        if (m_trace_folder.empty()) {
            m_trace_folder = folder;
        }
        if (!unique_id.empty()) {
            m_unique_id = "_" + unique_id;
        }
    });
}

void ActiveTraceContext::flush() {
    if (g_worker_unreachable.load() || t_on_tracing_worker) {
        return;
    }
    m_worker.flush();
}

std::string ActiveTraceContext::create_timestamp(std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count();
    // Example: 1,234,567,890 ns gives ms 1234 and us 1234567 - 1234000 = 567, so "1234.567ms ".
    // 1,005,000 ns gives us 5, padded to "1.005ms ".
    const auto ms = ns / 1000000;
    const auto us = ns / 1000 - ms * 1000;
    std::string micro = std::to_string(us);
    if (micro.size() < 3) {
        micro.insert(0, 3 - micro.size(), '0');
    }
    return std::to_string(ms) + "." + micro + "ms ";
}

std::string ActiveTraceContext::decorate_output(const std::string& decoration, const std::string& text) const {
    // The time is counted from the epoch. The timestamp ends in a space, so two spaces come before
    // "thread:". The line holds the timestamp, the thread id, the text and then the decoration,
    // which itself ends in a space.
    std::string line = create_timestamp(std::chrono::system_clock::now().time_since_epoch());
    line += " thread:";
    line += std::to_string(static_cast<unsigned long>(pthread_self()));
    line += ' ';
    line += text;
    line += ' ';
    line += decoration;
    return line;
}

std::string ActiveTraceContext::decorate_output(const std::string& decoration, const std::string& text,
                                                const std::string& message) const {
    std::string line = decorate_output(decoration, text);
    line += ' ';
    line += message;
    return line;
}

void ActiveTraceContext::write(TraceMode mode, const std::string& line) {
    t_on_tracing_worker = true;
    const Writer* writer = nullptr;
    switch (mode) {
        case TraceMode::verbose_log: writer = &m_boost_writer; break;
        case TraceMode::trace_file: writer = &m_trace_file_writer; break;
        case TraceMode::stdout: writer = &m_stdout_writer; break;
        case TraceMode::stderr: writer = &m_stderr_writer; break;
        case TraceMode::win_dbg_out: writer = &m_win_dbg_out_writer; break;
        case TraceMode::custom: writer = &m_custom_writer; break;
        // An unknown mode writes nothing.
        default: return;
    }
    if (!*writer) {
        return;
    }
    // Tracing must never end the process: a writer that fails loses its line.
    try {
        (*writer)(line);
    } catch (...) {
    }
}

void ActiveTraceContext::write_to_trace_file(const std::string& line) {
    // The size is checked before writing, so the line that crosses the limit still goes to the
    // current file; the next line opens a new one.
    if (m_trace_file.is_open() && m_trace_file.position() >= m_roll_over_size) {
        set_next_trace_ofstream();
    } else if (!m_trace_file.is_open()) {
        // With no folder, set_next_trace_ofstream leaves the file closed, so this branch runs
        // again for every line and lines are dropped until a folder is set.
        initialise_file_tracing();
    }
    if (m_trace_file.is_open()) {
        m_trace_file.write(line + "\n");
    }
}

void ActiveTraceContext::initialise_file_tracing() {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = common::gmtime_threadsafe(&now);
    char stamp[32] = {};
    // UTC date, then the time with dashes between its fields, so the name holds no colons.
    std::strftime(stamp, sizeof(stamp), "%F_T%H-%M-%S", &utc);

    std::string stem;
    try {
        stem = common::executable_path().stem().string();
    } catch (...) {
        return;  // no name to give the file: the line is dropped
    }
    // Example: executable "tool" and id "7" give "tool_7_<stamp>_". Each file then adds the
    // counter and the extension, as in "tool_7_<stamp>_0.trace".
    m_file_base_name = stem + m_unique_id + "_" + stamp + "_";
    set_next_trace_ofstream();
}

void ActiveTraceContext::set_next_trace_ofstream() {
    m_trace_file.close();
    if (m_trace_folder.empty()) {
        return;
    }
    const std::string name = m_file_base_name + std::to_string(m_file_counter) + m_file_extension;
    // The counter advances even when the open fails and never restarts, so a rebuilt base name
    // never repeats an earlier file number.
    ++m_file_counter;
    m_trace_file.open((std::filesystem::path(m_trace_folder) / name).string());
}

}  // namespace details

// Passes on to the writer's flush, which returns at once on the worker or in a forked child.
void flush() {
    details::ActiveTraceContext::instance().flush();
}

}  // namespace common::diagnostics::tracing
