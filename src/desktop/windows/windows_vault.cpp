#include "desktop/windows/windows_vault.hpp"

#include <commdlg.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "desktop/windows/win32.hpp"
#include "platform/windows/text.hpp"
#include "shell/window_layout.hpp"
#include "state/state.hpp"
#include "vault/transfer.hpp"

namespace qf::desktop::windows {
namespace {

namespace transfer = vault::transfer;
using transfer::Text;

constexpr wchar_t kPasswordClass[] = L"QuillforgeLocalAgentPassword";
constexpr DWORD kPasswordStyle = WS_POPUPWINDOW | WS_DLGFRAME;
constexpr DWORD kPasswordExStyle = WS_EX_DLGMODALFRAME;
constexpr int kFileNameChars = 1024;

std::wstring say(shell::Language language, Text id) { return wide(transfer::text(language, id)); }

struct PasswordWindow {
  TransferMode mode;
  shell::Language language;
  HWND first = nullptr;
  HWND repeat = nullptr;
  HWND error = nullptr;
  HFONT font = nullptr;
  bool done = false;
  std::optional<std::string> password;
};

std::wstring field_text(HWND field) {
  std::wstring value(static_cast<std::size_t>(::GetWindowTextLengthW(field)) + 1, L'\0');
  value.resize(static_cast<std::size_t>(::GetWindowTextW(field, value.data(), static_cast<int>(value.size()))));
  return value;
}

void wipe(std::wstring& value) {
  ::SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));
  value.clear();
}

void on_ok(PasswordWindow& w) {
  std::wstring first = field_text(w.first);
  if (first.empty()) return;
  std::string utf8 = platform::windows::narrow(first);
  if (w.mode == TransferMode::export_file) {
    std::wstring repeat = field_text(w.repeat);
    std::wstring message;
    if (transfer::password_characters(utf8) < transfer::kMinExportPasswordChars) {
      message = wide(transfer::too_short_text(w.language));
    } else if (repeat != first) {
      message = say(w.language, Text::mismatch);
    }
    wipe(repeat);
    if (!message.empty()) {
      wipe(first);
      ::SecureZeroMemory(utf8.data(), utf8.size());
      ::SetWindowTextW(w.error, message.c_str());
      ::SetFocus(w.first);
      ::SendMessageW(w.first, EM_SETSEL, 0, -1);
      return;
    }
  }
  wipe(first);
  w.password = std::move(utf8);
  w.done = true;
}

LRESULT CALLBACK password_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* w = reinterpret_cast<PasswordWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE:
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
      break;
    case WM_COMMAND:
      if (!w || HIWORD(wparam) != BN_CLICKED) break;
      if (LOWORD(wparam) == IDOK) on_ok(*w);
      if (LOWORD(wparam) == IDCANCEL) w->done = true;
      return 0;
    case WM_CLOSE:
      if (w) w->done = true;
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return window_coloured(reinterpret_cast<HDC>(wparam));
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

bool register_password_class() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = password_procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = ::GetSysColorBrush(COLOR_WINDOW);
    wc.lpszClassName = kPasswordClass;
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// Places a control at its scaled rectangle.
void place(HWND control, const shell::layout::Rect& r, int dpi, HFONT font) {
  const auto s = shell::layout::scale(r, dpi);
  ::MoveWindow(control, s.x, s.y, s.width, s.height, TRUE);
  ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

std::optional<std::filesystem::path> choose_file(HWND owner, TransferMode mode, shell::Language language) {
  const bool exporting = mode == TransferMode::export_file;
  const std::wstring extension = wide(transfer::kFileExtension);
  std::wstring filter = say(language, Text::file_type_name) + L" (*." + extension + L")";
  filter.push_back(L'\0');
  filter += L"*." + extension;
  filter.push_back(L'\0');
  const std::wstring title = say(language, exporting ? Text::export_title : Text::import_title);
  std::vector<wchar_t> file(kFileNameChars, L'\0');
  if (exporting) {
    const std::wstring name = wide(transfer::default_file_name(std::chrono::system_clock::now()));
    name.copy(file.data(), std::min<std::size_t>(name.size(), file.size() - 1));
  }
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = kFileNameChars;
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = extension.c_str();
  ofn.Flags = exporting ? OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR
                        : OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  const BOOL chosen = exporting ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
  if (!chosen) return std::nullopt;
  return std::filesystem::path(std::wstring(file.data()));
}

// Shows the wait cursor while it lives.
class WaitCursor {
 public:
  WaitCursor() : previous_(::SetCursor(::LoadCursorW(nullptr, IDC_WAIT))) {}
  ~WaitCursor() { ::SetCursor(previous_); }

 private:
  HCURSOR previous_;
};

template <class Summary>
void tell(HWND owner, shell::Language language, const Result<Summary>& outcome) {
  if (outcome) {
    message_box(owner, transfer::summary_text(language, *outcome), MB_ICONINFORMATION);
  } else {
    message_box(owner, transfer::error_message(language, outcome.error()), MB_ICONERROR);
  }
}

void forget(std::optional<std::string>& password) {
  if (password) ::SecureZeroMemory(password->data(), password->size());
  password.reset();
}

}  // namespace

std::optional<std::string> ask_password(HWND owner, TransferMode mode, shell::Language language) {
  if (!register_password_class()) return std::nullopt;
  const bool exporting = mode == TransferMode::export_file;
  const auto layout = shell::layout::password_layout(exporting);
  const int dpi = window_dpi(owner);
  PasswordWindow w{mode, language};
  RECT frame{0, 0, shell::layout::scale(layout.client_width, dpi), shell::layout::scale(layout.client_height, dpi)};
  ::AdjustWindowRectExForDpi(&frame, kPasswordStyle, FALSE, kPasswordExStyle, static_cast<UINT>(dpi));
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT owner_rect{};
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (owner && ::IsWindowVisible(owner) && ::GetWindowRect(owner, &owner_rect)) {
    x = owner_rect.left + (owner_rect.right - owner_rect.left - width) / 2;
    y = owner_rect.top + (owner_rect.bottom - owner_rect.top - height) / 2;
  }
  const std::wstring title = say(language, exporting ? Text::export_title : Text::import_title);
  HWND window = ::CreateWindowExW(kPasswordExStyle, kPasswordClass, title.c_str(), kPasswordStyle, x, y, width, height,
                                  owner, nullptr, ::GetModuleHandleW(nullptr), &w);
  if (!window) return std::nullopt;
  w.font = make_font(shell::layout::kTextFontPixels, FW_NORMAL, dpi);
  const DWORD field_style = WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL;
  place(make_control(window, L"STATIC", say(language, exporting ? Text::export_intro : Text::import_intro), 0, 0, -1),
        layout.intro, dpi, w.font);
  place(make_control(window, L"STATIC", say(language, Text::password_label), 0, 0, -1), layout.password_label, dpi,
        w.font);
  w.first = make_control(window, L"EDIT", L"", field_style, WS_EX_CLIENTEDGE, 100);
  place(w.first, layout.password, dpi, w.font);
  if (exporting) {
    place(make_control(window, L"STATIC", say(language, Text::repeat_label), 0, 0, -1), layout.repeat_label, dpi,
          w.font);
    w.repeat = make_control(window, L"EDIT", L"", field_style, WS_EX_CLIENTEDGE, 101);
    place(w.repeat, layout.repeat, dpi, w.font);
  }
  w.error = make_control(window, L"STATIC", L"", 0, 0, 102);
  place(w.error, layout.error, dpi, w.font);
  place(make_control(window, L"BUTTON", say(language, Text::ok_button), WS_TABSTOP | BS_DEFPUSHBUTTON, 0, IDOK),
        layout.ok, dpi, w.font);
  place(make_control(window, L"BUTTON", say(language, Text::cancel_button), WS_TABSTOP | BS_PUSHBUTTON, 0, IDCANCEL),
        layout.cancel, dpi, w.font);

  if (owner) ::EnableWindow(owner, FALSE);
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  ::SetFocus(w.first);
  MSG msg;
  while (!w.done) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the owner's loop
      break;
    }
    if (got == -1) break;
    if (!::IsDialogMessageW(window, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // Clear the fields before the window goes, so no copy of the password outlives it.
  ::SetWindowTextW(w.first, L"");
  if (w.repeat) ::SetWindowTextW(w.repeat, L"");
  if (owner) ::EnableWindow(owner, TRUE);
  ::DestroyWindow(window);
  if (owner) ::SetForegroundWindow(owner);
  ::DeleteObject(w.font);
  return std::move(w.password);
}

void export_vault(HWND owner, AgentState& state, shell::Language language) {
  auto password = ask_password(owner, TransferMode::export_file, language);
  if (!password) return;
  auto file = choose_file(owner, TransferMode::export_file, language);
  if (!file) return forget(password);
  Result<transfer::ExportSummary> outcome = [&] {
    WaitCursor wait;
    return transfer::export_vault(state.vault(), *password, *file);
  }();
  forget(password);
  tell(owner, language, outcome);
}

void import_vault(HWND owner, AgentState& state, shell::Language language) {
  auto file = choose_file(owner, TransferMode::import_file, language);
  if (!file) return;
  auto password = ask_password(owner, TransferMode::import_file, language);
  if (!password) return;
  Result<transfer::ImportSummary> outcome = [&] {
    WaitCursor wait;
    return transfer::import_vault(state.vault(), *password, *file);
  }();
  forget(password);
  tell(owner, language, outcome);
}

}  // namespace qf::desktop::windows
