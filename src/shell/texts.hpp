// The user-interface texts in English and Russian; Russian when the user's language is Russian.
#pragma once

#include <string_view>

namespace qf::shell {

enum class Language { english, russian };

// The user's interface language, from LC_ALL, LC_MESSAGES or LANG (the first that is set).
Language ui_language();

enum class Text {
  running,                 // heading
  version,                 // "Version"
  pairing_code,            // "Pairing code"
  copy,                    // "Copy"
  autostart,               // the autostart switch
  autostart_note,          // keep the executable where it is
  exit,                    // "Exit"
  autostart_update_failed,
  autostart_read_failed,
  private_network,         // the private-network switch
  private_network_note,
  private_network_forced,  // turned on by --allow-private
  private_network_save_failed,
  pairing_code_unreadable,
  executable_unknown,
  executable_path_too_long,
};

std::string_view text(Language language, Text id);

}  // namespace qf::shell
