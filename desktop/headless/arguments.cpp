#include "desktop/headless/arguments.h"

#include <algorithm>

namespace dovetun {
namespace {

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string keyRefusal() {
  return "option --" + std::string(kKeySwitch) +
         " takes no value: the key is read from a prompt or standard input, never from an "
         "argument, which other users can see";
}

}  // namespace

Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                       const KnownOptions& known) {
  ParsedArguments parsed;
  bool optionsEnded = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (optionsEnded || !argument.starts_with("--")) {
      if (argument.starts_with("-") && argument.size() > 1 && !optionsEnded) {
        return Fail("unknown option: " + argument.substr(0, 2));
      }
      parsed.operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = std::string_view(argument).substr(2);
    std::size_t equals = name.find('=');
    bool inlineValue = equals != std::string_view::npos;
    if (inlineValue) name = name.substr(0, equals);
    std::string option = "--" + std::string(name);
    if (parsed.Has(name)) return Fail("option " + option + " given twice");

    if (contains(known.switches, name)) {
      if (name == kKeySwitch && inlineValue) return Fail(keyRefusal());
      if (inlineValue) return Fail("option " + option + " takes no value");
      parsed.switches.emplace(name);
      continue;
    }
    if (!contains(known.withValue, name)) {
      if (name == kKeySwitch) return Fail(keyRefusal());
      return Fail("unknown option: " + option);
    }
    if (inlineValue) {
      parsed.values.emplace(name, argument.substr(2 + equals + 1));
      continue;
    }
    if (index + 1 >= arguments.size()) return Fail("option " + option + " needs a value");
    parsed.values.emplace(name, arguments[++index]);
  }
  if (parsed.switches.contains(kKeySwitch) && parsed.operands.size() > known.operands) {
    return Fail(keyRefusal());
  }
  return parsed;
}

}  // namespace dovetun
