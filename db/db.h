// The db library: statements, row types, tables and references.
#pragma once

#include "db/clause.h"
#include "db/refs.h"
#include "db/registry.h"
#include "db/row.h"
#include "db/row_json.h"
#include "db/statement.h"
#include "db/table.h"
