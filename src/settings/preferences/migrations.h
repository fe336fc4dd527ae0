#pragma once
// Brings a settings store written by any older schema up to version 20.
#include "core/store/kv_store.h"
#include "core/util/result.h"

namespace quor::settings {

// A store at version 20 or later is left untouched and unsaved. Otherwise the
// steps from its version (0 when absent or not a non-negative integer) up to
// 19 run in order, "schema_version" becomes 20 and the store is saved:
// "Failed to save migrated settings: {e}" when that fails (the migrated
// values then stay in memory).
Result<void> migrate_settings_store(store::JsonStore& store);

}  // namespace quor::settings
