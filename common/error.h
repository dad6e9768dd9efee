#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace dovetun {

// An error value. Its text is what reaches the log and the user; a wrapping error reads
// "outer: inner" and keeps the inner error reachable. A system error keeps its code too.
class Error {
 public:
  explicit Error(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code) {}

  // Returns an error whose text is outer, ": " and the inner text; its code is the inner code.
  static Error Wrap(std::string_view outer, Error inner) {
    Error wrapped(std::string(outer) + ": " + inner.Text(), inner.Code());
    wrapped.inner_ = std::make_shared<const Error>(std::move(inner));
    return wrapped;
  }

  const std::string& Text() const { return text_; }
  std::error_code Code() const { return code_; }
  // The wrapped error, or nullptr when this error wraps none.
  const Error* Inner() const { return inner_.get(); }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> inner_;
};

// A value or an error. Result<> carries no value.
template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// Returns the error of a failed Result from the enclosing function.
#define DOVETUN_TRY(expression)                                         \
  do {                                                                  \
    if (auto dovetun_try_result = (expression); !dovetun_try_result) {  \
      return ::dovetun::Fail(std::move(dovetun_try_result).error());   \
    }                                                                   \
  } while (false)

}  // namespace dovetun
