#include "desktop/store/key_protection.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/os_error.h"
#include "desktop/store/config_folder.h"
#include "desktop/store/file_io.h"
#include "desktop/store/file_lock.h"
#include "desktop/store/keyring_linux.h"
#include "desktop/store/master_key_linux.h"

// A key is sealed with a per-user master key (XSalsa20-Poly1305). The master key lives in the
// user's Secret Service keyring when its default collection is unlocked, else in a file only the
// user can read, $XDG_DATA_HOME/dovetun-client/master.key (~/.local/share when XDG_DATA_HOME is
// unset). The protected text names the store that holds its master key.

namespace dovetun {
namespace {

// The protected form: the marker, the store that holds the master key, a colon, then the
// nonce and the sealed key in base64.
constexpr std::string_view kMarker = kSecretboxKeyMarker;
constexpr std::string_view kKeyringStore = "keyring";
constexpr std::string_view kFileStore = "file";

struct StoredMasterKey {
  std::string_view store;
  MasterKey key;
};

// The master keys are read (or made) once per process and kept, so that no protection or
// unprotection but the first waits for the keyring. A keyring that did not answer in time is not
// asked again for a while: every key of a file would otherwise wait for it in turn. A quick
// refusal (a locked collection) is not remembered: the user may unlock it at any moment.
constexpr auto kKeyringRetryAfter = std::chrono::seconds(60);
// How long a copy waits for another to finish making the first master key: three keyring calls,
// each bounded by its own time-out, with room to spare.
constexpr auto kMakingWait = std::chrono::seconds(30);

// Guards the kept keys and the making of a master key within this process; the lock file
// kMakingLockName does the same across processes.
std::mutex masterKeyMutex;
// By store: "keyring", or "file:" and the key file's path.
std::map<std::string, MasterKey> keptKeys;
std::optional<Error> keyringFailure;
std::chrono::steady_clock::time_point keyringFailedAt;
bool keyFileWhenKeyringIsAway = false;

MasterKey keep(const std::string& name, MasterKey key) {
  keptKeys[name] = key;
  return key;
}

const MasterKey* keptKey(const std::string& name) {
  auto found = keptKeys.find(name);
  return found == keptKeys.end() ? nullptr : &found->second;
}

// Asks the keyring for the master key, unless it failed to answer in time a short while ago.
// std::nullopt when the keyring holds none.
Result<std::optional<MasterKey>> lookupKeyring() {
  auto now = std::chrono::steady_clock::now();
  if (keyringFailure && now - keyringFailedAt < kKeyringRetryAfter) return Fail(*keyringFailure);
  auto secret = LookupKeyringSecret();
  if (!secret) {
    if (IsKeyringTimeout(secret.error())) {
      keyringFailure = secret.error();
      keyringFailedAt = now;
    }
    return Fail(std::move(secret).error());
  }
  keyringFailure.reset();
  if (!*secret) return std::nullopt;
  std::optional<MasterKey> key = MasterKeyFromText(**secret);
  sodium_memzero((*secret)->data(), (*secret)->size());
  if (!key) return Fail("keyring: the master key item is damaged");
  return key;
}

Result<> initSodium() {
  static const int result = sodium_init();
  if (result < 0) return Fail("cannot initialise the cryptography library");
  return {};
}

std::string toBase64(const unsigned char* data, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), " \r\n", &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

Result<std::filesystem::path> dataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    return std::filesystem::path(data) / "dovetun-client";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local/share/dovetun-client";
  }
  return Fail("no folder for the master key: neither XDG_DATA_HOME nor HOME is set");
}

// Marks that a master key was put in the keyring: while the mark exists, a keyring that does not
// answer may still hold it, so no key file is made in its place (unless this process may seal
// with one anyway).
constexpr const char* kKeyringMarkName = "master-key-in-keyring";
constexpr const char* kKeyFileName = "master.key";
// Taken by every copy of the program while it makes the first master key.
constexpr const char* kMakingLockName = "master.key.lock";

Result<> makePrivateFolder(const std::filesystem::path& folder) {
  DOVETUN_TRY(MakeFolders(folder.parent_path()));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(OsError("mkdir " + folder.string(), errno));
  }
  return {};
}

// Puts a new master key in the keyring, and returns what the keyring holds then: a copy that does
// not take the lock file (an older one) may have put its own there at the same moment.
Result<MasterKey> makeKeyringKey(const std::filesystem::path& folder) {
  std::filesystem::path mark = folder / kKeyringMarkName;
  DOVETUN_TRY(WriteFileAtomically(mark, "The master key is kept in the user's keyring.\n"));
  MasterKey key = DOVETUN_TRY(NewMasterKey());
  GuardedBytes text = DOVETUN_TRY(MasterKeyText(key));
  if (auto stored = StoreKeyringSecret(text.Text()); !stored) {
    std::error_code ignored;
    std::filesystem::remove(mark, ignored);
    return Fail(std::move(stored).error());
  }
  auto held = DOVETUN_TRY(lookupKeyring());
  if (!held) return Fail("keyring: the master key just stored cannot be found");
  return *held;
}

// Under the lock file: the master key that another copy made meanwhile, else a new one, in the
// keyring when it answers, else in the key file.
Result<StoredMasterKey> findOrMakeMasterKey(const std::filesystem::path& folder,
                                            const std::string& fileName) {
  if (auto fileKey = DOVETUN_TRY(ReadKeyFile(folder / kKeyFileName))) {
    return StoredMasterKey{kFileStore, keep(fileName, *fileKey)};
  }
  auto keyringKey = lookupKeyring();
  if (keyringKey) {
    if (!*keyringKey) *keyringKey = DOVETUN_TRY(makeKeyringKey(folder));
    return StoredMasterKey{kKeyringStore, keep("keyring", **keyringKey)};
  }
  std::error_code ignored;
  if (!keyFileWhenKeyringIsAway && std::filesystem::exists(folder / kKeyringMarkName, ignored)) {
    return Fail(Error::Wrap("the master key is in the keyring, which does not answer",
                            std::move(keyringKey).error()));
  }
  MasterKey key = DOVETUN_TRY(NewMasterKey());
  key = DOVETUN_TRY(CreateKeyFile(folder / kKeyFileName, key));
  return StoredMasterKey{kFileStore, keep(fileName, key)};
}

// The master key that new protections use: the key file's when there is one, else the
// keyring's (made there when the keyring answers without one), else a new key file, unless a
// key was once put in a keyring that does not answer now. Only one master key is ever made per
// store, by whichever copy of the program comes first.
Result<StoredMasterKey> masterKeyForProtection() {
  std::lock_guard lock(masterKeyMutex);
  std::filesystem::path folder = DOVETUN_TRY(dataFolder());
  std::string fileName = "file:" + (folder / kKeyFileName).string();
  if (const MasterKey* kept = keptKey(fileName)) return StoredMasterKey{kFileStore, *kept};
  if (auto fileKey = DOVETUN_TRY(ReadKeyFile(folder / kKeyFileName))) {
    return StoredMasterKey{kFileStore, keep(fileName, *fileKey)};
  }
  if (const MasterKey* kept = keptKey("keyring")) return StoredMasterKey{kKeyringStore, *kept};
  DOVETUN_TRY(makePrivateFolder(folder));
  FileLock making = DOVETUN_TRY(FileLock::Acquire(folder / kMakingLockName, kMakingWait));
  return findOrMakeMasterKey(folder, fileName);
}

Result<MasterKey> masterKeyFromStore(std::string_view store) {
  std::lock_guard lock(masterKeyMutex);
  if (store == kFileStore) {
    std::filesystem::path folder = DOVETUN_TRY(dataFolder());
    std::string fileName = "file:" + (folder / kKeyFileName).string();
    if (const MasterKey* kept = keptKey(fileName)) return *kept;
    auto key = DOVETUN_TRY(ReadKeyFile(folder / kKeyFileName));
    if (!key) return Fail("master key file " + (folder / kKeyFileName).string() + " not found");
    return keep(fileName, *key);
  }
  if (store == kKeyringStore) {
    if (const MasterKey* kept = keptKey("keyring")) return *kept;
    auto key = DOVETUN_TRY(lookupKeyring());
    if (!key) return Fail("keyring holds no master key");
    return keep("keyring", *key);
  }
  return Fail("unknown master key store \"" + std::string(store) + "\"");
}

}  // namespace

Result<std::string> ProtectKey(std::string_view plain) {
  DOVETUN_TRY(initSodium());
  auto master = masterKeyForProtection();
  if (!master) return Fail(Error::Wrap("protect auth key", std::move(master).error()));
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), bytes,
                        master->key->Data());
  return std::string(kMarker) + std::string(master->store) + ":" + toBase64(bytes, sealed.size());
}

Result<std::string> UnprotectKey(std::string_view stored) {
  DOVETUN_TRY(initSodium());
  if (!stored.starts_with(kMarker)) {
    return Fail(IsProtectedKey(stored) ? "protected on another operating system"
                                       : "not a protected key");
  }
  std::string_view rest = stored.substr(kMarker.size());
  auto colon = rest.find(':');
  if (colon == rest.npos) return Fail("damaged protected key");
  auto sealed = fromBase64(rest.substr(colon + 1));
  if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail("damaged protected key");
  }
  auto master = masterKeyFromStore(rest.substr(0, colon));
  if (!master) return Fail(std::move(master).error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
  std::string plain(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int opened = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(plain.data()), bytes + crypto_secretbox_NONCEBYTES,
      sealed->size() - crypto_secretbox_NONCEBYTES, bytes, (*master)->Data());
  if (opened != 0) {
    return Fail("the key was protected with another master key (another account or machine)");
  }
  return plain;
}

void SealWithKeyFileWhenKeyringIsAway(bool allowed) {
  std::lock_guard lock(masterKeyMutex);
  keyFileWhenKeyringIsAway = allowed;
}

void ForgetMasterKeys() {
  std::lock_guard lock(masterKeyMutex);
  keptKeys.clear();
  keyringFailure.reset();
}

}  // namespace dovetun
