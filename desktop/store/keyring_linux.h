#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// The master key's place in the user's Secret Service keyring: an item of the default collection.
// Both calls use the keyring only when a session bus is set and the default collection exists and
// is unlocked, so nothing ever prompts; every call is bounded by a time-out. They fail when no
// keyring answers that way.

// Returns the stored text, or std::nullopt when the keyring answered that it holds none.
Result<std::optional<std::string>> LookupKeyringSecret();

// Stores the text as the master key's item.
Result<> StoreKeyringSecret(std::string_view secret);

// Returns whether a failure of the calls above came from the time-out: the keyring did not
// answer in time (other failures are quick answers, such as "default collection is locked").
bool IsKeyringTimeout(const Error& error);

}  // namespace dovetun
