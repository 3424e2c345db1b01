#pragma once

#include "common/read_holder/read_holder.h"
#include "tools/stand_in/read_caller.h"

namespace stand_in {

// A read holding a called read's barcoding, trims, base-modification model
// and alignment results the way the library keeps them, so that the
// library's own result writers put them on the wire: what the client decodes
// is then what the writer side of the protocol wrote.
common::ReadHolder results_holder(const CalledRead& read);

}  // namespace stand_in
