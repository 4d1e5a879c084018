// The built-in configuration written into empty tables at every start.
#pragma once

#include "util/result.h"

namespace telvaro::store {

class Database;

// Seeds scenarios, schedules (with slots), change rules (with items) and the
// default station, each only while its table is empty. Stops at the first
// failing step and returns its database error.
Status Seed(Database& db);

}  // namespace telvaro::store
