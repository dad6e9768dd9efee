#include "desktop/live/live_runs.h"

#include <cstdio>

namespace dovetun {

std::string Rfc3339(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  auto day = floor<days>(moment);
  year_month_day date{day};
  hh_mm_ss time{floor<seconds>(moment - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

}  // namespace dovetun
