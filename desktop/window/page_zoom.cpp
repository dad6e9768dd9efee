#include "desktop/window/page_zoom.h"

#include <array>

namespace dovetun {

namespace {

// The steps browsers offer, from half size to three times; 100 % is at kNoZoomStep.
constexpr std::array kSteps = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

}  // namespace

bool PageZoom::Apply(Step step) {
  static_assert(kSteps[kNoZoomStep] == 1.0);
  const std::size_t before = step_;
  switch (step) {
    case Step::kIn:
      if (step_ + 1 < kSteps.size()) ++step_;
      break;
    case Step::kOut:
      if (step_ > 0) --step_;
      break;
    case Step::kReset:
      step_ = kNoZoomStep;
      break;
  }
  return step_ != before;
}

void PageZoom::SetTextScale(double scale) {
  textScale_ = scale >= 0.5 && scale <= 4.0 ? scale : 1.0;
}

double PageZoom::Factor() const { return kSteps[step_] * textScale_; }

}  // namespace dovetun
