#pragma once

#include <cstdint>
#include <string>

namespace dovetun {

// Returns this process's id.
std::int64_t CurrentProcessId();

// Returns a text that tells one life of the process pid from any later process given the same
// id: its start time, in the system's own units. Empty when no process has the id (or it cannot
// be seen).
std::string ProcessStamp(std::int64_t pid);

}  // namespace dovetun
