#include "desktop/live/runs_folder.h"

#include <cstdlib>

namespace dovetun {

std::filesystem::path RunsFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  return std::filesystem::path(runtime) / "dovetun-client";
}

}  // namespace dovetun
