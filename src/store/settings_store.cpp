// Settings of the configuration store: the key/value rows of system_configs.
#include "store/config_store.h"
#include "store/rows.h"

namespace telvaro::store {

// Tells an unset key from a blank one: without a row the optional is empty, while a row whose
// value is NULL gives an empty string.
Result<std::optional<std::string>> ConfigStore::GetSetting(const std::string& key) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<std::string>> {
    Stmt st(c, "SELECT \"value\" FROM \"system_configs\" WHERE \"key\" = ?");
    st.Bind(key);
    if (!st.Step()) return std::optional<std::string>();
    return std::optional<std::string>(st.Col(0).isNull() ? std::string() : st.Col(0).getString());
  });
}

// Inserts or overwrites in one statement, so no prior read is needed. The conflict clause relies
// on the key column being unique.
Status ConfigStore::PutSetting(const std::string& key, const std::string& value) {
  return Run(db_, [&](Conn& c) -> Status {
    Exec(c,
         "INSERT INTO \"system_configs\" (\"key\", \"value\") VALUES (?, ?) "
         "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = excluded.\"value\"",
         {key, value});
    return {};
  });
}

}  // namespace telvaro::store
