#pragma once

// Data sets, tables and views in one include.

#include "plim/data_wrappers/v2/data_set_data.h"
#include "plim/data_wrappers/v2/data_set_type.h"
#include "plim/data_wrappers/v2/data_table.h"
#include "plim/data_wrappers/v2/field.h"
#include "plim/data_wrappers/v2/vec_view.h"
