#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Memory for a master key or its text: locked (never swapped out), fenced by guard pages and
// wiped when freed (libsodium's guarded allocation). Nothing of a master key is kept elsewhere.
class GuardedBytes {
 public:
  // Fails when the memory cannot be had.
  static Result<GuardedBytes> Allocate(std::size_t capacity);

  unsigned char* Data() { return bytes.get(); }
  const unsigned char* Data() const { return bytes.get(); }
  std::size_t Capacity() const { return capacity; }
  // How many of the bytes are in use (all, until set).
  std::size_t Size() const { return size; }
  void SetSize(std::size_t used) { size = used; }
  std::string_view Text() const { return {reinterpret_cast<const char*>(bytes.get()), size}; }
  // Makes the bytes read-only from now on.
  void Seal();

 private:
  struct Free {
    void operator()(unsigned char* bytes) const;
  };
  GuardedBytes(unsigned char* bytes, std::size_t capacity)
      : bytes(bytes), capacity(capacity), size(capacity) {}

  std::unique_ptr<unsigned char, Free> bytes;
  std::size_t capacity;
  std::size_t size;
};

// A master key (crypto_secretbox_KEYBYTES bytes), read-only once made, shared by its users.
using MasterKey = std::shared_ptr<const GuardedBytes>;

// Returns a new random master key.
Result<MasterKey> NewMasterKey();
// Returns the master key that a text holds in base64 (surrounding white space allowed), or
// std::nullopt when the text holds none.
std::optional<MasterKey> MasterKeyFromText(std::string_view text);
// Returns the master key's base64 text, without a line end.
Result<GuardedBytes> MasterKeyText(const MasterKey& key);

// Reads the master key of a key file; std::nullopt when there is no such file. A key file or
// folder open to group or others is closed to them first (0600, 0700), and the log says so. Fails
// with the system's text, with "master key file <path>: not this user's own" (or folder), or
// with "master key file <path> is damaged: move it away, then set each key again with
// dovetun-tunnels edit NAME --auth".
Result<std::optional<MasterKey>> ReadKeyFile(const std::filesystem::path& path);
// Creates the key file (mode 0600) holding key. The file appears whole (a hard link of a
// finished temporary file); an existing file is left as it is and its key returned instead.
Result<MasterKey> CreateKeyFile(const std::filesystem::path& path, const MasterKey& key);

}  // namespace dovetun
