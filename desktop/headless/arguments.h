#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dovetun {

// The options a command knows, by name without the leading dashes.
struct KnownOptions {
  std::vector<std::string_view> withValue;  // --name VALUE or --name=VALUE
  std::vector<std::string_view> switches;   // --name alone
};

// One command's arguments, split into options and operands.
struct ParsedArguments {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> switches;
  std::vector<std::string> operands;

  bool Has(std::string_view option) const {
    return values.contains(option) || switches.contains(option);
  }
};

// Splits arguments into options and operands; "--" ends the options, a lone "-" is an operand.
// A switch must not be followed by an operand that could be its value when it is a key's
// switch ("auth"), so a key typed after it is refused instead of being taken as a name. Fails
// with "unknown option: --x", "option --x needs a value", "option --x takes no value" or
// "option --x given twice"; an error text never repeats a value or an operand, which could be a
// key.
Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                       const KnownOptions& known);

// The switch whose presence asks for a key, read from a prompt or standard input.
inline constexpr std::string_view kKeySwitch = "auth";

}  // namespace dovetun
