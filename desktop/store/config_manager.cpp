#include "desktop/store/config_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "common/log.h"
#include "desktop/store/config_folder.h"
#include "desktop/store/config_json.h"
#include "desktop/store/file_io.h"
#include "desktop/store/file_lock.h"
#include "desktop/store/key_protection.h"
#include "desktop/store/secure_random.h"

namespace dovetun {
namespace {

ProxyConfig* findConfig(std::vector<ProxyConfig>& configs, const std::string& id) {
  auto found = std::find_if(configs.begin(), configs.end(),
                            [&](const ProxyConfig& config) { return config.ID == id; });
  return found == configs.end() ? nullptr : &*found;
}

// Copies of files that failed to load: "<file>.bad", then "<file>.bad.2", "<file>.bad.3"...
// numbered in the order they were made. Only the last few stay.
constexpr std::size_t kKeptCopies = 5;

std::string copyPath(const std::string& filePath, int number) {
  return filePath + ".bad" + (number == 1 ? "" : "." + std::to_string(number));
}

// The numbers of the copies kept beside filePath, oldest first. Stable while the lock file is
// held: only a save under it makes one.
std::vector<int> keptCopies(const std::string& filePath) {
  const std::filesystem::path path = PathFromUtf8(filePath);
  const std::u8string base = path.filename().u8string() + u8".bad";
  std::vector<int> numbers;
  std::error_code error;
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  for (std::filesystem::directory_iterator next(folder, error), end; !error && next != end;
       next.increment(error)) {
    std::u8string name = next->path().filename().u8string();
    if (name == base) {
      numbers.push_back(1);
    } else if (name.starts_with(base + u8".")) {
      std::string digits(name.begin() + base.size() + 1, name.end());
      if (!digits.empty() && digits.size() < 9 && digits[0] != '0' &&
          digits.find_first_not_of("0123456789") == std::string::npos) {
        numbers.push_back(std::stoi(digits));
      }
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Where a save keeps text that failed to load: in the newest copy when that holds the same text
// (the same broken file at every start would otherwise leave a copy each time), else in a new
// one numbered after it. text is null when the text is not known yet.
struct CopyPlace {
  std::vector<int> kept;  // as keptCopies gives them
  int number = 1;
  bool alreadyKept = false;
};
CopyPlace placeCopy(const std::string& filePath, const std::string* text) {
  CopyPlace place{.kept = keptCopies(filePath)};
  if (place.kept.empty()) return place;
  place.number = place.kept.back() + 1;
  const std::filesystem::path newest = PathFromUtf8(copyPath(filePath, place.kept.back()));
  // The size first: a copy may be a huge file moved aside whole.
  auto stamp = StampOf(newest);
  if (text != nullptr && stamp && stamp->size == text->size() &&
      ReadWholeFile(newest).value_or("") == *text) {
    place.number = place.kept.back();
    place.alreadyKept = true;
  }
  return place;
}

// Removes all but the newest kKeptCopies of the copies numbered in kept, oldest first.
void removeOldCopies(const std::string& filePath, const std::vector<int>& kept) {
  for (std::size_t index = 0; index + kKeptCopies < kept.size(); ++index) {
    std::error_code ignored;
    std::filesystem::remove(PathFromUtf8(copyPath(filePath, kept[index])), ignored);
  }
}

// How long a change waits for another copy of the program to finish its own.
constexpr auto kLockTimeout = std::chrono::seconds(5);

// Turns the file's protected keys back into plain keys, taking the plain key from the list it
// replaces where that holds the same protected text.
void unprotectKeys(std::vector<ProxyConfig>& configs, const std::vector<ProxyConfig>& known) {
  for (ProxyConfig& config : configs) {
    if (!IsProtectedKey(config.Auth)) continue;
    auto same = std::find_if(known.begin(), known.end(), [&](const ProxyConfig& old) {
      return old.ProtectedAuth == config.Auth && !old.Auth.empty();
    });
    if (same != known.end()) {
      config.ProtectedAuth = std::move(config.Auth);
      config.Auth = same->Auth;
    } else if (auto plain = UnprotectKey(config.Auth)) {
      config.ProtectedAuth = std::move(config.Auth);
      config.Auth = std::move(*plain);
    } else {
      config.ProtectedAuth = std::move(config.Auth);
      config.Auth.clear();
    }
  }
}

}  // namespace

ConfigManager::ConfigManager(std::string filePath) : filePath(std::move(filePath)) {}

Result<> ConfigManager::Load() { return Reload(); }

bool ConfigManager::FileChanged() const {
  auto now = StampOf(PathFromUtf8(filePath));
  if (!now) return lastSeen.has_value() || !IsMissingFile(now.error());
  if (!lastSeen || !now->SameFile(*lastSeen)) return true;
  if (readFailed || !MayChangeUnseen(*lastSeen)) return false;
  auto content = ReadStampedFile(PathFromUtf8(filePath));
  return !content || content->stamp.hash != lastSeen->hash;
}

Result<> ConfigManager::Reload() {
  std::filesystem::path path = PathFromUtf8(filePath);
  auto content = ReadStampedFile(path);
  if (!content) {
    if (IsMissingFile(content.error())) {
      // Gone (or being replaced by an editor): the next save writes the list back.
      lastSeen.reset();
      return {};
    }
    lastSeen = StampOf(path).value_or(FileStamp{});
    readFailed = true;
    loadFailed = true;
    failedText.reset();
    loadError = content.error().Text();
    return Fail(std::move(content).error());
  }
  bool unchanged = lastSeen && !readFailed && content->stamp.hash == lastSeen->hash &&
                   content->stamp.size == lastSeen->size;
  lastSeen = content->stamp;
  readFailed = false;
  if (unchanged) return {};
  auto parsed = ParseConfigs(content->text);
  if (!parsed) {
    keepOnNextSave(std::move(content->text), true);
    Error failure = Error::Wrap("parse " + filePath, std::move(parsed).error());
    loadError = failure.Text();
    return Fail(std::move(failure));
  }
  unprotectKeys(parsed->configs, Configs);
  Configs = std::move(parsed->configs);
  if (parsed->firstMismatch) {
    bool plainKey = std::any_of(Configs.begin(), Configs.end(), [](const ProxyConfig& config) {
      return !config.Auth.empty() && config.ProtectedAuth.empty();
    });
    keepOnNextSave(std::move(content->text), plainKey);
    Error failure = Error::Wrap("parse " + filePath, std::move(*parsed->firstMismatch));
    loadError = failure.Text();
    return Fail(std::move(failure));
  }
  // What failed to load before has been mended, outside.
  loadFailed = false;
  failedText.reset();
  return {};
}

Result<> ConfigManager::Change(const std::function<Result<>()>& change) {
  auto lock = FileLock::Acquire(PathFromUtf8(filePath + ".lock"), kLockTimeout);
  if (!lock) return Fail(std::move(lock).error());
  // A file that fails to load now is kept as at start-up, by the save below.
  if (FileChanged()) (void)Reload();
  std::vector<ProxyConfig> before = Configs;
  Result<> result = change();
  if (result) result = saveLocked();
  if (!result) Configs = std::move(before);
  return result;
}

void ConfigManager::keepOnNextSave(std::string text, bool mayHoldPlainKey) {
  loadFailed = true;
  failedText = std::move(text);
  // The copy is as private as the file, and private to the user when it may hold a key in the
  // clear.
  failedMode = FileMode(PathFromUtf8(filePath)).value_or(0600);
  if (mayHoldPlainKey) failedMode &= 0600;
}

Result<> ConfigManager::keepFailedFile() {
  std::filesystem::path path = PathFromUtf8(filePath);
  if (!failedText) {
    auto text = ReadWholeFile(path);
    if (!text && IsMissingFile(text.error())) return {};
    if (!text && IsUnreadableKind(text.error())) {
      // A pipe, a device or a huge file: too much, or never done, to copy. Moved aside whole
      // (a link as the link), it makes room for the new file.
      CopyPlace place = placeCopy(filePath, nullptr);
      const std::string copy = copyPath(filePath, place.number);
      DOVETUN_TRY(RenameEntry(path, PathFromUtf8(copy)));
      Log("config file " + filePath + " could not be loaded; it is moved to " + copy);
      place.kept.push_back(place.number);
      removeOldCopies(filePath, place.kept);
      return {};
    }
    if (!text)
      return Fail(Error::Wrap("keep the file that failed to load", std::move(text).error()));
    // Read after the failed load: whether it holds a key in the clear is not known.
    keepOnNextSave(std::move(*text), true);
  }
  CopyPlace place = placeCopy(filePath, &*failedText);
  const std::string copy = copyPath(filePath, place.number);
  if (!place.alreadyKept) {
    auto written = WriteFileAtomically(PathFromUtf8(copy), *failedText, failedMode);
    if (!written) {
      return Fail(Error::Wrap("keep the file that failed to load", std::move(written).error()));
    }
    place.kept.push_back(place.number);
    removeOldCopies(filePath, place.kept);
  }
  Log("config file " + filePath + " could not be loaded; its content is kept in " + copy);
  failedText.reset();
  return {};
}

std::optional<ConfigManager::LoadFailure> ConfigManager::PendingLoadFailure() const {
  if (!loadFailed) return std::nullopt;
  const CopyPlace place = placeCopy(filePath, failedText ? &*failedText : nullptr);
  return LoadFailure{loadError, copyPath(filePath, place.number)};
}

Result<> ConfigManager::Save() {
  auto lock = FileLock::Acquire(PathFromUtf8(filePath + ".lock"), kLockTimeout);
  if (!lock) return Fail(std::move(lock).error());
  return saveLocked();
}

Result<> ConfigManager::saveLocked() {
  // Each key is protected once: the file's own form is kept, and written as it stands.
  for (ProxyConfig& config : Configs) {
    if (config.Auth.empty() || !config.ProtectedAuth.empty()) continue;
    auto protectedKey = ProtectKey(config.Auth);
    if (!protectedKey) return Fail(std::move(protectedKey).error());
    config.ProtectedAuth = std::move(*protectedKey);
  }
  auto text = FormatConfigs(Configs, KeyForm::kProtected);
  if (!text) return Fail(std::move(text).error());
  // A file that Load would refuse to read would lose every configuration at the next start.
  if (text->size() > kMaxReadSize) {
    return Fail("the configurations would take more than 64 MiB, more than is read back");
  }
  if (loadFailed) {
    DOVETUN_TRY(keepFailedFile());
    loadFailed = false;
  }
  auto written = WriteFileAtomically(PathFromUtf8(filePath), *text);
  if (!written) return Fail(std::move(written).error());
  lastSeen = *written;
  readFailed = false;
  return {};
}

Result<> ConfigManager::ChangeConfig(const std::string& id, IfMissing ifMissing,
                                     const std::function<Result<>(ProxyConfig&)>& change) {
  return Change([&]() -> Result<> {
    DOVETUN_TRY(CheckNotShared(id));
    ProxyConfig* config = findConfig(Configs, id);
    if (config != nullptr) return change(*config);
    if (ifMissing == IfMissing::kSkip) return {};
    return Fail("config not found: " + id);
  });
}

Result<> ConfigManager::ChangeFound(
    const std::function<Result<std::size_t>(const std::vector<ProxyConfig>&)>& find,
    const std::function<Result<>(ProxyConfig&)>& change) {
  return Change([&]() -> Result<> { return change(Configs[DOVETUN_TRY(find(Configs))]); });
}

Result<> ConfigManager::CheckNotShared(const std::string& id) const {
  auto sharing = std::ranges::count(Configs, id, &ProxyConfig::ID);
  if (sharing < 2) return {};
  return Fail("the id " + id + " is shared by " + std::to_string(sharing) +
              " configurations; give each its own id in " + filePath);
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

void ConfigManager::UpdateConfig(const std::string& id, EditedFields fields) {
  if (ProxyConfig* config = findConfig(Configs, id)) SetUserFields(*config, std::move(fields));
}

void ConfigManager::UpdateConfigError(const std::string& id, std::string message) {
  if (ProxyConfig* config = findConfig(Configs, id)) config->ErrorMsg = std::move(message);
}

void ConfigManager::SetAutoStart(const std::string& id, bool enabled) {
  if (ProxyConfig* config = findConfig(Configs, id)) config->AutoStart = enabled;
}

void SetUserFields(ProxyConfig& config, EditedFields fields) {
  if (fields.Auth != config.Auth) config.ProtectedAuth.clear();
  SetEditedFields(config, std::move(fields));
}

Result<std::string> UsableAuth(const ProxyConfig& config) {
  if (!config.Auth.empty() || config.ProtectedAuth.empty()) return config.Auth;
  auto plain = UnprotectKey(config.ProtectedAuth);
  if (!plain) return Fail(Error::Wrap("auth key cannot be decrypted", std::move(plain).error()));
  return plain;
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
