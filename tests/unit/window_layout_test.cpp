#include <gtest/gtest.h>

#include "shell/window_layout.hpp"

namespace layout = qf::shell::layout;
using layout::Control;
using layout::Rect;

TEST(WindowLayout, LengthsScaleToTheNearestPixel) {
  struct Case {
    int value, dpi, expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {456, 96, 456}, {330, 96, 330}, {456, 144, 684}, {330, 144, 495}, {456, 192, 912}, {330, 192, 660},
           {31, 144, 47},  // 46.5 rounds up
           {15, 120, 19},  // 18.75
           {1, 144, 2},    // 1.5
           {0, 288, 0}}) {
    EXPECT_EQ(layout::scale(c.value, c.dpi), c.expected) << c.value << " at " << c.dpi;
  }
}

TEST(WindowLayout, ControlsAtOneAndAHalfTimes) {
  EXPECT_EQ(layout::scale(layout::control(Control::code), 144), (Rect{30, 149, 459, 45}));
  EXPECT_EQ(layout::scale(layout::control(Control::copy), 144), (Rect{501, 147, 153, 48}));
  EXPECT_EQ(layout::scale(layout::control(Control::exit), 144), (Rect{501, 432, 153, 47}));
  // Every control stays inside the scaled client area at the common scales.
  for (int dpi : {96, 120, 144, 168, 192}) {
    for (const Rect& r : layout::kControls) {
      const Rect s = layout::scale(r, dpi);
      EXPECT_LE(s.x + s.width, layout::scale(layout::kClientWidth, dpi)) << dpi;
      EXPECT_LE(s.y + s.height, layout::scale(layout::kClientHeight, dpi)) << dpi;
    }
  }
}

TEST(WindowLayout, PasswordWindowPutsTheButtonsBelowTheLastField) {
  const auto one = layout::password_layout(false);
  EXPECT_EQ(one.ok, (Rect{160, 180, 96, 30}));
  EXPECT_EQ(one.cancel, (Rect{264, 180, 96, 30}));
  EXPECT_EQ(one.error, (Rect{20, 140, 340, 36}));
  EXPECT_EQ(one.client_height, 224);
  const auto two = layout::password_layout(true);
  EXPECT_EQ(two.ok.y, 234);
  EXPECT_EQ(two.error.y, 194);
  EXPECT_GE(two.error.y, two.repeat.y + two.repeat.height);
  EXPECT_EQ(two.client_height, 278);
  EXPECT_EQ(two.client_width, 380);
}
