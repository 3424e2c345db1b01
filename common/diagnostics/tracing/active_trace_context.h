#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/active_object/active_object.h"
#include "common/diagnostics/tracing/trace_file.h"
#include "common/diagnostics/tracing/trace_mode.h"

namespace common::diagnostics::tracing::details {

// The process-wide trace writer. Lines are formatted on the traced threads and
// written, in the order they were posted, by one "tracing" worker; traced threads
// only ever wait for room in its queue.
//
// It is never destroyed: traced threads may outlive static destruction. At exit the
// worker writes what is queued and ends; lines posted later are dropped. A forked
// child has no worker, so it drops every line.
class ActiveTraceContext {
public:
    using Writer = std::function<void(const std::string&)>;

    static constexpr std::uint64_t ROLL_OVER_SIZE = 7 * 1024 * 1024;

    static ActiveTraceContext& instance();

    // Copies the line to the worker; waits while the queue is full.
    void post_message(TraceMode mode, const std::string& line);
    void set_custom_writer(Writer writer);
    // Applies on the worker: the folder only if none is set yet (the environment's
    // wins), the id only if not empty. An open file keeps its name.
    void set_file_tracing_info(std::string folder, std::string unique_id);
    void flush();

    std::string decorate_output(const std::string& decoration, const std::string& text) const;
    std::string decorate_output(const std::string& decoration, const std::string& text,
                                const std::string& message) const;
    // Whole milliseconds, ".", three digits of microseconds, "ms ".
    static std::string create_timestamp(std::chrono::nanoseconds elapsed);

    const std::string& enter_decoration() const { return m_enter_decoration; }
    const std::string& leave_decoration() const { return m_leave_decoration; }
    const std::string& trace_decoration() const { return m_trace_decoration; }

    ActiveTraceContext(const ActiveTraceContext&) = delete;
    ActiveTraceContext& operator=(const ActiveTraceContext&) = delete;

private:
    ActiveTraceContext();
    ~ActiveTraceContext() = delete;

    static void stop_at_exit();
    static void forget_in_child();

    void write(TraceMode mode, const std::string& line);
    void write_to_trace_file(const std::string& line);
    void initialise_file_tracing();
    void set_next_trace_ofstream();

    // Constant after creation; read by the formatting threads.
    const std::string m_enter_decoration = "[ENTER] ";
    const std::string m_leave_decoration = "[LEAVE] ";
    const std::string m_trace_decoration = "[TRACE] ";
    const std::string m_file_extension = ".trace";
    const std::uint64_t m_roll_over_size = ROLL_OVER_SIZE;

    // Touched only on the worker.
    std::uint64_t m_file_counter = 0;
    TraceFile m_trace_file;
    std::string m_trace_folder;
    std::string m_unique_id;
    std::string m_file_base_name;
    Writer m_custom_writer;
    Writer m_stdout_writer;
    Writer m_stderr_writer;
    Writer m_boost_writer;
    Writer m_trace_file_writer;
    Writer m_win_dbg_out_writer;

    common::ActiveObject m_worker;
};

}  // namespace common::diagnostics::tracing::details
