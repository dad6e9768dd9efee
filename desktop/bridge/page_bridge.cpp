#include "desktop/bridge/page_bridge.h"

#include <string>
#include <utility>

namespace dovetun {

namespace {

bool hasType(const PageBridge::Json& value, ArgType type) {
  switch (type) {
    case ArgType::kString:
      return value.is_string();
    case ArgType::kBool:
      return value.is_boolean();
  }
  return false;
}

const char* typeName(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "string";
    case ArgType::kBool:
      return "boolean";
  }
  return "unknown";
}

}  // namespace

void PageBridge::Register(std::string name, std::vector<ArgType> argTypes, Handler handler,
                          std::size_t optionalArgs) {
  operations.insert_or_assign(std::move(name),
                              Operation{std::move(argTypes), std::move(handler), optionalArgs});
}

Result<PageBridge::Json> PageBridge::Call(std::string_view name, std::string_view argsJson) const {
  auto found = operations.find(name);
  if (found == operations.end()) {
    return Fail("unknown operation: " + std::string(name));
  }
  const Operation& operation = found->second;
  // The page's script is not trusted to send well-formed calls: parse without exceptions.
  Json args = Json::parse(argsJson, nullptr, /*allow_exceptions=*/false);
  if (!args.is_array()) {
    return Fail(std::string(name) + ": arguments are not a JSON array");
  }
  std::size_t required = operation.argTypes.size() - operation.optionalArgs;
  if (args.size() != operation.argTypes.size() && args.size() != required) {
    return Fail(std::string(name) + ": expected " + std::to_string(operation.argTypes.size()) +
                " arguments, got " + std::to_string(args.size()));
  }
  for (std::size_t index = 0; index < args.size(); ++index) {
    if (!hasType(args[index], operation.argTypes[index])) {
      return Fail(std::string(name) + ": argument " + std::to_string(index + 1) + " must be a " +
                  typeName(operation.argTypes[index]));
    }
  }
  return operation.handler(args);
}

std::vector<std::string> PageBridge::OperationNames() const {
  std::vector<std::string> names;
  names.reserve(operations.size());
  for (const auto& [name, operation] : operations) {
    names.push_back(name);
  }
  return names;
}

}  // namespace dovetun
