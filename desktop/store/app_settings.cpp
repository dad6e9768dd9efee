#include "desktop/store/app_settings.h"

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/store/config_folder.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

constexpr const char* kCloseToTray = "close_to_tray";

// The file's object, or an empty one when it is missing or holds no object.
nlohmann::ordered_json readObject(const std::filesystem::path& path) {
  auto text = ReadWholeFile(path);
  if (!text) return nlohmann::ordered_json::object();
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::ordered_json::object();
  return parsed;
}

}  // namespace

std::filesystem::path AppSettingsPath() {
  return (UserConfigFolder() / "dovetun-client" / "settings.json").lexically_normal();
}

AppSettings ReadAppSettings(const std::filesystem::path& path) {
  nlohmann::ordered_json object = readObject(path);
  AppSettings settings;
  if (auto member = object.find(kCloseToTray); member != object.end() && member->is_boolean()) {
    settings.closeToTray = member->get<bool>();
  }
  return settings;
}

Result<> WriteAppSettings(const std::filesystem::path& path, const AppSettings& settings) {
  nlohmann::ordered_json object = readObject(path);
  object[kCloseToTray] = settings.closeToTray;
  auto written = WriteFileAtomically(path, object.dump(2) + "\n");
  if (!written) return Fail(Error::Wrap("save settings", std::move(written).error()));
  return {};
}

}  // namespace dovetun
