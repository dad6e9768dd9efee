#include "desktop/live/process_stamp.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace dovetun {

std::int64_t CurrentProcessId() { return ::getpid(); }

std::string ProcessStamp(std::int64_t pid) {
  if (pid <= 0) return "";
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return "";
  // The command name, in parentheses, may hold spaces and parentheses: the fields that follow
  // start after the last ')'. The start time is the 22nd field, the 20th after it.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return "";
    // A zombie has ended; only its parent has not collected it yet.
    if (index == 3 && field == "Z") return "";
  }
  return field;
}

std::string PidNamespace() {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink("/proc/self/ns/pid", error);
  return error ? "" : target.string();
}

}  // namespace dovetun
