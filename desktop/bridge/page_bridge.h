#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dovetun {

// The JSON type an operation's argument must have (kBool, not Bool: X11 defines Bool as a macro).
enum class ArgType { kString, kBool };

// Carries page calls to the operations of the service: an operation's name and its JSON
// arguments in, a JSON result or an error out. Knows no window. Thread-safe once set up.
class PageBridge {
 public:
  // Keeps object keys in insertion order, so records reach the page in the file's key order.
  using Json = nlohmann::ordered_json;
  using Handler = std::function<Result<Json>(const Json& args)>;

  // Adds an operation; handler is called only with an array of exactly the declared types, of
  // which the last optionalArgs may be left out (all of them or none).
  void Register(std::string name, std::vector<ArgType> argTypes, Handler handler,
                std::size_t optionalArgs = 0);

  // Runs one call. argsJson is the JSON array of arguments. Fails with the operation's own
  // error, or without entering it for an unknown operation or arguments of the wrong number
  // or types.
  Result<Json> Call(std::string_view name, std::string_view argsJson) const;

  // The registered operation names, in name order.
  std::vector<std::string> OperationNames() const;

 private:
  struct Operation {
    std::vector<ArgType> argTypes;
    Handler handler;
    std::size_t optionalArgs = 0;
  };
  std::map<std::string, Operation, std::less<>> operations;
};

}  // namespace dovetun
