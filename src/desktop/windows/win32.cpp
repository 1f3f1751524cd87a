#include "desktop/windows/win32.hpp"

#include "platform/windows/text.hpp"
#include "shell/window_layout.hpp"

namespace qf::desktop::windows {

std::wstring wide(std::string_view utf8) {
  std::wstring text = platform::windows::widen(utf8);
  for (auto& c : text)
    if (c == L'\0') c = L' ';
  return text;
}

std::string failed(std::string_view operation, DWORD code) {
  std::string message = platform::windows::system_message(code);
  if (message.empty()) message = "error " + std::to_string(code);
  return std::string(operation) + ": " + message;
}

void message_box(HWND owner, std::string_view text, UINT icon) {
  ::MessageBoxW(owner, wide(text).c_str(), kAgentTitle, MB_OK | icon);
}

int window_dpi(HWND window) {
  const UINT dpi = window ? ::GetDpiForWindow(window) : 0;
  return dpi < 96 ? 96 : static_cast<int>(dpi);
}

HFONT make_font(int pixels, int weight, int dpi) {
  return ::CreateFontW(-shell::layout::scale(pixels, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

HWND make_control(HWND parent, const wchar_t* window_class, const std::wstring& text, DWORD style, DWORD ex_style,
                  int id) {
  return ::CreateWindowExW(ex_style, window_class, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
}

LRESULT window_coloured(HDC dc) {
  ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
  return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
}

}  // namespace qf::desktop::windows
