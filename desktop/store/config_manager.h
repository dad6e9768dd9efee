#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// The configuration list and its file. Takes no lock: its owner serialises every access.
class ConfigManager {
 public:
  explicit ConfigManager(std::string filePath);

  // Fills the (empty) list from the file. A missing file is no error and leaves the list empty.
  // A read or syntax failure leaves the list empty; a value of the wrong type is skipped and the
  // first one returned, with the rest of the list read. A protected key that cannot be turned
  // back is kept in ProtectedAuth (Auth empty).
  Result<> Load();
  // Writes the whole list to the file, non-empty keys protected, by replacing the file with a
  // finished temporary one: on failure the old file is left as it was. After a Load that failed,
  // the first Save first keeps the file's content beside it as "<file>.bad" (and says so on
  // standard error), and fails without touching the file when it cannot.
  Result<> Save();
  void AddConfig(const ProxyConfig& config);
  void DeleteConfig(const std::string& id);
  // Returns the first record with this id, or "config not found: <id>". The pointer is valid
  // until the list next changes.
  Result<ProxyConfig*> GetConfig(const std::string& id);
  // Sets the eight user fields of the first record with id. A key that could not be turned back
  // is kept while the new key is empty (the user never saw it), and dropped for a new key.
  void UpdateConfig(const std::string& id, std::string name, std::string serverAddr,
                    std::string tunnelAddr, std::string localAddr, std::string subdomain,
                    std::string proto, std::string proxyPort, std::string auth);
  void UpdateConfigError(const std::string& id, std::string message);
  void SetAutoStart(const std::string& id, bool enabled);

  const std::string& FilePath() const { return filePath; }

  std::vector<ProxyConfig> Configs;

 private:
  Result<> keepFailedFile();

  std::string filePath;
  // Set by a Load that failed, until the file's content has been kept beside it.
  bool loadFailed = false;
  // The text of the file that failed to load, when it could be read.
  std::optional<std::string> failedText;
};

// Returns the plain auth key to run the configuration with: Auth, or when the file's key could not
// be turned back at load time, another try at it. Fails with "auth key cannot be decrypted: " and
// the reason.
Result<std::string> UsableAuth(const ProxyConfig& config);
// Fails as UsableAuth does when the configuration's key cannot be used.
Result<> KeyUsable(const ProxyConfig& config);

// Returns the full path of the configuration file, creating its folder on the way.
std::string getConfigPath();
// Returns a new id: 16 lowercase hexadecimal characters from 8 random bytes. Ends the process
// when the random source fails.
std::string generateID();

}  // namespace dovetun
