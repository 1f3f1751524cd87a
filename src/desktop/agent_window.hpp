// The agent window: heading, version, pairing code with Copy, the autostart and private-network
// switches, vault export and import, and Exit. Closing or minimising only hides it.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>

#include "shell/settings.hpp"
#include "shell/shell.hpp"
#include "shell/texts.hpp"

namespace qf::desktop {

// The vault export and import commands; each runs its dialogs with the window as owner and
// returns when the user has seen the result.
struct VaultCommands {
  QString export_caption;
  QString import_caption;
  std::function<void(QWidget* owner)> run_export;
  std::function<void(QWidget* owner)> run_import;
};

// The window's title, the tray tip and the caption of every message box.
inline constexpr char kAgentTitle[] = "Quillforge Local Agent";

// Shows `text` in a modal error box owned by `owner` (none for a fatal error).
void show_error(QWidget* owner, const QString& text);

class AgentWindow final : public QWidget {
 public:
  AgentWindow(const shell::ShellContext& ctx, shell::Language language, shell::SettingsPaths paths,
              VaultCommands vault);

  // Shows the current pairing code when it differs from the one shown.
  void refresh_code(const std::string& code);
  // Shows the window restored and in front.
  void bring_up();
  // Reads the autostart entry into its switch; a failure is shown in a box.
  void load_autostart();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString tr_text(shell::Text id) const;
  void on_autostart(bool checked);
  void on_private_network(bool checked);
  void on_copy();
  void on_exit();

  const shell::ShellContext& ctx_;
  shell::Language language_;
  shell::SettingsPaths paths_;
  VaultCommands vault_;

  QLabel* heading_;
  QLabel* version_;
  QLabel* code_label_;
  QLineEdit* code_;
  QPushButton* copy_;
  QCheckBox* autostart_;
  QLabel* autostart_note_;
  QCheckBox* private_network_;
  QLabel* private_network_note_;
  QPushButton* export_;
  QPushButton* import_;
  QPushButton* exit_;
};

}  // namespace qf::desktop
