#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "desktop/vault_commands.hpp"
#include "vault/transfer.hpp"

namespace qf::desktop {
namespace {

constexpr int kWidth = 380;
constexpr int kFieldX = 20;
constexpr int kFieldWidth = 340;
constexpr int kTextPixels = 12;

}  // namespace

std::optional<std::string> ask_password(QWidget* owner, PasswordMode mode, const PasswordTexts& texts) {
  const bool exporting = mode == PasswordMode::export_file;
  QDialog dialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  dialog.setWindowTitle(texts.title);
  dialog.setModal(true);
  QFont font = QApplication::font();
  font.setPixelSize(kTextPixels);
  dialog.setFont(font);

  auto label = [&](const QString& text, int y, int h) {
    auto* l = new QLabel(text, &dialog);
    l->setGeometry(kFieldX, y, kFieldWidth, h);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
  };
  auto field = [&](int y) {
    auto* f = new QLineEdit(&dialog);
    f->setGeometry(kFieldX, y, kFieldWidth, 26);
    f->setEchoMode(QLineEdit::Password);
    return f;
  };
  label(texts.intro, 14, 64);
  label(texts.password_label, 86, 20);
  QLineEdit* first = field(106);
  QLineEdit* repeat = nullptr;
  if (exporting) {
    label(texts.repeat_label, 140, 20);
    repeat = field(160);
  }
  // The error line sits 40 units above the buttons, below the last field.
  const int buttons_y = (exporting ? 186 : 132) + 48;
  QLabel* error = label(QString(), buttons_y - 40, 36);
  auto* ok = new QPushButton(texts.ok, &dialog);
  ok->setGeometry(160, buttons_y, 96, 30);
  ok->setDefault(true);
  auto* cancel = new QPushButton(texts.cancel, &dialog);
  cancel->setGeometry(264, buttons_y, 96, 30);
  dialog.setFixedSize(kWidth, buttons_y + 30 + 14);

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
