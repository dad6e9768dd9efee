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

// Returns a text naming the process id namespace this process lives in (on Linux the name that
// /proc/self/ns/pid links to); empty where there is none. Process ids and stamps taken in another
// namespace tell nothing about the processes seen here.
std::string PidNamespace();

}  // namespace dovetun
