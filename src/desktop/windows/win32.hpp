// What the agent window and the vault dialogs share: texts as UTF-16, the system's error texts,
// message boxes, fonts and DPI.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace qf::desktop::windows {

// The window's title, the tray tip and the caption of every message box.
inline constexpr wchar_t kAgentTitle[] = L"Quillforge Local Agent";

// UTF-8 text as UTF-16, every U+0000 replaced by a space.
std::wstring wide(std::string_view utf8);

// `operation`, ": " and the system's message for `code` (GetLastError() when not given).
std::string failed(std::string_view operation, DWORD code = ::GetLastError());

// A modal message box with the agent's caption; `owner` may be null.
void message_box(HWND owner, std::string_view text, UINT icon);

// The window's DPI, at least 96.
int window_dpi(HWND window);

// "Segoe UI" at `pixels` 96-DPI pixels for `dpi`; null on failure.
HFONT make_font(int pixels, int weight, int dpi);

// Creates a child control with the font; null on failure.
HWND make_control(HWND parent, const wchar_t* window_class, const std::wstring& text, DWORD style, DWORD ex_style,
                  int id);

// The colours of static texts and buttons on a window-coloured background.
LRESULT window_coloured(HDC dc);

}  // namespace qf::desktop::windows
