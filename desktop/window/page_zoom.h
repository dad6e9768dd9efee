#pragma once

#include <cstddef>

namespace dovetun {

// The zoom of the window's page: the user's step (Ctrl+plus, Ctrl+minus, Ctrl+0, Ctrl+wheel)
// times the desktop's text-scaling factor, so that text the desktop enlarges starts enlarged and
// the user's steps go on from there.
class PageZoom {
 public:
  enum class Step { kIn, kOut, kReset };

  // Moves one step in or out (staying at the ends), or back to 100 %; returns whether the factor
  // changed.
  bool Apply(Step step);
  // Sets the desktop's text-scaling factor (1 for none); a factor outside 0.5 to 4 counts as 1.
  void SetTextScale(double scale);
  // The factor to give the web view.
  double Factor() const;

 private:
  std::size_t step_ = kNoZoomStep;
  double textScale_ = 1.0;

  static constexpr std::size_t kNoZoomStep = 4;
};

}  // namespace dovetun
