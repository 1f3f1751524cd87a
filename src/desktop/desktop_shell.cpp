#include "desktop/desktop_shell.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/agent_window.hpp"
#include "desktop/icon.hpp"
#include "desktop/vault_commands.hpp"
#include "state/state.hpp"

namespace qf::desktop {
namespace {

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Qt's diagnostics are not shown: the agent writes no log.
void drop_message(QtMsgType, const QMessageLogContext&, const QString&) {}

// Called by exit(), which Qt's X11 platform calls when the display connection breaks, as it does
// at the end of the desktop session. That ends the agent like SIGTERM: normally, with status 0.
std::atomic<const CancelToken*> session_token{nullptr};
void end_of_session() {
  if (const CancelToken* token = session_token.load()) {
    token->cancel();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

class DesktopShell final : public shell::Shell {
 public:
  explicit DesktopShell(std::unique_ptr<QApplication> app) : app_(std::move(app)) {}

  ~DesktopShell() override {
    // Queued show requests refer to this shell; none may run after it.
    std::lock_guard lock(show_mu_);
    gone_ = true;
  }

  std::expected<void, std::string> run(const shell::ShellContext& ctx) override {
    const shell::Language language = shell::ui_language();
    const auto& updates = ctx.state.pairing_updates();
    const std::string first_code = updates.current();
    if (first_code.empty()) return std::unexpected(std::string(shell::text(language, shell::Text::pairing_code_unreadable)));

    AgentWindow window(ctx, language, shell::SettingsPaths::from_environment(), vault_commands(ctx.state, language));
    window.setWindowIcon(app_icon());
    window.refresh_code(first_code);
    window_ = &window;

    QSystemTrayIcon tray(app_icon());
    tray.setToolTip(QString::fromUtf8(kAgentTitle));
    QObject::connect(&tray, &QSystemTrayIcon::activated, &window, [&window](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) window.bring_up();
    });
    // Without a tray host the icon appears once one starts; the window stays reachable by a
    // second start of the agent.
    tray.show();

    // SIGINT, SIGTERM and SIGHUP are blocked in every thread; they arrive here as readable data.
    sigset_t ended_by;
    sigemptyset(&ended_by);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ended_by, sig);
    const int signal_fd = ::signalfd(-1, &ended_by, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) return std::unexpected(std::string("signalfd failed"));
    QSocketNotifier signal_notifier(signal_fd, QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, app_.get(), [] { QCoreApplication::exit(0); });

    // The server's end, or any other cancel, ends the loop.
    auto on_cancel = ctx.shutdown.on_cancel(
        [app = app_.get()] { QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); });

    // A new pairing code reaches the field as soon as it is published.
    std::atomic<bool> stop_watching{false};
    std::thread code_watcher([&] {
      std::uint64_t seen = updates.version();
      while (!stop_watching.load()) {
        const std::uint64_t now = updates.wait_change(seen, std::chrono::milliseconds(200));
        if (now == seen) continue;
        seen = now;
        QMetaObject::invokeMethod(
            &window, [&window, &updates] { window.refresh_code(updates.current()); }, Qt::QueuedConnection);
      }
    });

    session_token.store(&ctx.shutdown);
    static const bool hooked = std::atexit(end_of_session) == 0;
    (void)hooked;

    if (!ctx.start_hidden) window.bring_up();
    QTimer::singleShot(0, &window, [&window] { window.load_autostart(); });
    if (!ctx.shutdown.cancelled()) app_->exec();

    session_token.store(nullptr);
    stop_watching = true;
    code_watcher.join();
    on_cancel.reset();
    ::close(signal_fd);
    {
      std::lock_guard lock(show_mu_);
      window_ = nullptr;
    }
    tray.hide();
    return {};
  }

  void show() override {
    QMetaObject::invokeMethod(
        app_.get(),
        [this] {
          std::lock_guard lock(show_mu_);
          if (!gone_ && window_) window_->bring_up();
        },
        Qt::QueuedConnection);
  }

  void report_fatal(const std::string& text) override {
    QString shown = QString::fromStdString(text);
    shown.replace(QChar(u'\0'), QChar(u' '));
    show_error(nullptr, shown);
  }

 private:
  std::unique_ptr<QApplication> app_;
  std::mutex show_mu_;
  bool gone_ = false;
  AgentWindow* window_ = nullptr;
};

}  // namespace

}  // namespace qf::desktop

extern "C" qf::shell::Shell* qf_desktop_shell_create(int* argc, char** argv) {
  using namespace qf::desktop;
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  qInstallMessageHandler(drop_message);
  // Unless the user chose a platform, try the displays the environment names and fall back to an
  // off-screen one, which tells that no desktop answered instead of aborting the process.
  const bool choose_platform = !set_in_environment("QT_QPA_PLATFORM");
  if (choose_platform) {
    std::string platforms;
    if (set_in_environment("WAYLAND_DISPLAY")) platforms += "wayland;";
    if (set_in_environment("DISPLAY")) platforms += "xcb;";
    platforms += "offscreen";
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platforms));
  }
  // The window draws no OpenGL; skipping the GL integration saves start-up time and memory.
  if (!set_in_environment("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");

  auto app = std::make_unique<QApplication>(*argc, argv);
  if (choose_platform) qunsetenv("QT_QPA_PLATFORM");
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
    return nullptr;
  }
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("quillforge-local-agent"));
  QGuiApplication::setDesktopFileName(QStringLiteral("quillforge-local-agent"));
  return new DesktopShell(std::move(app));
}
