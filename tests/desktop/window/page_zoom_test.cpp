/*
 * Checks the page's zoom: steps move the factor along a row of values that ends at 0.5 and 3.0,
 * and a reset goes back to the start. Apply reports whether the factor moved, and the desktop's
 * text scale multiplies the result.
 */
#include "desktop/window/page_zoom.h"

#include <gtest/gtest.h>

#include <vector>

namespace dovetun {
namespace {

using Step = PageZoom::Step;

TEST(PageZoomTest, StepsGoInAndOutAndStopAtTheEnds) {
  struct Case {
    std::vector<Step> steps;
    double factor;
  };
  const std::vector<Case> cases = {
      {{}, 1.0},
      {{Step::kIn}, 1.1},
      {{Step::kIn, Step::kIn, Step::kIn, Step::kIn, Step::kIn}, 2.0},
      {{Step::kOut}, 0.9},
      {{Step::kIn, Step::kIn, Step::kReset}, 1.0},
      {std::vector<Step>(20, Step::kIn), 3.0},
      {std::vector<Step>(20, Step::kOut), 0.5},
  };
  for (const Case& row : cases) {
    PageZoom zoom;
    for (Step step : row.steps) zoom.Apply(step);
    EXPECT_DOUBLE_EQ(zoom.Factor(), row.factor) << row.steps.size() << " steps";
  }
}

TEST(PageZoomTest, ApplyTellsWhetherTheFactorChanged) {
  PageZoom zoom;
  EXPECT_FALSE(zoom.Apply(Step::kReset));
  EXPECT_TRUE(zoom.Apply(Step::kOut));
  // With the step above this makes four steps out, enough to reach the lowest factor, so the fifth
  // changes nothing.
  for (int i = 0; i < 3; ++i) zoom.Apply(Step::kOut);
  EXPECT_FALSE(zoom.Apply(Step::kOut));
}

TEST(PageZoomTest, TheDesktopsTextScaleMultipliesEveryStep) {
  struct Case {
    double textScale;
    double atStart;
    double afterIn;
  };
  // A scale of 1.5 gives 1.5 at the start and 1.5 × 1.1 = 1.65 after a step; 0, -1 and 100 are not
  // accepted and count as 1.
  for (const Case& row : {Case{1.5, 1.5, 1.65}, Case{1.0, 1.0, 1.1}, Case{0.0, 1.0, 1.1},
                          Case{-1.0, 1.0, 1.1}, Case{100.0, 1.0, 1.1}}) {
    PageZoom zoom;
    zoom.SetTextScale(row.textScale);
    EXPECT_DOUBLE_EQ(zoom.Factor(), row.atStart) << row.textScale;
    zoom.Apply(Step::kIn);
    EXPECT_DOUBLE_EQ(zoom.Factor(), row.afterIn) << row.textScale;
    zoom.Apply(Step::kReset);
    EXPECT_DOUBLE_EQ(zoom.Factor(), row.atStart) << row.textScale;
  }
}

}  // namespace
}  // namespace dovetun
