/*
 * Converts through localtime_r, which fills the caller's own std::tm.
 */
#include "common/local_time.h"

namespace dovetun {

std::tm LocalTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

}  // namespace dovetun
