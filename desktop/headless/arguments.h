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
  // With the key's switch among the switches: the operands the command takes. One more is a key
  // typed as an argument.
  std::size_t operands = 0;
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
// When the key's switch ("auth") is given, operands beyond those the command takes are refused:
// one of them is a key typed as an argument, and it must not be taken as a name. Fails
// with "unknown option: --x", "option --x needs a value", "option --x takes no value" or
// "option --x given twice"; an error text never repeats a value or an operand, which could be a
// key.
Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                       const KnownOptions& known);

// The switch whose presence asks for a key, read from a prompt or standard input.
inline constexpr std::string_view kKeySwitch = "auth";

}  // namespace dovetun
