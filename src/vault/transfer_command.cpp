#include "vault/transfer_command.hpp"

#include <string>

#include "core/clock.hpp"
#include "crypto/aead.hpp"
#include "platform/console.hpp"
#include "platform/key_protector.hpp"

namespace qf::vault::transfer {
namespace fs = std::filesystem;
namespace {

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

int failed(std::string_view message, std::FILE* err) {
  std::fprintf(err, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace

int run_command(Direction direction, const fs::path& file, const std::optional<fs::path>& vault_dir,
                Language language, std::FILE* out, std::FILE* err) {
  std::optional<std::string> password;
  if (!platform::input_is_terminal()) {
    password = platform::read_input_line();
  } else {
    password = platform::ask_hidden(text(language, Text::password_label), err);
    if (password && direction == Direction::export_vault) {
      // The same checks the password window makes before it lets an export start.
      if (!export_password_acceptable(*password)) return failed(too_short_text(language), err);
      auto repeat = platform::ask_hidden(text(language, Text::repeat_label), err);
      bool same = repeat && *repeat == *password;
      if (repeat) wipe_text(*repeat);
      if (!same) return failed(text(language, Text::mismatch), err);
    }
  }
  if (!password) return failed(text(language, Text::vault_error), err);
  if (direction == Direction::export_vault && password_characters(*password) < kMinExportPasswordChars)
    return failed(too_short_text(language), err);

  // The file's directory must be named for the atomic write; a relative name is taken from here.
  std::error_code ec;
  const fs::path target = fs::absolute(file, ec);
  VaultStore store(vault_dir, SystemClock::instance(), platform::make_default_key_protector());
  std::string summary;
  std::optional<ApiError> error;
  if (ec) {
    error = ApiError{ErrorCode::vault_unavailable};
  } else if (direction == Direction::export_vault) {
    auto done = export_vault(store, *password, target);
    done ? void(summary = summary_text(language, *done)) : void(error = done.error());
  } else {
    auto done = import_vault(store, *password, target);
    done ? void(summary = summary_text(language, *done)) : void(error = done.error());
  }
  wipe_text(*password);
  if (error) return failed(error_message(language, *error), err);
  std::fprintf(out, "%s\n", summary.c_str());
  return 0;
}

}  // namespace qf::vault::transfer
