#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "desktop/store/file_io.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// The configuration list and its file. Takes no lock of its own in memory: its owner serialises
// every access (FileChanged excepted, which only reads). Other copies of the program and text
// editors may change the file at any time: the store remembers what it last read or wrote, and
// Change applies each change to what the file holds then, under a lock file beside it
// ("<file>.lock") that every copy takes for its read, change and write.
class ConfigManager {
 public:
  explicit ConfigManager(std::string filePath);

  // Fills the (empty) list from the file. A missing file is no error and leaves the list empty.
  // A read or syntax failure leaves the list empty; so does a file that is not a regular file or
  // is larger than 64 MiB. A value of the wrong type is skipped and the first one returned, with
  // the rest of the list read. A protected key that cannot be turned back is kept in
  // ProtectedAuth (Auth empty).
  Result<> Load();
  // Returns whether the file differs from what this store last read or wrote. Cheap (the file's
  // stamps; its content only in the moments after it last changed) and changes nothing.
  bool FileChanged() const;
  // Reads the file again when it changed, as Load does, and makes what it holds the list: the
  // same failures, except that a file that cannot be read or parsed, or is gone, leaves the list
  // as it is. Keys that the list already holds in the same protected form are not turned back
  // again. Does not take the lock file (the file is only ever replaced whole).
  Result<> Reload();
  // Under the lock file: reloads the file when it changed, runs change on the list and saves.
  // When change or the save fails (or the lock is not had within a few seconds), returns that
  // failure, and the list is as it was before change ran.
  Result<> Change(const std::function<Result<>()>& change);
  // Writes the whole list to the file, under the lock file, by replacing the file with a
  // finished temporary one: on failure the old file is left as it was. Keys held only in plain
  // form are protected on the way. After a load that failed, the first save first keeps the
  // file beside it as "<file>.bad", or the first free one of "<file>.bad.2", "<file>.bad.3"...
  // (and says on standard error which it is): a copy as private as the
  // file (0600 at most when it may hold a key in the clear), or, for a pipe, device or huge
  // file, the entry itself moved there; it fails without touching the file when it cannot.
  Result<> Save();
  // A load that failed, until the save that keeps the file: the load's error text and the path
  // where that save will keep the file. None when the last load succeeded or a save has kept the
  // file since.
  struct LoadFailure {
    std::string error;
    std::string copyPath;
  };
  std::optional<LoadFailure> PendingLoadFailure() const;
  // What ChangeConfig does when no record has the id.
  enum class IfMissing { kFail, kSkip };
  // Under the lock file, as Change does: finds the one record with id in the list as the file
  // holds it then, runs change on it and saves. Fails with "the id <id> is shared by <n>
  // configurations; give each its own id in <file>" when several records have it, and with
  // "config not found: <id>" when none has it and ifMissing is kFail; with kSkip, the list is
  // saved as it is.
  Result<> ChangeConfig(const std::string& id, IfMissing ifMissing,
                        const std::function<Result<>(ProxyConfig&)>& change);
  // As ChangeConfig, on the record at the index that find gives for the list as the file holds it
  // then; fails with find's failure, the list as it was.
  Result<> ChangeFound(
      const std::function<Result<std::size_t>(const std::vector<ProxyConfig>&)>& find,
      const std::function<Result<>(ProxyConfig&)>& change);
  // Fails as ChangeConfig does when several records have id; succeeds when one or none has it.
  Result<> CheckNotShared(const std::string& id) const;
  void AddConfig(const ProxyConfig& config);
  void DeleteConfig(const std::string& id);
  // Returns the first record with this id, or "config not found: <id>". The pointer is valid
  // until the list next changes.
  Result<ProxyConfig*> GetConfig(const std::string& id);
  // Sets the eight user fields of the first record with id. The protected form of the key is
  // kept while the key stays the same, and dropped when it changes; a key that could not be
  // turned back is kept while the new key is empty (the user never saw it).
  void UpdateConfig(const std::string& id, EditedFields fields);
  void UpdateConfigError(const std::string& id, std::string message);
  void SetAutoStart(const std::string& id, bool enabled);

  const std::string& FilePath() const { return filePath; }

  std::vector<ProxyConfig> Configs;

 private:
  // Notes the text of a file that failed to load, to keep it as "<file>.bad" at the next save.
  void keepOnNextSave(std::string text, bool mayHoldPlainKey);
  Result<> keepFailedFile();
  Result<> saveLocked();

  std::string filePath;
  // Set by a load that failed, until the file's content has been kept beside it.
  bool loadFailed = false;
  // That load's error text.
  std::string loadError;
  // The text of the file that failed to load, when it could be read.
  std::optional<std::string> failedText;
  // The permission bits its copy gets.
  unsigned failedMode = 0600;
  // The file as this store last read or wrote it; none when it was missing. readFailed: the
  // last read of that file failed, so its content is not worth comparing again.
  std::optional<FileStamp> lastSeen;
  bool readFailed = false;
};

// Sets the eight user fields of config as UpdateConfig does, keeping or dropping the protected
// form of the key.
void SetUserFields(ProxyConfig& config, EditedFields fields);

// Returns the plain auth key to run the configuration with: Auth, or when the file's key could not
// be turned back at load time, another try at it. Fails with "auth key cannot be decrypted: " and
// the reason.
Result<std::string> UsableAuth(const ProxyConfig& config);

// Returns the full path of the configuration file, creating its folder on the way.
std::string getConfigPath();
// Returns a new id: 16 lowercase hexadecimal characters from 8 random bytes. Ends the process
// when the random source fails.
std::string generateID();

}  // namespace dovetun
