// Everything the store library offers: the database handle and every store.
#pragma once

#include "store/config_store.h"
#include "store/counter.h"
#include "store/db.h"
#include "store/forwarding.h"
#include "store/seed.h"
#include "store/vendor.h"
