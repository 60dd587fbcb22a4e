// The PostgreSQL client layer: Handle -> Statement -> Rows, over libpq.
#pragma once

#include "lib/pg/error.h"
#include "lib/pg/handle.h"
#include "lib/pg/param.h"
#include "lib/pg/rows.h"
#include "lib/pg/statement.h"
#include "lib/pg/timestamp.h"
