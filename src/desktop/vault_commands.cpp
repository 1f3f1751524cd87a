#include "desktop/vault_commands.hpp"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#include <chrono>
#include <filesystem>

#include "state/state.hpp"
#include "vault/transfer.hpp"

namespace qf::desktop {
namespace {

namespace transfer = vault::transfer;
using transfer::Text;

QString from_view(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

struct Flow {
  AgentState& state;
  shell::Language language;

  QString text(Text id) const { return from_view(transfer::text(language, id)); }

  PasswordTexts password_texts(PasswordMode mode) const {
    const bool exporting = mode == PasswordMode::export_file;
    return {text(exporting ? Text::export_title : Text::import_title),
            text(exporting ? Text::export_intro : Text::import_intro),
            text(Text::password_label),
            text(Text::repeat_label),
            text(Text::ok_button),
            text(Text::cancel_button),
            QString::fromStdString(transfer::too_short_text(language)),
            text(Text::mismatch)};
  }

  std::optional<std::filesystem::path> choose_file(QWidget* owner, PasswordMode mode) const {
    const bool exporting = mode == PasswordMode::export_file;
    const QString extension = from_view(transfer::kFileExtension);
    QFileDialog dialog(owner, text(exporting ? Text::export_title : Text::import_title));
    dialog.setAcceptMode(exporting ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(exporting ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilter(text(Text::file_type_name) + " (*." + extension + ")");
    dialog.setDefaultSuffix(extension);
    if (exporting) {
      dialog.setDirectory(QDir::home());
      dialog.selectFile(QString::fromStdString(transfer::default_file_name(std::chrono::system_clock::now())));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
  }

  void tell(QWidget* owner, QMessageBox::Icon icon, const QString& message) const {
    QMessageBox box(icon, QString::fromUtf8(kAgentTitle), message, QMessageBox::Ok, owner);
    box.exec();
  }

  template <class Summary>
  void finish(QWidget* owner, const Result<Summary>& outcome) const {
    QApplication::restoreOverrideCursor();
    if (outcome) {
      tell(owner, QMessageBox::Information, QString::fromStdString(transfer::summary_text(language, *outcome)));
    } else {
      tell(owner, QMessageBox::Critical, from_view(transfer::error_message(language, outcome.error())));
    }
  }

  void run_export(QWidget* owner) const {
    auto password = ask_password(owner, PasswordMode::export_file, password_texts(PasswordMode::export_file));
    if (!password) return;
    auto file = choose_file(owner, PasswordMode::export_file);
    if (!file) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    finish(owner, transfer::export_vault(state.vault(), *password, *file));
  }

  void run_import(QWidget* owner) const {
    auto file = choose_file(owner, PasswordMode::import_file);
    if (!file) return;
    auto password = ask_password(owner, PasswordMode::import_file, password_texts(PasswordMode::import_file));
    if (!password) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    finish(owner, transfer::import_vault(state.vault(), *password, *file));
  }
};

}  // namespace

VaultCommands vault_commands(AgentState& state, shell::Language language) {
  Flow flow{state, language};
  return {flow.text(Text::export_menu_item), flow.text(Text::import_menu_item),
          [flow](QWidget* owner) { flow.run_export(owner); }, [flow](QWidget* owner) { flow.run_import(owner); }};
}

}  // namespace qf::desktop
