#include "desktop/agent_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include "shell/window_layout.hpp"
#include "state/state.hpp"

namespace qf::desktop {
namespace {

// Client area and control rectangles in device-independent pixels; Qt applies the display scale.
namespace layout = shell::layout;
using layout::Control;
constexpr int kClientWidth = layout::kClientWidth;
constexpr int kClientHeight = layout::kClientHeight;
constexpr int kHeadingPixels = layout::kHeadingFontPixels;
constexpr int kTextPixels = layout::kTextFontPixels;

QString from_view(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFont ui_font(int pixels, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

template <class W>
W* place(W* widget, Control c) {
  const layout::Rect r = layout::control(c);
  widget->setGeometry(r.x, r.y, r.width, r.height);
  widget->setFont(ui_font(kTextPixels, QFont::Normal));
  return widget;
}

QLabel* note(QWidget* parent, const QString& text, Control c) {
  auto* label = place(new QLabel(text, parent), c);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

void show_error(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kAgentTitle), text, QMessageBox::Ok, owner);
  if (!owner) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

AgentWindow::AgentWindow(const shell::ShellContext& ctx, shell::Language language, shell::SettingsPaths paths,
                         VaultCommands vault)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      ctx_(ctx),
      language_(language),
      paths_(std::move(paths)),
      vault_(std::move(vault)) {
  setWindowTitle(QString::fromUtf8(kAgentTitle));
  setFixedSize(kClientWidth, kClientHeight);
  // The plain window colour behind every control, as text fields have.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  setPalette(pal);
  setAutoFillBackground(true);

  heading_ = place(new QLabel(tr_text(shell::Text::running), this), Control::heading);
  heading_->setFont(ui_font(kHeadingPixels, QFont::DemiBold));
  version_ = place(new QLabel(tr_text(shell::Text::version) + ": " + from_view(kAgentVersion), this), Control::version);
  code_label_ = place(new QLabel(tr_text(shell::Text::pairing_code), this), Control::code_label);
  code_ = place(new QLineEdit(this), Control::code);
  code_->setReadOnly(true);
  code_->setTextMargins(3, 0, 3, 0);
  copy_ = place(new QPushButton(tr_text(shell::Text::copy), this), Control::copy);
  autostart_ = place(new QCheckBox(tr_text(shell::Text::autostart), this), Control::autostart);
  autostart_note_ = note(this, tr_text(shell::Text::autostart_note), Control::autostart_note);
  private_network_ = place(new QCheckBox(tr_text(shell::Text::private_network), this), Control::private_network);
  private_network_note_ = note(
      this, tr_text(ctx.allow_private_forced ? shell::Text::private_network_forced : shell::Text::private_network_note),
      Control::private_network_note);
  export_ = place(new QPushButton(vault_.export_caption, this), Control::export_vault);
  import_ = place(new QPushButton(vault_.import_caption, this), Control::import_vault);
  exit_ = place(new QPushButton(tr_text(shell::Text::exit), this), Control::exit);

  const bool has_vault = ctx.state.vault_available();
  export_->setEnabled(has_vault);
  import_->setEnabled(has_vault);
  private_network_->setChecked(ctx.state.allow_private());

  connect(copy_, &QPushButton::clicked, this, [this] { on_copy(); });
  connect(autostart_, &QCheckBox::clicked, this, [this](bool checked) { on_autostart(checked); });
  connect(private_network_, &QCheckBox::clicked, this, [this](bool checked) { on_private_network(checked); });
  connect(export_, &QPushButton::clicked, this, [this] {
    if (vault_.run_export) vault_.run_export(this);
  });
  connect(import_, &QPushButton::clicked, this, [this] {
    if (vault_.run_import) vault_.run_import(this);
  });
  connect(exit_, &QPushButton::clicked, this, [this] { on_exit(); });

  // Centred on the work area of the screen it opens on.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.left() + std::max(0, (area.width() - kClientWidth) / 2),
         area.top() + std::max(0, (area.height() - kClientHeight) / 2));
  }
}

QString AgentWindow::tr_text(shell::Text id) const { return from_view(shell::text(language_, id)); }

void AgentWindow::refresh_code(const std::string& code) {
  QString shown = QString::fromStdString(code);
  shown.replace(QChar(u'\0'), QChar(u' '));
  if (shown != code_->text()) code_->setText(shown);
}

void AgentWindow::bring_up() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void AgentWindow::load_autostart() {
  auto state = shell::read_autostart(paths_);
  autostart_->setChecked(state.value_or(false));
  if (!state) show_error(this, tr_text(shell::Text::autostart_read_failed) + ": " + QString::fromStdString(state.error()));
}

void AgentWindow::closeEvent(QCloseEvent* event) {
  // The user's close button only hides; a close asked by the application itself (the session
  // manager ending the session makes Qt quit, which closes every window first) goes through.
  if (!event->spontaneous()) {
    event->accept();
    return;
  }
  event->ignore();
  hide();
}

void AgentWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized()) {
    // Hidden to the tray rather than left in a task bar; bring_up() restores it.
    QTimer::singleShot(0, this, [this] { hide(); });
  }
}

void AgentWindow::on_copy() {
  code_->selectAll();
  code_->copy();
}

void AgentWindow::on_autostart(bool checked) {
  if (auto done = shell::set_autostart(paths_, checked); !done) {
    autostart_->setChecked(!checked);
    show_error(this, tr_text(shell::Text::autostart_update_failed) + ": " + QString::fromStdString(done.error()));
  }
}

void AgentWindow::on_private_network(bool checked) {
  if (ctx_.allow_private_forced) {
    private_network_->setChecked(true);
    return;
  }
  // The switch takes effect only once it is saved.
  if (auto saved = shell::save_allow_private(paths_, checked); !saved) {
    private_network_->setChecked(!checked);
    show_error(this, tr_text(shell::Text::private_network_save_failed) + ": " + QString::fromStdString(saved.error()));
    return;
  }
  ctx_.state.set_allow_private(checked);
}

void AgentWindow::on_exit() {
  ctx_.shutdown.cancel();
  QCoreApplication::exit(0);
}

}  // namespace qf::desktop
