#pragma once

// A small box that says what is going on while slow work runs on a thread of its own, so that
// the calling (window) thread keeps answering the system. Windows-only.
#include <functional>
#include <string>

#include "common/error.h"

namespace dovetun {

// Shows a box titled title with text, runs work on a new thread, keeps dispatching the calling
// thread's messages until work has returned, then takes the box away and returns work's result.
Result<> RunWithProgressBox(const std::wstring& title, const std::wstring& text,
                            const std::function<Result<>()>& work);

}  // namespace dovetun
