#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "desktop/vault_commands.hpp"
#include "shell/window_layout.hpp"
#include "vault/transfer.hpp"

namespace qf::desktop {

std::optional<std::string> ask_password(QWidget* owner, PasswordMode mode, const PasswordTexts& texts) {
  const bool exporting = mode == PasswordMode::export_file;
  QDialog dialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  dialog.setWindowTitle(texts.title);
  dialog.setModal(true);
  QFont font = QApplication::font();
  font.setPixelSize(shell::layout::kTextFontPixels);
  dialog.setFont(font);
  const auto layout = shell::layout::password_layout(exporting);
  const auto put = [](QWidget* w, const shell::layout::Rect& r) { w->setGeometry(r.x, r.y, r.width, r.height); };

  auto label = [&](const QString& text, const shell::layout::Rect& r) {
    auto* l = new QLabel(text, &dialog);
    put(l, r);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
  };
  auto field = [&](const shell::layout::Rect& r) {
    auto* f = new QLineEdit(&dialog);
    put(f, r);
    f->setEchoMode(QLineEdit::Password);
    return f;
  };
  label(texts.intro, layout.intro);
  label(texts.password_label, layout.password_label);
  QLineEdit* first = field(layout.password);
  QLineEdit* repeat = nullptr;
  if (exporting) {
    label(texts.repeat_label, layout.repeat_label);
    repeat = field(layout.repeat);
  }
  QLabel* error = label(QString(), layout.error);
  auto* ok = new QPushButton(texts.ok, &dialog);
  put(ok, layout.ok);
  ok->setDefault(true);
  auto* cancel = new QPushButton(texts.cancel, &dialog);
  put(cancel, layout.cancel);
  dialog.setFixedSize(layout.client_width, layout.client_height);

  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, &dialog, [&] {
    const QString password = first->text();
    if (password.isEmpty()) return;
    if (exporting) {
      const std::string utf8 = password.toStdString();
      QString message;
      if (vault::transfer::password_characters(utf8) < vault::transfer::kMinExportPasswordChars) {
        message = texts.too_short;
      } else if (repeat->text() != password) {
        message = texts.mismatch;
      }
      if (!message.isEmpty()) {
        error->setText(message);
        first->setFocus();
        first->selectAll();
        return;
      }
    }
    dialog.accept();
  });

  first->setFocus();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::string password = first->text().toStdString();
  first->clear();
  if (repeat) repeat->clear();
  return password;
}

}  // namespace qf::desktop
