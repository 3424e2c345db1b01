#pragma once

#include <functional>
#include <string>

#include "common/utilities/copy_and_move_disabled.h"

namespace common::diagnostics::tracing {

// Collects the process's trace settings and applies them once. Only the first
// initialise() in the process takes effect; settings changed later are ignored.
class AbstractContextBuilder : public common::copy_and_move_disabled<AbstractContextBuilder> {
public:
    virtual AbstractContextBuilder& with_custom_trace_writer(std::function<void(const std::string&)> writer) = 0;
    virtual AbstractContextBuilder& with_trace_domains_file(std::string path) = 0;
    // A folder from "ZOL_BASECALL_TRACE_FOLDER" wins over this one.
    virtual AbstractContextBuilder& using_trace_output_folder(std::string folder) = 0;
    virtual AbstractContextBuilder& with_trace_file_unique_id(int id) = 0;
    // Ignored unless made only of ASCII letters, digits, '.', '_' and '-'.
    virtual AbstractContextBuilder& with_trace_file_unique_id(std::string id) = 0;
    virtual void initialise() = 0;

protected:
    AbstractContextBuilder() = default;
    ~AbstractContextBuilder() = default;
};

// The process-wide builder.
AbstractContextBuilder& context();

}  // namespace common::diagnostics::tracing
