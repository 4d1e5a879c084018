// The measured weather series of the configuration store.
#include "store/config_store.h"
#include "store/rows.h"

namespace telvaro::store {

using model::WeatherSeries;

// Reads just the five named columns, so any other field of the returned records keeps its initial
// value. Use ListWeatherSeriesFull or GetWeatherSeries where the complete record is needed.
Result<std::vector<WeatherSeries>> ConfigStore::ListWeatherSeries() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<WeatherSeries>> {
    std::vector<WeatherSeries> out;
    Stmt st(c,
            "SELECT \"id\", \"name\", \"summary\", \"created_at\", \"updated_at\" FROM \"weather_series\" "
            "ORDER BY \"created_at\" DESC");
    const auto& rows = Rows<WeatherSeries>();
    while (st.Step()) {
      WeatherSeries w;
      w.ID = st.Col(0).getString();
      w.Name = st.Col(1).getString();
      w.Summary = st.Col(2).isNull() ? std::string() : st.Col(2).getString();
      // The two times go through the readers of the row map, so they are converted just as in a
      // full read. Positions 3 and 4 follow the SELECT list above and must change with it.
      for (const auto& col : rows.cols) {
        if (col.spec.name == "created_at") col.read(w, st.Col(3));
        if (col.spec.name == "updated_at") col.read(w, st.Col(4));
      }
      out.push_back(std::move(w));
    }
    return out;
  });
}

Result<std::vector<WeatherSeries>> ConfigStore::ListWeatherSeriesFull() const {
  return Run(db_, [](Conn& c) -> Result<std::vector<WeatherSeries>> {
    return Select<WeatherSeries>(c, "ORDER BY \"created_at\" DESC");
  });
}

Result<std::optional<WeatherSeries>> ConfigStore::GetWeatherSeries(const std::string& id) const {
  return Run(db_, [&](Conn& c) -> Result<std::optional<WeatherSeries>> {
    return First<WeatherSeries>(c, "\"id\" = ?", {id});
  });
}

Status ConfigStore::CreateWeatherSeries(WeatherSeries& w) {
  return Run(db_, [&](Conn& c) -> Status {
    Insert(c, w);
    return {};
  });
}

Status ConfigStore::DeleteWeatherSeries(const std::string& id) {
  return Run(db_, [&](Conn& c) -> Status {
    // The check and the delete share one transaction, so a station cannot take up the series
    // between them unnoticed.
    Tx tx(c);
    Stmt used(c, "SELECT \"name\" FROM \"stations\" WHERE \"weather_series_id\" = ? LIMIT 1");
    used.Bind(id);
    // One referring station is enough to refuse, hence LIMIT 1, and its name goes into the
    // message. This return skips both the delete and the Commit.
    if (used.Step()) return Error("该气象序列被站点 " + used.Col(0).getString() + " 使用，请先解除引用", ErrCode::kConflict);
    Exec(c, "DELETE FROM \"weather_series\" WHERE \"id\" = ?", {id});
    tx.Commit();
    return {};
  });
}

}  // namespace telvaro::store
