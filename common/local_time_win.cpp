/*
 * Converts through Microsoft's localtime_s, which takes the result pointer first.
 */
#include "common/local_time.h"

namespace dovetun {

std::tm LocalTime(std::time_t time) {
  std::tm local{};
  localtime_s(&local, &time);
  return local;
}

}  // namespace dovetun
