#pragma once

#include <ctime>

namespace dovetun {

// Returns the local calendar time of a moment (thread-safe, unlike std::localtime).
std::tm LocalTime(std::time_t time);

}  // namespace dovetun
