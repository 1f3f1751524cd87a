#include "desktop/windows/agent_window.hpp"

#include <shellapi.h>

#include <array>
#include <cwchar>

#include "desktop/windows/win32.hpp"
#include "desktop/windows/windows_vault.hpp"
#include "platform/console.hpp"
#include "platform/single_instance.hpp"
#include "shell/settings.hpp"
#include "shell/texts.hpp"
#include "shell/window_layout.hpp"
#include "state/state.hpp"
#include "vault/transfer.hpp"

namespace qf::desktop::windows {
namespace {

namespace layout = shell::layout;
using layout::Control;
using shell::Text;

constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTrayId = 1;

struct WindowData {
  const shell::ShellContext& ctx;
  shell::Language language;
  HICON small_icon = nullptr;
  UINT taskbar_created = 0;
  std::array<HWND, layout::kControlCount> controls{};
  HFONT heading_font = nullptr;
  HFONT text_font = nullptr;
  bool tray_added = false;
  std::wstring shown_code;
  bool created = false;
  std::string error;  // why WM_CREATE failed

  HWND control(Control c) const { return controls[static_cast<std::size_t>(c)]; }
  std::string text(Text id) const { return std::string(shell::text(language, id)); }
};

std::expected<void, std::string> add_tray_icon(HWND window, WindowData& d) {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = kTrayId;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kTrayMessage;
  icon.hIcon = d.small_icon;
  std::wcsncpy(icon.szTip, kAgentTitle, std::size(icon.szTip) - 1);
  if (!::Shell_NotifyIconW(NIM_ADD, &icon)) return std::unexpected(failed("Shell_NotifyIconW(NIM_ADD) failed"));
  icon.uVersion = NOTIFYICON_VERSION_4;
  if (!::Shell_NotifyIconW(NIM_SETVERSION, &icon)) {
    auto error = failed("Shell_NotifyIconW(NIM_SETVERSION) failed");
    ::Shell_NotifyIconW(NIM_DELETE, &icon);
    return std::unexpected(error);
  }
  d.tray_added = true;
  return {};
}

void remove_tray_icon(HWND window, WindowData& d) {
  if (!d.tray_added) return;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = kTrayId;
  ::Shell_NotifyIconW(NIM_DELETE, &icon);
  d.tray_added = false;
}

// Moves the controls to their rectangles for `dpi` and gives them fonts of that size; with
// `resize`, sizes the window around the client area first.
std::expected<void, std::string> lay_out(HWND window, WindowData& d, int dpi, bool resize) {
  if (resize) {
    RECT frame{0, 0, layout::scale(layout::kClientWidth, dpi), layout::scale(layout::kClientHeight, dpi)};
    if (!::AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, 0, static_cast<UINT>(dpi)))
      return std::unexpected(failed("AdjustWindowRectExForDpi failed"));
    if (!::SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
      return std::unexpected(failed("SetWindowPos failed"));
  }
  for (std::size_t i = 0; i < layout::kControlCount; ++i) {
    const auto r = layout::scale(layout::kControls[i], dpi);
    if (!::MoveWindow(d.controls[i], r.x, r.y, r.width, r.height, TRUE))
      return std::unexpected(failed("MoveWindow failed"));
  }
  HFONT heading = make_font(layout::kHeadingFontPixels, FW_SEMIBOLD, dpi);
  HFONT text = heading ? make_font(layout::kTextFontPixels, FW_NORMAL, dpi) : nullptr;
  if (!text) {
    auto error = failed("CreateFontW failed");
    if (heading) ::DeleteObject(heading);
    return std::unexpected(error);
  }
  for (std::size_t i = 0; i < layout::kControlCount; ++i) {
    ::SendMessageW(d.controls[i], WM_SETFONT,
                   reinterpret_cast<WPARAM>(i == static_cast<std::size_t>(Control::heading) ? heading : text), TRUE);
  }
  if (d.heading_font) ::DeleteObject(d.heading_font);
  if (d.text_font) ::DeleteObject(d.text_font);
  d.heading_font = heading;
  d.text_font = text;
  return {};
}

void centre_on_work_area(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  RECT r{};
  if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor) ||
      !::GetWindowRect(window, &r))
    return;
  const RECT& work = monitor.rcWork;
  const int x = work.left + std::max(0L, ((work.right - work.left) - (r.right - r.left)) / 2);
  const int y = work.top + std::max(0L, ((work.bottom - work.top) - (r.bottom - r.top)) / 2);
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Shows the current pairing code when it differs from the one shown; false when none is published.
bool refresh_code(WindowData& d) {
  const std::string code = d.ctx.state.pairing_updates().current();
  if (code.empty()) return false;
  std::wstring shown = wide(code);
  if (shown != d.shown_code) {
    ::SetWindowTextW(d.control(Control::code), shown.c_str());
    d.shown_code = std::move(shown);
  }
  return true;
}

bool checked(HWND box) { return ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void set_checked(HWND box, bool on) { ::SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0); }

std::expected<void, std::string> create(HWND window, WindowData& d) {
  const std::wstring version = wide(d.text(Text::version) + ": " + std::string(kAgentVersion));
  const Text private_note = d.ctx.allow_private_forced ? Text::private_network_forced : Text::private_network_note;
  struct Spec {
    const wchar_t* window_class;
    std::wstring text;
    DWORD style;
    DWORD ex_style;
    int id;
  };
  const std::array<Spec, layout::kControlCount> specs = {{
      {L"STATIC", wide(d.text(Text::running)), 0, 0, -1},
      {L"STATIC", version, 0, 0, -1},
      {L"STATIC", wide(d.text(Text::pairing_code)), 0, 0, -1},
      {L"EDIT", L"", WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, -1},
      {L"BUTTON", wide(d.text(Text::copy)), WS_TABSTOP | BS_PUSHBUTTON, 0, kCopyId},
      {L"BUTTON", wide(d.text(Text::autostart)), WS_TABSTOP | BS_AUTOCHECKBOX, 0, kAutostartId},
      {L"STATIC", wide(d.text(Text::autostart_note)), 0, 0, -1},
      {L"BUTTON", wide(d.text(Text::private_network)), WS_TABSTOP | BS_AUTOCHECKBOX, 0, kPrivateNetworkId},
      {L"STATIC", wide(d.text(private_note)), 0, 0, -1},
      {L"BUTTON", wide(vault::transfer::text(d.language, vault::transfer::Text::export_menu_item)),
       WS_TABSTOP | BS_PUSHBUTTON, 0, kExportId},
      {L"BUTTON", wide(vault::transfer::text(d.language, vault::transfer::Text::import_menu_item)),
       WS_TABSTOP | BS_PUSHBUTTON, 0, kImportId},
      {L"BUTTON", wide(d.text(Text::exit)), WS_TABSTOP | BS_PUSHBUTTON, 0, kExitId},
  }};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    d.controls[i] = make_control(window, specs[i].window_class, specs[i].text, specs[i].style, specs[i].ex_style,
                                 specs[i].id);
    if (!d.controls[i]) return std::unexpected(failed("CreateWindowExW failed"));
  }
  if (!d.ctx.state.vault_available()) {
    ::EnableWindow(d.control(Control::export_vault), FALSE);
    ::EnableWindow(d.control(Control::import_vault), FALSE);
  }
  if (auto laid = lay_out(window, d, window_dpi(window), true); !laid) return laid;
  centre_on_work_area(window);
  if (!refresh_code(d)) return std::unexpected(d.text(Text::pairing_code_unreadable));
  auto autostart = shell::read_autostart(shell::SettingsPaths::from_environment());
  set_checked(d.control(Control::autostart), autostart.value_or(false));
  if (!autostart) message_box(window, d.text(Text::autostart_read_failed) + ": " + autostart.error(), MB_ICONERROR);
  set_checked(d.control(Control::private_network), d.ctx.state.allow_private());
  // At sign-in the agent may start before the task bar: the icon is then added once the task bar
  // announces itself (or at the next tick).
  if (auto tray = add_tray_icon(window, d); !tray && ::FindWindowW(L"Shell_TrayWnd", nullptr)) return tray;
  if (!::SetTimer(window, kTimerId, 1000, nullptr)) {
    auto error = failed("SetTimer failed");
    remove_tray_icon(window, d);
    return std::unexpected(error);
  }
  return {};
}

void bring_up(HWND window) {
  ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
}

bool ending(const WindowData& d) { return d.ctx.shutdown.cancelled() || platform::stop_requested(); }

void command(HWND window, WindowData& d, int id) {
  switch (id) {
    case kCopyId: {
      HWND code = d.control(Control::code);
      ::SendMessageW(code, EM_SETSEL, 0, -1);
      ::SendMessageW(code, WM_COPY, 0, 0);
      break;
    }
    case kAutostartId: {
      HWND box = d.control(Control::autostart);
      const bool on = checked(box);
      if (auto done = shell::set_autostart(shell::SettingsPaths::from_environment(), on); !done) {
        set_checked(box, !on);
        message_box(window, d.text(Text::autostart_update_failed) + ": " + done.error(), MB_ICONERROR);
      }
      break;
    }
    case kPrivateNetworkId: {
      HWND box = d.control(Control::private_network);
      const bool on = checked(box);
      if (d.ctx.allow_private_forced) {
        set_checked(box, true);
        break;
      }
      // The switch takes effect only once it is saved.
      if (auto saved = shell::save_allow_private(shell::SettingsPaths::from_environment(), on); !saved) {
        set_checked(box, !on);
        message_box(window, d.text(Text::private_network_save_failed) + ": " + saved.error(), MB_ICONERROR);
        break;
      }
      d.ctx.state.set_allow_private(on);
      break;
    }
    case kExportId:
      export_vault(window, d.ctx.state, d.language);
      break;
    case kImportId:
      import_vault(window, d.ctx.state, d.language);
      break;
    case kExitId:
      d.ctx.shutdown.cancel();
      ::DestroyWindow(window);
      break;
  }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* data = reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  auto* d = reinterpret_cast<WindowData*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!d) return ::DefWindowProcW(window, message, wparam, lparam);
  if (d->taskbar_created && message == d->taskbar_created) {
    d->tray_added = false;
    (void)add_tray_icon(window, *d);
    return 0;
  }
  switch (message) {
    case WM_CREATE:
      if (auto made = create(window, *d); !made) {
        d->error = made.error();
        return -1;
      }
      return 0;
    case WM_TIMER:
      if (wparam != kTimerId) break;
      [[fallthrough]];
    case kRefreshMessage:
      if (ending(*d)) {
        ::DestroyWindow(window);
        return 0;
      }
      refresh_code(*d);
      if (!d->tray_added) (void)add_tray_icon(window, *d);
      return 0;
    case WM_CLOSE:
      ::ShowWindow(window, SW_HIDE);
      return 0;
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        ::ShowWindow(window, SW_HIDE);
        return 0;
      }
      break;
    case kTrayMessage: {
      const UINT event = LOWORD(lparam);
      if (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_LBUTTONUP) bring_up(window);
      return 0;
    }
    case kShowMessage:
      bring_up(window);
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0) command(window, *d, LOWORD(wparam));
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return window_coloured(reinterpret_cast<HDC>(wparam));
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      const int dpi = HIWORD(wparam) < 96 ? 96 : HIWORD(wparam);
      (void)lay_out(window, *d, dpi, false);
      return 0;
    }
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        d->ctx.shutdown.cancel();
        ::DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      ::KillTimer(window, kTimerId);
      remove_tray_icon(window, *d);
      if (d->created) ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      if (d->heading_font) ::DeleteObject(d->heading_font);
      if (d->text_font) ::DeleteObject(d->text_font);
      d->heading_font = d->text_font = nullptr;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::expected<void, std::string> run_window(const shell::ShellContext& ctx, const std::function<void(HWND)>& created) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!instance) return std::unexpected(failed("GetModuleHandleW failed"));
  const auto load_icon = [instance](int cx, int cy) {
    return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, ::GetSystemMetrics(cx),
                                           ::GetSystemMetrics(cy), LR_SHARED));
  };
  HICON large_icon = load_icon(SM_CXICON, SM_CYICON);
  if (!large_icon) return std::unexpected(failed("LoadImageW failed"));
  HICON small_icon = load_icon(SM_CXSMICON, SM_CYSMICON);
  if (!small_icon) return std::unexpected(failed("LoadImageW failed"));
  HCURSOR cursor = ::LoadCursorW(nullptr, IDC_ARROW);
  if (!cursor) return std::unexpected(failed("LoadCursorW failed"));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_procedure;
  wc.hInstance = instance;
  wc.hIcon = large_icon;
  wc.hIconSm = small_icon;
  wc.hCursor = cursor;
  wc.hbrBackground = ::GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = platform::kInstanceWindowClass;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(failed("RegisterClassExW failed"));

  WindowData data{ctx, shell::ui_language()};
  data.small_icon = small_icon;
  data.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (!data.taskbar_created) return std::unexpected(failed("RegisterWindowMessageW failed"));

  HWND window = ::CreateWindowExW(0, platform::kInstanceWindowClass, kAgentTitle, kWindowStyle, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 480, 372, nullptr, nullptr, instance, &data);
  if (!window) return std::unexpected(data.error.empty() ? failed("CreateWindowExW failed") : data.error);
  data.created = true;
  created(window);
  if (!ctx.start_hidden) {
    ::ShowWindow(window, SW_SHOW);
    ::SetForegroundWindow(window);
  }

  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) {
      auto error = failed("GetMessageW failed");
      if (::IsWindow(window)) ::DestroyWindow(window);
      return std::unexpected(error);
    }
    if (::IsWindow(window) && ::IsDialogMessageW(window, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (::IsWindow(window)) ::DestroyWindow(window);
  return {};
}

}  // namespace qf::desktop::windows
