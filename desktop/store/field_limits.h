#pragma once

#include <cstddef>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// The longest fields a configuration takes, far beyond any real use: a key, a name (in
// characters), and every other text field (an address, a subdomain...). Without a bound, one
// mistaken paste could make a file too large to be read again, and every configuration with it.
inline constexpr std::size_t kMaxKeyBytes = 4096;
inline constexpr std::size_t kMaxNameCharacters = 256;
inline constexpr std::size_t kMaxFieldBytes = 1024;

// Checks the user's fields against the limits. Fails with "name longer than 256 characters",
// "auth key longer than 4096 bytes" or "<key> longer than 1024 bytes" (the file's key of the
// field, such as server_addr).
Result<> CheckFieldLengths(const EditedFields& fields);

}  // namespace dovetun
