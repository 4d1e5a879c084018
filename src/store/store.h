// Everything the store library offers: the database handle and the stores
// built on it.
#pragma once

#include "store/bundle.h"
#include "store/config_store.h"
#include "store/counter.h"
#include "store/db.h"
#include "store/forwarding.h"
#include "store/seed.h"
#include "store/vendor.h"

namespace telvaro::store {

// The stores of one database, built together because they refer to each
// other (a device's points and counter go with the device; the bundle reads
// through the configuration and forwarding stores). The composition root
// owns one; everyone else is handed the store it needs.
//
// Lifetime: `db` and `registry` must outlive the stores.
struct Stores {
  Stores(Database& db, const pointtable::Registry* registry)
      : counters(db), forwarding(db, registry), config(db, forwarding, counters), bundles(db, config, forwarding) {}
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  CounterStore counters;
  ForwardingStore forwarding;
  ConfigStore config;
  BundleStore bundles;
};

}  // namespace telvaro::store
