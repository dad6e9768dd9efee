#include "desktop/store/config_manager.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>

#include "common/log.h"
#include "desktop/store/config_folder.h"
#include "desktop/store/config_json.h"
#include "desktop/store/file_io.h"
#include "desktop/store/key_protection.h"
#include "desktop/store/secure_random.h"

namespace dovetun {
namespace {

ProxyConfig* findConfig(std::vector<ProxyConfig>& configs, const std::string& id) {
  auto found = std::find_if(configs.begin(), configs.end(),
                            [&](const ProxyConfig& config) { return config.ID == id; });
  return found == configs.end() ? nullptr : &*found;
}

}  // namespace

ConfigManager::ConfigManager(std::string filePath) : filePath(std::move(filePath)) {}

Result<> ConfigManager::Load() {
  auto text = ReadWholeFile(PathFromUtf8(filePath));
  if (!text) {
    if (IsMissingFile(text.error())) return {};
    loadFailed = true;
    return Fail(std::move(text).error());
  }
  auto parsed = ParseConfigs(*text);
  if (!parsed) {
    loadFailed = true;
    failedText = std::move(*text);
    return Fail(Error::Wrap("parse " + filePath, std::move(parsed).error()));
  }
  for (ProxyConfig& config : parsed->configs) {
    if (!IsProtectedKey(config.Auth)) continue;
    if (auto plain = UnprotectKey(config.Auth)) {
      config.Auth = std::move(*plain);
    } else {
      config.ProtectedAuth = std::move(config.Auth);
      config.Auth.clear();
    }
  }
  Configs = std::move(parsed->configs);
  if (parsed->firstMismatch) {
    loadFailed = true;
    failedText = std::move(*text);
    return Fail(Error::Wrap("parse " + filePath, std::move(*parsed->firstMismatch)));
  }
  return {};
}

Result<> ConfigManager::keepFailedFile() {
  std::string copyPath = filePath + ".bad";
  if (!failedText) {
    auto text = ReadWholeFile(PathFromUtf8(filePath));
    if (!text && IsMissingFile(text.error())) return {};
    if (!text)
      return Fail(Error::Wrap("keep the file that failed to load", std::move(text).error()));
    failedText = std::move(*text);
  }
  if (auto kept = ReplaceFile(PathFromUtf8(copyPath), *failedText); !kept) {
    return Fail(Error::Wrap("keep the file that failed to load", std::move(kept).error()));
  }
  Log("config file " + filePath + " could not be loaded; its content is kept in " + copyPath);
  failedText.reset();
  return {};
}

Result<> ConfigManager::Save() {
  auto text = FormatConfigs(Configs, KeyForm::kProtected);
  if (!text) return Fail(std::move(text).error());
  if (loadFailed) {
    DOVETUN_TRY(keepFailedFile());
    loadFailed = false;
  }
  return ReplaceFile(PathFromUtf8(filePath), *text);
}

void ConfigManager::AddConfig(const ProxyConfig& config) { Configs.push_back(config); }

void ConfigManager::DeleteConfig(const std::string& id) {
  if (ProxyConfig* config = findConfig(Configs, id)) {
    Configs.erase(Configs.begin() + (config - Configs.data()));
  }
}

Result<ProxyConfig*> ConfigManager::GetConfig(const std::string& id) {
  if (ProxyConfig* config = findConfig(Configs, id)) return config;
  return Fail("config not found: " + id);
}

void ConfigManager::UpdateConfig(const std::string& id, std::string name, std::string serverAddr,
                                 std::string tunnelAddr, std::string localAddr,
                                 std::string subdomain, std::string proto, std::string proxyPort,
                                 std::string auth) {
  ProxyConfig* config = findConfig(Configs, id);
  if (config == nullptr) return;
  config->Name = std::move(name);
  config->ServerAddr = std::move(serverAddr);
  config->TunnelAddr = std::move(tunnelAddr);
  config->LocalAddr = std::move(localAddr);
  config->Subdomain = std::move(subdomain);
  config->Proto = std::move(proto);
  config->ProxyPort = std::move(proxyPort);
  if (!auth.empty()) config->ProtectedAuth.clear();
  config->Auth = std::move(auth);
}

void ConfigManager::UpdateConfigError(const std::string& id, std::string message) {
  if (ProxyConfig* config = findConfig(Configs, id)) config->ErrorMsg = std::move(message);
}

void ConfigManager::SetAutoStart(const std::string& id, bool enabled) {
  if (ProxyConfig* config = findConfig(Configs, id)) config->AutoStart = enabled;
}

Result<std::string> UsableAuth(const ProxyConfig& config) {
  if (!config.Auth.empty() || config.ProtectedAuth.empty()) return config.Auth;
  auto plain = UnprotectKey(config.ProtectedAuth);
  if (!plain) return Fail(Error::Wrap("auth key cannot be decrypted", std::move(plain).error()));
  return plain;
}

Result<> KeyUsable(const ProxyConfig& config) {
  DOVETUN_TRY(UsableAuth(config));
  return {};
}

std::string getConfigPath() {
  std::filesystem::path folder = (UserConfigFolder() / "dovetun-client").lexically_normal();
  // A folder that cannot be made shows later, as a missing file in Load and a failed Save.
  (void)MakeFolders(folder);
  return (folder / "config.json").string();
}

std::string generateID() {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::array<std::byte, 8> bytes;
  FillRandom(bytes);
  std::string id;
  for (std::byte byte : bytes) {
    id += kHexDigits[std::to_integer<unsigned>(byte) >> 4];
    id += kHexDigits[std::to_integer<unsigned>(byte) & 0xF];
  }
  return id;
}

}  // namespace dovetun
