// Writes one day of the program's own synthetic sky as a weather series CSV
// (the format stations replay, environment/series.h): the examples under
// examples/weather were made with it.
//
//   sky_day <YYYY-MM-DD> <latitude> <season> <weather> <cloud event off|weak|strong> [step seconds]
//
// The cloud events draw from the same generator a station of that ID would,
// seeded with the fixed ID "example", so a run gives the same file every
// time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "environment/service.h"
#include "environment/solar.h"

using namespace telvaro;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <YYYY-MM-DD> <latitude> <season> <weather> <off|weak|strong> [step seconds]\n",
                 argv[0]);
    return 2;
  }
  int y = 0, m = 0, d = 0;
  if (std::sscanf(argv[1], "%d-%d-%d", &y, &m, &d) != 3) {
    std::fprintf(stderr, "bad date %s\n", argv[1]);
    return 2;
  }
  const double lat = std::atof(argv[2]);
  const std::string season = argv[3], weather = argv[4], clouds = argv[5];
  const int step = argc > 6 ? std::atoi(argv[6]) : 60;
  if (step < 1 || step > 3600) {
    std::fprintf(stderr, "step must be 1..3600 s\n");
    return 2;
  }
  environment::StationState st;
  st.rng.seed(static_cast<uint64_t>(environment::hashString("example")));
  const util::Time day = util::FromLocal(y, m, d, 0, 0, 0);
  st.nextCloudAt = day;
  std::printf("# %04d-%02d-%02d, latitude %.2f, %s, %s, cloud events %s: the synthetic sky of telvaro\n", y, m, d, lat,
              season.c_str(), weather.c_str(), clouds.c_str());
  std::printf("time,ghi,temp\n");
  for (int s = 0; s <= 86400 - step; s += step) {
    const util::Time t = day + std::chrono::seconds(s);
    const double irr = environment::ClearSkyIrradiance(lat, season, t) * environment::CloudFactor(weather) *
                       environment::cloudEventModulator(st, clouds, t);
    const double temp = environment::AmbientTemp(season, weather, t);
    std::printf("%s,%.1f,%.2f\n", util::FormatDisplay(t).c_str(), irr > 0 ? irr : 0.0, temp);
  }
  return 0;
}
