/*
 * Makes a 32-byte master key, turns it into base64 text and back, and keeps that text in a key
 * file. Key bytes and text pass through libsodium's guarded memory on the way. Reading a file
 * checks the owner and mode of its folder and then of the file, reads a bounded amount and decodes
 * it into a sealed, shared key. Creating one writes a temporary file and links it into place, and
 * turns to the reading path when the name is already taken.
 */
#include "desktop/store/master_key_linux.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "common/os_error.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

// A key file holds 44 characters of base64 and a line end; more room lets a hand-edited one with
// some white space still be read, and anything longer is no key file.
constexpr std::size_t kKeyFileLimit = 256;

// Loops because one read may return less than asked. A full buffer leaves Size equal to Capacity,
// which ReadKeyFile takes as too long; on false, errno still holds the read's error.
bool readKeyText(int file, GuardedBytes& text) {
  std::size_t used = 0;
  while (used < text.Capacity()) {
    ssize_t count = read(file, text.Data() + used, text.Capacity() - used);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    used += static_cast<std::size_t>(count);
  }
  text.SetSize(used);
  return true;
}

// Closes a key file or its folder that group or others may open, as OpenSSH insists for private
// keys, and says so; one of another user is refused. status is the entry's, descriptor open on
// it.
Result<> closeToOthers(std::string_view what, const std::filesystem::path& path,
                       const struct stat& status, int descriptor, mode_t privateMode) {
  if (status.st_uid != geteuid()) {
    return Fail(std::string(what) + " " + path.string() + ": not this user's own");
  }
  // A mode of 0644 gives 044 here and goes on to the change; 0600, or a stricter 0400, gives 0 and
  // is left as it is.
  if ((status.st_mode & 077) == 0) return {};
  // Works on the descriptor, so the entry changed is the one whose status was checked, even if the
  // path has come to name another since.
  if (fchmod(descriptor, privateMode) != 0) return Fail(OsError("chmod " + path.string(), errno));
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(privateMode));
  Log(std::string(what) + " " + path.string() + " was open to other users; it is now " + mode);
  return {};
}

Result<> closeFolderToOthers(const std::filesystem::path& folder) {
  int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return Fail(OsError("open " + folder.string(), errno));
  struct stat status;
  Result<> closed = fstat(descriptor, &status) == 0
                        ? closeToOthers("master key folder", folder, status, descriptor, 0700)
                        : Fail(OsError("stat " + folder.string(), errno));
  close(descriptor);
  return closed;
}

}  // namespace

Result<GuardedBytes> GuardedBytes::Allocate(std::size_t capacity) {
  auto* bytes = static_cast<unsigned char*>(sodium_malloc(capacity));
  if (bytes == nullptr) return Fail("no memory for the master key");
  return GuardedBytes(bytes, capacity);
}

void GuardedBytes::Seal() { sodium_mprotect_readonly(bytes.get()); }

void GuardedBytes::Free::operator()(unsigned char* bytes) const { sodium_free(bytes); }

Result<MasterKey> NewMasterKey() {
  GuardedBytes key = DOVETUN_TRY(GuardedBytes::Allocate(crypto_secretbox_KEYBYTES));
  crypto_secretbox_keygen(key.Data());
  key.Seal();
  // The move hands over the pointer, so the key bytes stay in their one guarded allocation.
  return std::make_shared<const GuardedBytes>(std::move(key));
}

std::optional<MasterKey> MasterKeyFromText(std::string_view text) {
  auto key = GuardedBytes::Allocate(crypto_secretbox_KEYBYTES);
  if (!key) return std::nullopt;
  std::size_t size = 0;
  // With no end pointer given, libsodium fails on leftover characters it cannot decode. The size
  // check then refuses short keys: 44 characters ending in one = give 32 bytes and pass, while
  // valid base64 of 16 bytes is turned down.
  if (sodium_base642bin(key->Data(), key->Capacity(), text.data(), text.size(), " \r\n", &size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      size != key->Capacity()) {
    return std::nullopt;
  }
  key->Seal();
  return std::make_shared<const GuardedBytes>(std::move(*key));
}

Result<GuardedBytes> MasterKeyText(const MasterKey& key) {
  // 32 bytes make 44 characters and a terminating zero, so 45 bytes are allocated and Size ends as
  // 44.
  GuardedBytes text = DOVETUN_TRY(GuardedBytes::Allocate(
      sodium_base64_ENCODED_LEN(crypto_secretbox_KEYBYTES, sodium_base64_VARIANT_ORIGINAL)));
  sodium_bin2base64(reinterpret_cast<char*>(text.Data()), text.Capacity(), key->Data(), key->Size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.SetSize(text.Capacity() - 1);  // without the terminating zero
  return text;
}

Result<std::optional<MasterKey>> ReadKeyFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(OsError("open " + path.string(), errno));
  }
  struct stat status;
  bool regular = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
  if (regular) {
    Result<> closed = closeFolderToOthers(path.parent_path());
    if (closed) closed = closeToOthers("master key file", path, status, file, 0600);
    if (!closed) {
      close(file);
      return Fail(std::move(closed).error());
    }
  }
  auto text = GuardedBytes::Allocate(kKeyFileLimit);
  bool complete = regular && text && readKeyText(file, *text);
  // Taken before close, which may change errno.
  int readError = errno;
  close(file);
  if (!text) return Fail(std::move(text).error());
  if (regular && !complete) return Fail(OsError("read " + path.string(), readError));
  // A text of 256 bytes filled the buffer and may have been cut off, so only 255 or fewer are
  // decoded.
  auto key =
      regular && text->Size() < text->Capacity() ? MasterKeyFromText(text->Text()) : std::nullopt;
  if (!key) {
    return Fail("master key file " + path.string() +
                " is damaged: move it away, then set each key again with dovetun-tunnels edit "
                "NAME --auth");
  }
  return key;
}

Result<MasterKey> CreateKeyFile(const std::filesystem::path& path, const MasterKey& key) {
  GuardedBytes text = DOVETUN_TRY(MasterKeyText(key));
  std::string temporaryName = path.string() + ".tmp-XXXXXX";
  int file = mkostemp(temporaryName.data(), O_CLOEXEC);  // mode 0600
  if (file < 0) return Fail(OsError("create " + temporaryName, errno));
  bool written = write(file, text.Data(), text.Size()) == static_cast<ssize_t>(text.Size()) &&
                 write(file, "\n", 1) == 1 && fsync(file) == 0;
  int writeError = errno;
  close(file);
  int linkError = 0;
  // Unlike rename, link fails with EEXIST instead of replacing a file, so when two processes
  // create the key at once, the first one's stays.
  if (written && link(temporaryName.c_str(), path.c_str()) != 0) linkError = errno;
  unlink(temporaryName.c_str());
  if (!written) return Fail(OsError("write " + temporaryName, writeError != 0 ? writeError : EIO));
  if (linkError == EEXIST) {
    // The caller gets the stored key here, not the one it passed in, and must go on with the
    // returned one. No key means the file vanished after the link failed, hence ENOENT.
    auto existing = DOVETUN_TRY(ReadKeyFile(path));
    if (existing) return *existing;
    return Fail(OsError("link " + path.string(), ENOENT));
  }
  if (linkError != 0) return Fail(OsError("link " + path.string(), linkError));
  return key;
}

}  // namespace dovetun
