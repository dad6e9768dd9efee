#include "desktop/live/process_stamp.h"

#include <windows.h>

namespace dovetun {

std::int64_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string ProcessStamp(std::int64_t pid) {
  if (pid <= 0) return "";
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (process == nullptr) return "";
  DWORD exitCode = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  bool alive = GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE &&
               GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!alive) return "";
  return std::to_string((std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

std::string PidNamespace() { return ""; }

}  // namespace dovetun
