#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "desktop/proxy_config.h"

namespace dovetun {

// The configuration list and its file. Takes no lock: its owner serialises every access.
class ConfigManager {
 public:
  explicit ConfigManager(std::string filePath);

  // Fills the (empty) list from the file. A missing file is no error and leaves the list empty.
  Result<> Load();
  // Writes the whole list to the file; on failure the old file is left as it was.
  Result<> Save();
  void AddConfig(const ProxyConfig& config);
  void DeleteConfig(const std::string& id);
  // Returns the first record with this id, or "config not found: <id>". The pointer is valid
  // until the list next changes.
  Result<ProxyConfig*> GetConfig(const std::string& id);
  void UpdateConfig(const std::string& id, std::string name, std::string serverAddr,
                    std::string tunnelAddr, std::string localAddr, std::string subdomain,
                    std::string proto, std::string proxyPort, std::string auth);
  void UpdateConfigError(const std::string& id, std::string message);
  void SetAutoStart(const std::string& id, bool enabled);

  const std::string& FilePath() const { return filePath; }

  std::vector<ProxyConfig> Configs;

 private:
  std::string filePath;
};

// Returns the full path of the configuration file, creating its folder on the way.
std::string getConfigPath();
// Returns a new id: 16 lowercase hexadecimal characters from 8 random bytes. Ends the process
// when the random source fails.
std::string generateID();

}  // namespace dovetun
