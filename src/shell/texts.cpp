#include "shell/texts.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "platform/process_environment.hpp"

namespace qf::shell {
namespace {

struct Row {
  std::string_view english;
  std::string_view russian;
};

constexpr std::array<Row, 16> kTexts = {{
    {"The local agent is running", "Локальный агент запущен"},
    {"Version", "Версия"},
    {"Pairing code", "Код подключения"},
    {"Copy", "Копировать"},
    {"Start automatically when I sign in", "Запускать автоматически при входе в систему"},
    {"Keep this executable in its current location for autostart to work.",
     "Не перемещайте этот файл, иначе автозапуск перестанет работать."},
    {"Exit", "Выход"},
    {"Unable to update autostart", "Не удалось изменить автозапуск"},
    {"Unable to read autostart settings", "Не удалось прочитать настройку автозапуска"},
    {"Allow local network and this PC as targets", "Разрешить локальную сеть и этот ПК как цель"},
    {"Only for networks you trust. Metadata and link-local addresses stay blocked.",
     "Только для сетей, которым вы доверяете. Адреса метаданных и link-local закрыты всегда."},
    {"Turned on by --allow-private for this run.", "Включено флагом --allow-private на этот запуск."},
    {"Unable to save the local network setting", "Не удалось сохранить настройку локальной сети"},
    {"Unable to read the pairing code.", "Не удалось получить код подключения."},
    {"Unable to locate this executable", "Не удалось определить путь к исполняемому файлу"},
    {"The executable path is too long for autostart.", "Путь к исполняемому файлу слишком длинный для автозапуска."},
}};

}  // namespace

Language ui_language() {
  return platform::user_language_is_russian() ? Language::russian : Language::english;
}

std::string_view text(Language language, Text id) {
  const Row& row = kTexts[static_cast<std::size_t>(id)];
  return language == Language::russian ? row.russian : row.english;
}

}  // namespace qf::shell
