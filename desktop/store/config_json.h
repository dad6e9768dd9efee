#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// How FormatConfigs writes each record's auth key.
enum class KeyForm {
  kProtected,  // as the configuration file holds it: ProtectKey's text (empty stays empty)
  kPlain,      // the plain key, as the page is given it
  kLeftOut,    // no auth member at all, for output that others may read
  kEmptied,    // auth written as "", and the run's own members (status, error_msg) left out:
               // the form a file carries to another machine or another user
};

// Formats the list as the configuration file holds it: a JSON array with a two-space indent,
// "[]" when empty, the keys in field order, error_msg left out when empty, <, > and & as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, other control characters as \u00xx,
// ill-formed UTF-8 as U+FFFD, no line feed at the end. With KeyForm::kProtected a record's
// ProtectedAuth is written as it stands, and only a key held in plain form alone is protected
// on the way; with KeyForm::kPlain ProtectedAuth is never written; with KeyForm::kLeftOut no
// record has an auth member; with KeyForm::kEmptied every auth is "" and no record has a status
// or error_msg member. Fails only when protecting a key fails.
Result<std::string> FormatConfigs(const std::vector<ProxyConfig>& configs, KeyForm keyForm);

// The records read from a configuration file, and the first type mismatch met on the way.
struct ParsedConfigs {
  std::vector<ProxyConfig> configs;
  std::optional<Error> firstMismatch;
  // For each record of configs, the text of the first wrong type met inside it (or of the
  // record itself, when it is no object); empty when there was none.
  std::vector<std::string> recordMismatches;
};

// Parses the text of a configuration file. The text must be exactly one JSON value with only
// whitespace around it (no byte-order mark); otherwise fails with a syntax error and takes
// nothing. null gives no records. Keys match fields regardless of letter case (underscores must
// match); unknown keys are ignored; of repeated keys the last wins; null members and values of the
// wrong type leave the field as it was, and the first wrong type is reported in firstMismatch.
// Ill-formed UTF-8 in strings reads as U+FFFD. auth is taken as it stands, protected or not.
Result<ParsedConfigs> ParseConfigs(std::string_view text);

}  // namespace dovetun
