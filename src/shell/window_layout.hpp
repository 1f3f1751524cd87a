// Where the agent window's controls and the password window's fields sit, in units of a 96-DPI
// display, and how a length scales to another DPI. Pure: the native window code places its
// controls from these tables.
#pragma once

#include <array>
#include <cstddef>

namespace qf::shell::layout {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr int kBaseDpi = 96;

// A length of 96-DPI units at `dpi`, rounded to the nearest pixel: (v × dpi + 48) / 96.
constexpr int scale(int value, int dpi) { return (value * dpi + kBaseDpi / 2) / kBaseDpi; }
constexpr Rect scale(const Rect& r, int dpi) {
  return {scale(r.x, dpi), scale(r.y, dpi), scale(r.width, dpi), scale(r.height, dpi)};
}

// The agent window: its client area and its twelve controls in creation and tab order.
inline constexpr int kClientWidth = 456;
inline constexpr int kClientHeight = 330;
enum class Control : std::size_t {
  heading,
  version,
  code_label,
  code,
  copy,
  autostart,
  autostart_note,
  private_network,
  private_network_note,
  export_vault,
  import_vault,
  exit,
};
inline constexpr std::size_t kControlCount = 12;
inline constexpr std::array<Rect, kControlCount> kControls = {{
    {20, 16, 416, 24},    // heading
    {20, 46, 416, 20},    // version
    {20, 77, 416, 20},    // "Pairing code"
    {20, 99, 306, 30},    // the code
    {334, 98, 102, 32},   // Copy
    {20, 145, 416, 24},   // autostart switch
    {40, 172, 396, 34},   // its note
    {20, 212, 416, 24},   // private-network switch
    {40, 239, 396, 34},   // its note
    {20, 288, 150, 31},   // Export vault…
    {178, 288, 150, 31},  // Import vault…
    {334, 288, 102, 31},  // Exit
}};
constexpr Rect control(Control c) { return kControls[static_cast<std::size_t>(c)]; }

// Font heights of the window in 96-DPI pixels.
inline constexpr int kHeadingFontPixels = 15;
inline constexpr int kTextFontPixels = 12;

// The password window: one field on import, two on export; the error line sits 40 units above the
// buttons, which sit below the last field.
struct PasswordLayout {
  int client_width = 380;
  int client_height = 0;
  Rect intro{20, 14, 340, 64};
  Rect password_label{20, 86, 340, 20};
  Rect password{20, 106, 340, 26};
  Rect repeat_label{20, 140, 340, 20};
  Rect repeat{20, 160, 340, 26};
  Rect error;
  Rect ok;
  Rect cancel;
};
constexpr PasswordLayout password_layout(bool exporting) {
  PasswordLayout l;
  const int last_field_end = exporting ? l.repeat.y + l.repeat.height : l.password.y + l.password.height;
  const int buttons_y = last_field_end + 48;
  l.error = {20, buttons_y - 40, 340, 36};
  l.ok = {160, buttons_y, 96, 30};
  l.cancel = {264, buttons_y, 96, 30};
  l.client_height = buttons_y + 30 + 14;
  return l;
}

}  // namespace qf::shell::layout
