#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovetun {

// Returns a short explanation, in the page's language (Chinese), of an error text whose cause a
// user can act on: a refused connection, one the server closed (EOF), a time-out, a name that is
// not found, no route, a refused registration, a key that cannot be decrypted, the configuration
// file in use elsewhere. Knows the texts of Linux and of Windows; none for any other text.
std::optional<std::string> ExplainError(std::string_view text);

// Returns text led by its explanation on a line of its own, or text alone when it has none: a
// notice's body, which the user reads first.
std::string Explained(const std::string& text);

}  // namespace dovetun
