/*
 * Describes the weather-station kind and feeds its model. WeatherKind hands out one shared object,
 * whose NewState gives a device its own WeatherDevice; on a tick that device gathers a
 * WeatherInput from the station's environment or the scenario's parameters and passes it, with its
 * private state, to WeatherTick.
 */
#include "engine/kinds/weather/weather.h"

#include "environment/solar.h"

namespace telvaro::engine::kinds {
namespace {

class Weather final : public Kind {
 public:
  const Descriptor& Describe() const override {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const Descriptor d{
        .Name = "weather",
        .Label = "气象站",
        .Params =
            {
                {"irradiance", "辐照度（无站点时）", "W/m²", 0, 1500, 800},
                {"temp", "温度（无站点时）", "°C", -40, 60, 28},
                {"humidity", "湿度", "%", 0, 100, 40},
                {"wind_speed", "风速", "m/s", 0, 60, 3},
                {"rainfall", "降雨强度", "mm/h", 0, 200, 0},
                {"noise", "噪声幅度（比例）", "", 0, 1, 0.05},
            },
        .Counters = {},
        .Figures = {},
        .EnergyFields = {"rain_interval", "rad_total1_daily"},
        .Shown = {{"rad_total1", "W/m²"}, {"env_temp", "°C"}},
        .Settings = {},
        .Scenarios = {},
    };
    return d;
  }
  std::unique_ptr<State> NewState(const model::DeviceModel&, const model::DeviceInstance&) const override {
    return std::make_unique<WeatherDevice>();
  }
};

}  // namespace

const Kind& WeatherKind() {
  static const Weather k;
  return k;
}

Values WeatherDevice::Tick(const TickInput& in, Host&) {
  WeatherInput x;
  if (in.Env != nullptr) {
    x.Irradiance = in.Env->Irradiance;
    x.Temp = in.Env->Temp;
  } else {
    // The parameter is scaled by the daylight factor for the current time, whereas the
    // environment's irradiance above is taken as it is.
    x.Irradiance = paramFloat(in.Params, "irradiance", 800) * environment::DaylightFactor(in.Now);
    x.Temp = paramFloat(in.Params, "temp", 28);
  }
  // A replayed measured day that carries wind gives it; else the scenario.
  x.WindSpeed = in.Env != nullptr && in.Env->WindSpeed ? *in.Env->WindSpeed : paramFloat(in.Params, "wind_speed", 3);
  // The fallbacks in this method repeat the last number of the matching Params entries in
  // Describe; change both together, or a missing parameter will differ from the described one.
  x.Humidity = paramFloat(in.Params, "humidity", 40);
  x.Rainfall = paramFloat(in.Params, "rainfall", 0);
  x.Noise = paramFloat(in.Params, "noise", 0.05);
  return WeatherTick(st_, x, in.Now, in.Rng);
}

}  // namespace telvaro::engine::kinds
