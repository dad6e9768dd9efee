#pragma once

// A small box that says what is going on while slow work runs on a thread of its own, so that
// the calling (window) thread keeps answering the system; the user can cancel the work from it.
// Windows-only.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace dovetun {

// What the work may change in its box; safe from the work's thread.
class ProgressBoxControl {
 public:
  explicit ProgressBoxControl(HWND box) : box_(box) {}

  // Shows done of total on the bar; with total 0 (a size not known) the bar stays hidden.
  void SetProgress(std::uint64_t done, std::uint64_t total);
  // Says text instead, and takes the Cancel button away: the work cannot be cancelled any more.
  void SetUncancellable(const std::wstring& text);

 private:
  HWND box_;
};

// Shows a box titled title with text, a progress bar and a Cancel button, runs work on a new
// thread, and keeps dispatching the calling thread's messages until work has returned; then takes
// the box away and returns work's result. Cancel, the close button, Alt+F4 and Escape call cancel
// once, on the calling thread; it should make work return soon. When work has not returned 2 s
// after that, the box goes anyway and the call fails with "cancelled, and the work has not
// ended", leaving work to run on: it must own (share) everything it uses. The box is sized for
// its text at its monitor's DPI and written in the system's message font.
Result<> RunWithProgressBox(const std::wstring& title, const std::wstring& text,
                            const std::function<Result<>(ProgressBoxControl&)>& work,
                            const std::function<void()>& cancel);

}  // namespace dovetun
