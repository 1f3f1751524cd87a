// Start-up: command line, single instance, shared state, listener, then the shell on the main
// thread and the server on the runtime's threads until one of them ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "platform/console.hpp"
#include "platform/descriptor_limit.hpp"
#include "desktop/desktop_shell.hpp"
#include "platform/key_protector.hpp"
#include "platform/process_environment.hpp"
#include "platform/single_instance.hpp"
#include "server/server.hpp"
#include "shell/settings.hpp"
#include "shell/shell.hpp"
#include "shell/texts.hpp"
#include "state/state.hpp"
#include "url/url.hpp"
#include "vault/store.hpp"
#include "vault/transfer_command.hpp"

namespace {

// The web application's own origin, always allowed.
constexpr char kWebAppOrigin[] = "https://app.quillforge.io";
constexpr std::uint16_t kDefaultPort = 48732;

struct Options {
  std::uint16_t port = kDefaultPort;
  std::optional<std::string> origin;
  bool allow_private = false;
  std::optional<std::string> data_dir;
  bool autostart = false;
  std::optional<std::string> export_file;
  std::optional<std::string> import_file;
};

// The desktop form when a desktop display answers, otherwise the terminal form.
std::unique_ptr<qf::shell::Shell> make_shell(int& argc, char** argv) {
  if (auto desktop = qf::desktop::make_desktop_shell(argc, argv)) return desktop;
  return qf::shell::make_terminal_shell(stdout);
}

// Fatal errors reach the user once and end the process with status 1: on standard error, and on
// a desktop also in a message box.
[[noreturn]] void fatal(std::string text, qf::shell::Shell* shell, int& argc, char** argv) {
  for (auto& c : text)
    if (c == '\0') c = ' ';
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  std::unique_ptr<qf::shell::Shell> own;
  if (!shell) {
    own = qf::desktop::make_desktop_shell(argc, argv);
    shell = own.get();
  }
  if (shell) shell->report_fatal(text);
  std::fflush(nullptr);
  std::_Exit(1);
}

int parse_command_line(int argc, char** argv, Options& options) {
  CLI::App app("Quillforge local capability agent", "quillforge-local-agent");
  app.set_version_flag("--version", std::string(qf::kAgentVersion));
  app.option_defaults()->always_capture_default();

  // A decimal number only: the parser's own conversion would read "010" as octal and "0x1f90"
  // as hexadecimal and skip leading spaces.
  app.add_option("--port", options.port)
      ->envname("PORT")
      ->capture_default_str()
      ->transform(CLI::Validator(
          [](std::string& value) -> std::string {
            std::string_view digits = value;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            if (digits.empty() || !std::ranges::all_of(digits, [](char c) {
                  return c >= '0' && c <= '9';
                }))
              return "invalid value '" + value + "': port must be a decimal number";
            while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
            value = std::string(digits);
            return {};
          },
          "PORT"));
  app.add_option("--origin", options.origin)
      ->envname("ORIGIN")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto error = qf::url::exact_origin_error(value);
            return error ? "invalid value '" + value + "': " + *error : std::string();
          },
          "ORIGIN"));
  const auto true_or_false = CLI::IsMember({"true", "false"});
  app.add_flag("--allow-private", options.allow_private,
               "Allow private-network targets for this run; the agent window switch cannot turn it off")
      ->envname("ALLOW_PRIVATE")
      ->check(true_or_false);
  app.add_option("--data-dir", options.data_dir,
#if defined(_WIN32)
                 "Encrypted vault directory. Default: %APPDATA%\\Quillforge\\Agent\\vault")
#else
                 "Encrypted vault directory. Default: $XDG_DATA_HOME/Quillforge/Agent/vault "
                 "(~/.local/share/Quillforge/Agent/vault)")
#endif
      ->envname("DATA_DIR");
  auto* export_option = app.add_option("--export-vault", options.export_file,
                                       "Export every site of the vault to FILE, protected by a password read from "
                                       "standard input or the terminal, and exit");
  export_option->type_name("FILE");
  app.add_option("--import-vault", options.import_file,
                 "Import a vault export FILE into the vault, with the password it was exported with, and exit")
      ->type_name("FILE")
      ->excludes(export_option);
  app.add_flag("--autostart", options.autostart)->envname("AUTOSTART")->check(true_or_false)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as UTF-8 (read as UTF-16 where the system keeps them so).
  std::vector<std::string> arguments = qf::platform::command_line_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& argument : arguments) utf8_argv.push_back(argument.data());
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  argv = utf8_argv.data();
  Options options;
  try {
    if (int status = parse_command_line(argc, argv, options); status >= 0) return status;
  } catch (const std::exception& e) {
    fatal(e.what(), nullptr, argc, argv);
  }
  if (options.port == 0) fatal("--port must be between 1 and 65535", nullptr, argc, argv);
  const std::optional<std::filesystem::path> vault_dir =
      // An empty directory value names no directory: the vault is unavailable, the rest works.
      !options.data_dir      ? qf::platform::default_vault_dir()
      : options.data_dir->empty() ? std::nullopt
                                  : std::optional<std::filesystem::path>(qf::platform::path_from_utf8(*options.data_dir));

  // Export and import run here and exit: no server, no running agent needed, no hand-off.
  if (options.export_file || options.import_file) {
    using namespace qf::vault::transfer;
    const bool exporting = options.export_file.has_value();
    const std::string& file = exporting ? *options.export_file : *options.import_file;
    return run_command(exporting ? Direction::export_vault : Direction::import_vault,
                       qf::platform::path_from_utf8(file), vault_dir, qf::shell::ui_language(), stdout, stderr);
  }

  // Stop requests (signals, console events) end the agent through the shell.
  qf::platform::prepare_stop_requests();

  // One agent per user: hand off to a running one, or become the one others hand off to.
  auto instance_path = qf::platform::instance_socket_path();
  if (instance_path && qf::platform::hand_off(*instance_path)) return 0;
  std::unique_ptr<qf::shell::Shell> shell = make_shell(argc, argv);
  std::optional<qf::platform::InstanceListener> instance;
  if (instance_path) {
    instance = qf::platform::InstanceListener::listen(*instance_path, [&shell] { shell->show(); });
    // Another agent won a start-up race: it is the one to show.
    if (!instance && qf::platform::hand_off(*instance_path)) return 0;
  }

  qf::AgentState::Settings settings;
  settings.port = options.port;
  settings.allowed_origins.insert(kWebAppOrigin);
  if (options.origin) settings.allowed_origins.insert(*options.origin);
  settings.allow_private =
      options.allow_private || qf::shell::read_allow_private(qf::shell::SettingsPaths::from_environment());
  settings.vault_dir = vault_dir;

  qf::platform::raise_descriptor_limit();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  qf::BlockingPool blocking_pool;
  // The vault only remembers its directory here; its key is loaded by the first vault call.
  auto vault = std::make_shared<qf::vault::VaultStore>(settings.vault_dir, qf::SystemClock::instance(),
                                                       qf::platform::make_default_key_protector());
  qf::AgentState state(std::move(settings), qf::SystemClock::instance(), blocking_pool, std::move(vault));

  auto listener = qf::server::Listener::bind_loopback(options.port);
  if (!listener) {
    fatal("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + listener.error(), shell.get(), argc,
          argv);
  }

  qf::CancelToken shutdown;
  qf::server::ServeOutcome outcome{qf::server::ServeOutcome::Kind::shutdown, {}};
  std::thread server_thread([&] {
    outcome = qf::server::serve(state, std::move(*listener), shutdown, threads);
    shutdown.cancel();  // ends the shell when the server stopped on its own
  });

  auto shell_result = shell->run({state, shutdown, options.allow_private, options.autostart});
  const bool server_ended_first = shutdown.cancelled();
  shutdown.cancel();
  server_thread.join();
  instance.reset();

  std::optional<std::string> error;
  if (server_ended_first && outcome.kind != qf::server::ServeOutcome::Kind::shutdown) {
    error = outcome.kind == qf::server::ServeOutcome::Kind::failed ? "local server failed: " + outcome.error
                                                                   : std::string("local server stopped unexpectedly");
  } else if (!shell_result) {
    error = shell_result.error();
  }
  if (error) fatal(*error, shell.get(), argc, argv);
  std::fflush(nullptr);
  // Blocking calls still in flight (a slow resolver, say) must not hold up the exit.
  std::_Exit(0);
}
