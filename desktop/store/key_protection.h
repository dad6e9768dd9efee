#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Protection of auth keys in the configuration file: a protected key can be turned back only by
// the same user account, and never asks the user anything. The protected text starts with a
// fixed marker, so a plain key (one edited into the file by hand) is told apart from it.
// Each platform file says where its secret lives.

// Returns the protected text of a non-empty plain key. Fails when no master key can be had
// (for instance when it is in a keyring that does not answer now).
Result<std::string> ProtectKey(std::string_view plain);

// Returns the plain key of a protected text. Fails with the reason when the text is damaged, or
// was made by another account or machine, or its master key cannot be reached now.
Result<std::string> UnprotectKey(std::string_view stored);

// Drops the master keys that this process keeps in memory once it has read or made them (and
// forgets that the keyring did not answer), so that the next use reads them again.
void ForgetMasterKeys();

// Lets this process seal new keys with a key file's master key while the master key is in a
// keyring that cannot be had now (the program without a window runs where no desktop session
// gives it the keyring). Off by default: the window then fails to protect a key instead. Keys so
// sealed say so, and open wherever the key file can be read. Windows has no such choice.
void SealWithKeyFileWhenKeyringIsAway(bool allowed);

// The markers of the protected forms on Linux and on Windows. A text with the other system's
// marker cannot be turned back here, yet it is a protected key and is kept as such, never taken
// for a plain key.
inline constexpr std::string_view kSecretboxKeyMarker = "dovetun-secretbox:v1:";
inline constexpr std::string_view kDataProtectionKeyMarker = "dovetun-dpapi:v1:";

// Returns whether a stored value is in protected form (starts with either marker).
inline bool IsProtectedKey(std::string_view stored) {
  return stored.starts_with(kSecretboxKeyMarker) || stored.starts_with(kDataProtectionKeyMarker);
}

}  // namespace dovetun
