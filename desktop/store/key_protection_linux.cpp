#include "desktop/store/key_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/os_error.h"
#include "desktop/store/config_folder.h"
#include "desktop/store/file_io.h"
#include "desktop/store/keyring_linux.h"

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

using MasterKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// A master key in memory that is locked (never swapped out), fenced by guard pages and wiped when
// freed: libsodium's guarded allocation. Read-only once filled.
class GuardedKey {
 public:
  static std::shared_ptr<const GuardedKey> Keep(MasterKey& key) {
    auto* bytes = static_cast<unsigned char*>(sodium_malloc(key.size()));
    if (bytes != nullptr) {
      std::copy(key.begin(), key.end(), bytes);
      sodium_mprotect_readonly(bytes);
    }
    sodium_memzero(key.data(), key.size());
    if (bytes == nullptr) return nullptr;
    return std::shared_ptr<const GuardedKey>(new GuardedKey(bytes));
  }
  ~GuardedKey() { sodium_free(bytes); }
  GuardedKey(const GuardedKey&) = delete;
  GuardedKey& operator=(const GuardedKey&) = delete;

  const unsigned char* Data() const { return bytes; }

 private:
  explicit GuardedKey(unsigned char* bytes) : bytes(bytes) {}
  unsigned char* bytes;
};
using KeptKey = std::shared_ptr<const GuardedKey>;

struct StoredMasterKey {
  std::string_view store;
  KeptKey key;
};

// The master keys are read (or made) once per process and kept, so that no protection or
// unprotection but the first waits for the keyring. A keyring that did not answer is not asked
// again for a while: every key of a file would otherwise wait for it in turn.
constexpr auto kKeyringRetryAfter = std::chrono::seconds(60);

// Guards the kept keys and the making of a master key, so two saves never make two.
std::mutex masterKeyMutex;
// By store: "keyring", or "file:" and the key file's path.
std::map<std::string, KeptKey> keptKeys;
std::optional<Error> keyringFailure;
std::chrono::steady_clock::time_point keyringFailedAt;

Result<KeptKey> keep(const std::string& name, MasterKey& key) {
  KeptKey kept = GuardedKey::Keep(key);
  if (!kept) return Fail("no memory for the master key");
  keptKeys[name] = kept;
  return kept;
}

Result<StoredMasterKey> stored(std::string_view store, Result<KeptKey> kept) {
  if (!kept) return Fail(std::move(kept).error());
  return StoredMasterKey{store, std::move(*kept)};
}

const KeptKey* keptKey(const std::string& name) {
  auto found = keptKeys.find(name);
  return found == keptKeys.end() ? nullptr : &found->second;
}

// Asks the keyring for the master key's item, unless it failed to answer a short while ago.
Result<std::optional<std::string>> lookupKeyring() {
  auto now = std::chrono::steady_clock::now();
  if (keyringFailure && now - keyringFailedAt < kKeyringRetryAfter) return Fail(*keyringFailure);
  auto secret = LookupKeyringSecret();
  if (secret) {
    keyringFailure.reset();
  } else {
    keyringFailure = secret.error();
    keyringFailedAt = now;
  }
  return secret;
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

std::optional<MasterKey> decodeMasterKey(std::string_view text) {
  auto bytes = fromBase64(text);
  if (!bytes || bytes->size() != MasterKey().size()) return std::nullopt;
  MasterKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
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
// answer may still hold it, so no key file is made in its place.
constexpr const char* kKeyringMarkName = "master-key-in-keyring";
constexpr const char* kKeyFileName = "master.key";

Result<> makePrivateFolder(const std::filesystem::path& folder) {
  DOVETUN_TRY(MakeFolders(folder.parent_path()));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(OsError("mkdir " + folder.string(), errno));
  }
  return {};
}

// Reads the key file; std::nullopt when there is none.
Result<std::optional<MasterKey>> readKeyFile(const std::filesystem::path& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    if (IsMissingFile(content.error())) return std::nullopt;
    return Fail(std::move(content).error());
  }
  auto key = decodeMasterKey(*content);
  if (!key) return Fail("master key file " + path.string() + " is damaged");
  return key;
}

// Creates the key file (mode 0600) holding a new key, or reads the one another process made
// first: the file appears whole, by a hard link of a finished temporary file.
Result<MasterKey> createKeyFile(const std::filesystem::path& path) {
  DOVETUN_TRY(makePrivateFolder(path.parent_path()));
  MasterKey key;
  crypto_secretbox_keygen(key.data());
  std::string text = toBase64(key.data(), key.size()) + "\n";
  std::string temporaryName = path.string() + ".tmp-XXXXXX";
  int file = mkostemp(temporaryName.data(), O_CLOEXEC);  // mode 0600
  if (file < 0) return Fail(OsError("create " + temporaryName, errno));
  bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fsync(file) == 0;
  int writeError = errno;
  close(file);
  int linkError = 0;
  if (written && link(temporaryName.c_str(), path.c_str()) != 0) linkError = errno;
  unlink(temporaryName.c_str());
  if (!written) return Fail(OsError("write " + temporaryName, writeError != 0 ? writeError : EIO));
  if (linkError == EEXIST) {
    auto existing = readKeyFile(path);
    if (!existing) return Fail(std::move(existing).error());
    if (*existing) return **existing;
    return Fail(OsError("link " + path.string(), ENOENT));
  }
  if (linkError != 0) return Fail(OsError("link " + path.string(), linkError));
  return key;
}

Result<MasterKey> makeKeyringKey(const std::filesystem::path& folder) {
  std::filesystem::path mark = folder / kKeyringMarkName;
  DOVETUN_TRY(makePrivateFolder(folder));
  DOVETUN_TRY(WriteFileAtomically(mark, "The master key is kept in the user's keyring.\n"));
  MasterKey key;
  crypto_secretbox_keygen(key.data());
  if (auto stored = StoreKeyringSecret(toBase64(key.data(), key.size())); !stored) {
    std::error_code ignored;
    std::filesystem::remove(mark, ignored);
    return Fail(std::move(stored).error());
  }
  return key;
}

// The master key that new protections use: the key file's when there is one, else the
// keyring's (made there when the keyring answers without one), else a new key file, unless a
// key was once put in a keyring that does not answer now.
Result<StoredMasterKey> masterKeyForProtection() {
  std::lock_guard lock(masterKeyMutex);
  auto folder = dataFolder();
  if (!folder) return Fail(std::move(folder).error());
  std::string fileName = "file:" + (*folder / kKeyFileName).string();
  if (const KeptKey* kept = keptKey(fileName)) return StoredMasterKey{kFileStore, *kept};
  auto fileKey = readKeyFile(*folder / kKeyFileName);
  if (!fileKey) return Fail(std::move(fileKey).error());
  if (*fileKey) return stored(kFileStore, keep(fileName, **fileKey));
  if (const KeptKey* kept = keptKey("keyring")) return StoredMasterKey{kKeyringStore, *kept};

  auto keyringSecret = lookupKeyring();
  if (keyringSecret) {
    if (*keyringSecret) {
      auto key = decodeMasterKey(**keyringSecret);
      if (!key) return Fail("keyring: the master key item is damaged");
      return stored(kKeyringStore, keep("keyring", *key));
    }
    auto key = makeKeyringKey(*folder);
    if (!key) return Fail(std::move(key).error());
    return stored(kKeyringStore, keep("keyring", *key));
  }
  std::error_code ignored;
  if (std::filesystem::exists(*folder / kKeyringMarkName, ignored)) {
    return Fail(Error::Wrap("the master key is in the keyring, which does not answer",
                            std::move(keyringSecret).error()));
  }
  auto key = createKeyFile(*folder / kKeyFileName);
  if (!key) return Fail(std::move(key).error());
  return stored(kFileStore, keep(fileName, *key));
}

Result<KeptKey> masterKeyFromStore(std::string_view store) {
  std::lock_guard lock(masterKeyMutex);
  if (store == kFileStore) {
    auto folder = dataFolder();
    if (!folder) return Fail(std::move(folder).error());
    std::string fileName = "file:" + (*folder / kKeyFileName).string();
    if (const KeptKey* kept = keptKey(fileName)) return *kept;
    auto key = readKeyFile(*folder / kKeyFileName);
    if (!key) return Fail(std::move(key).error());
    if (!*key) return Fail("master key file " + (*folder / kKeyFileName).string() + " not found");
    return keep(fileName, **key);
  }
  if (store == kKeyringStore) {
    if (const KeptKey* kept = keptKey("keyring")) return *kept;
    auto secret = lookupKeyring();
    if (!secret) return Fail(std::move(secret).error());
    if (!*secret) return Fail("keyring holds no master key");
    auto key = decodeMasterKey(**secret);
    if (!key) return Fail("keyring: the master key item is damaged");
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

void SealWithKeyFileWhenKeyringIsAway(bool) {}

void ForgetMasterKeys() {
  std::lock_guard lock(masterKeyMutex);
  keptKeys.clear();
  keyringFailure.reset();
}

}  // namespace dovetun
