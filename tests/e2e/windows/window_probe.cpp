// A small Win32 program the Windows black-box tests run beside the agent (same Wine prefix) to
// read and drive its windows from outside, as a user or the system would:
//   window CLASS TITLE [SECONDS]   waits for a visible top-level window ("-" for any class or
//                                  title) and prints it and its controls as one JSON object
//   set-text CLASS TITLE ID TEXT   WM_SETTEXT to a control of that window (id in decimal)
//   click CLASS TITLE ID           posts BM_CLICK to a control of that window
//   post CLASS TITLE MSG [W [L]]   posts a message (decimal, or a registered message's name)
//   clipboard                      prints the clipboard's text
//   tray CLASS TITLE modify|delete asks the notification area about the window's icon 1; prints
//                                  whether the call succeeded
// Exit status 0 on success, 1 when the window or control is not found, 2 on a usage error.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string json(const std::wstring& w) {
  std::string out = "\"";
  for (unsigned char c : utf8(w)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring window_text(HWND w) {
  wchar_t buf[2048];
  const LRESULT n = ::SendMessageW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
  return std::wstring(buf, static_cast<std::size_t>(n));
}

std::wstring class_name(HWND w) {
  wchar_t buf[256];
  const int n = ::GetClassNameW(w, buf, static_cast<int>(std::size(buf)));
  return std::wstring(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

struct Search {
  std::wstring window_class;
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  if (s->window_class != L"-" && class_name(w) != s->window_class) return TRUE;
  if (s->title != L"-" && window_text(w) != s->title) return TRUE;
  // The agent window may be hidden; dialogs are looked for only while shown.
  if (s->window_class == L"-" && !::IsWindowVisible(w)) return TRUE;
  s->found = w;
  return FALSE;
}

HWND find(const std::wstring& window_class, const std::wstring& title, double seconds) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    Search s{window_class, title};
    ::EnumWindows(match, reinterpret_cast<LPARAM>(&s));
    if (s.found || ::GetTickCount64() >= deadline) return s.found;
    ::Sleep(50);
  }
}

void print_window(HWND w) {
  RECT client{};
  ::GetClientRect(w, &client);
  std::printf("{\"class\":%s,\"title\":%s,\"visible\":%s,\"iconic\":%s,\"enabled\":%s,\"dpi\":%u,\"client\":[%ld,%ld],"
              "\"controls\":[",
              json(class_name(w)).c_str(), json(window_text(w)).c_str(), ::IsWindowVisible(w) ? "true" : "false",
              ::IsIconic(w) ? "true" : "false", ::IsWindowEnabled(w) ? "true" : "false", ::GetDpiForWindow(w),
              client.right, client.bottom);
  bool first = true;
  for (HWND c = ::GetWindow(w, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
    RECT r{};
    ::GetWindowRect(c, &r);
    ::MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    const LONG_PTR style = ::GetWindowLongPtrW(c, GWL_STYLE);
    const std::wstring cls = class_name(c);
    const bool button = _wcsicmp(cls.c_str(), L"Button") == 0;
    std::printf("%s{\"class\":%s,\"text\":%s,\"id\":%d,\"rect\":[%ld,%ld,%ld,%ld],\"enabled\":%s,\"checked\":%s,"
                "\"style\":%lld}",
                first ? "" : ",", json(cls).c_str(), json(window_text(c)).c_str(),
                static_cast<int>(static_cast<short>(::GetDlgCtrlID(c))), r.left, r.top, r.right - r.left,
                r.bottom - r.top, ::IsWindowEnabled(c) ? "true" : "false",
                button && ::SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? "true" : "false",
                static_cast<long long>(style));
    first = false;
  }
  std::printf("]}\n");
}

HWND control(HWND w, const std::wstring& id) {
  const int want = std::stoi(id);
  // Controls of a dialog may sit inside a child (the file dialog's combo box holds its edit).
  HWND c = ::GetDlgItem(w, want);
  return c;
}

UINT message_number(const std::wstring& text) {
  if (!text.empty() && (text[0] < L'0' || text[0] > L'9')) return ::RegisterWindowMessageW(text.c_str());
  return static_cast<UINT>(std::stoul(text));
}

int run(const std::vector<std::wstring>& a) {
  if (a.size() >= 1 && a[0] == L"clipboard") {
    if (!::OpenClipboard(nullptr)) return 1;
    std::wstring text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
      if (auto* p = static_cast<const wchar_t*>(::GlobalLock(data))) {
        text = p;
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
    std::printf("%s\n", json(text).c_str());
    return 0;
  }
  if (a.size() < 3) return 2;
  const std::wstring& verb = a[0];
  const double wait = verb == L"window" && a.size() > 3 ? std::stod(a[3]) : 5.0;
  HWND w = find(a[1], a[2], wait);
  if (!w) return 1;
  if (verb == L"window") {
    print_window(w);
    return 0;
  }
  if (verb == L"set-text" && a.size() == 5) {
    HWND c = control(w, a[3]);
    if (!c) return 1;
    ::SendMessageW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(a[4].c_str()));
    return 0;
  }
  if (verb == L"click" && a.size() == 4) {
    HWND c = control(w, a[3]);
    return c && ::PostMessageW(c, BM_CLICK, 0, 0) ? 0 : 1;
  }
  if (verb == L"post" && a.size() >= 4) {
    const WPARAM wp = a.size() > 4 ? std::stoull(a[4]) : 0;
    const LPARAM lp = a.size() > 5 ? static_cast<LPARAM>(std::stoll(a[5])) : 0;
    return ::PostMessageW(w, message_number(a[3]), wp, lp) ? 0 : 1;
  }
  if (verb == L"tray" && a.size() == 4) {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = w;
    icon.uID = 1;
    icon.uFlags = NIF_TIP;
    std::wcsncpy(icon.szTip, L"Quillforge Local Agent", std::size(icon.szTip) - 1);
    const BOOL ok = ::Shell_NotifyIconW(a[3] == L"delete" ? NIM_DELETE : NIM_MODIFY, &icon);
    std::printf("%s\n", ok ? "true" : "false");
    return 0;
  }
  return 2;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  ::LocalFree(argv);
  const int status = run(args);
  std::fflush(stdout);
  return status;
}
