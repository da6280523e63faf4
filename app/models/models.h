// The client's data model: its tables, the records exchanged with the
// browser and the settings store.
#pragma once

#include "app/models/json_records.h"
#include "app/models/rfc3339.h"
#include "app/models/rows.h"
#include "app/models/store.h"
