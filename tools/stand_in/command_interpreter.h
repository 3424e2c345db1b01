#pragma once

#include <string>

#include "tools/stand_in/basecall_service.h"
#include "tools/stand_in/fault_plan.h"
#include "tools/stand_in/server_settings.h"

namespace stand_in {

// Runs the text commands of scenario files and of the control socket, one
// line each, and answers each with one line of JSON:
//   ping | status | restart | clear_faults
//   set KEY VALUE          (loading_polls, called_block_bases, split_parts,
//                           return_batch, fast, server_version,
//                           minimap_version, devices NAME,NAME,... | none)
//   fault ACTION [kind=KIND|any] [after=N] [count=N] [delay_ms=N]
//         [with=KIND] [value=N] [text=REST OF LINE]
class CommandInterpreter {
public:
    CommandInterpreter(ServerSettings& settings, FaultPlan& faults, BasecallService& service);

    // {"ok":true,...} or {"ok":false,"error":"..."}; empty lines and lines
    // starting with # are answered {"ok":true}.
    std::string execute(const std::string& line);

private:
    std::string set(const std::string& key, const std::string& value);

    ServerSettings& m_settings;
    FaultPlan& m_faults;
    BasecallService& m_service;
};

}  // namespace stand_in
