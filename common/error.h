#pragma once

#include <exception>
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
  explicit Error(std::string text, std::error_code code = {}) : text(std::move(text)), code(code) {}

  // Returns an error whose text is outer, ": " and the inner text; its code is the inner code.
  static Error Wrap(std::string_view outer, Error inner) {
    Error wrapped(std::string(outer) + ": " + inner.Text(), inner.Code());
    wrapped.inner = std::make_shared<const Error>(std::move(inner));
    return wrapped;
  }

  const std::string& Text() const { return text; }
  std::error_code Code() const { return code; }
  // The wrapped error, or nullptr when this error wraps none.
  const Error* Inner() const { return inner.get(); }

 private:
  std::string text;
  std::error_code code;
  std::shared_ptr<const Error> inner;
};

// A value or an error. Result<> carries no value.
template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// The error of a task that ended with an exception: "internal error: <what>".
inline Error InternalError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    return Error(std::string("internal error: ") + exception.what());
  } catch (...) {
    return Error("internal error");
  }
}

// Yields the value of a Result (nothing for Result<>), or returns its error from the enclosing
// function: `auto text = DOVETUN_TRY(ReadWholeFile(path));`. A GCC statement expression, so not
// for coroutines: GCC 12 fails on a co_await or co_return inside one.
#define DOVETUN_TRY(expression)                                                             \
  __extension__({                                                                           \
    auto dovetun_try_result = (expression);                                                 \
    if (!dovetun_try_result) return ::dovetun::Fail(std::move(dovetun_try_result).error()); \
    *std::move(dovetun_try_result);                                                         \
  })

}  // namespace dovetun
