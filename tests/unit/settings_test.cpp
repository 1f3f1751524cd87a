#include "shell/settings.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qf::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExecutable = "/opt/Quillforge Agent/quillforge-local-agent";
constexpr const char* kExecLine = "Exec=\"/opt/Quillforge Agent/quillforge-local-agent\" --autostart";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "qf-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    paths_.config_home = root_ + "/config";
    paths_.executable_path = kExecutable;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::optional<std::string> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  static unsigned mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
  }

  std::string root_;
  SettingsPaths paths_;
};

TEST_F(SettingsTest, AllowPrivateIsOnOnlyForExactlyOne) {
  struct Case {
    const char* content;  // nullptr: no file
    bool expected;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"AllowPrivateNetwork=1\n", true},
      {"Theme=dark\nAllowPrivateNetwork=1", true},
      {"AllowPrivateNetwork=0\n", false},
      {"AllowPrivateNetwork=2\n", false},
      {"AllowPrivateNetwork=true\n", false},
      {"AllowPrivateNetwork=01\n", false},
      {"AllowPrivateNetwork=1 \n", false},
      {"AllowPrivateNetwork=\n", false},
      {"allowprivatenetwork=1\n", false},
      {"AllowPrivateNetwork=0\nAllowPrivateNetwork=1\n", false},  // the first line decides
  };
  for (const Case& c : cases) {
    fs::remove_all(paths_.config_home);
    if (c.content != nullptr) write(paths_.settings_file(), c.content);
    EXPECT_EQ(read_allow_private(paths_), c.expected) << (c.content ? c.content : "(no file)");
  }
  fs::remove_all(paths_.config_home);
  fs::create_directories(paths_.settings_file());  // unreadable as a file
  EXPECT_FALSE(read_allow_private(paths_));
}

TEST_F(SettingsTest, SavingAllowPrivateKeepsOtherLines) {
  write(paths_.settings_file(), "# notes\nTheme=dark\nAllowPrivateNetwork=0\nAllowPrivateNetwork=1\nLanguage=ru\n");
  ASSERT_TRUE(save_allow_private(paths_, true));
  EXPECT_EQ(read(paths_.settings_file()), "# notes\nTheme=dark\nAllowPrivateNetwork=1\nLanguage=ru\n");
  EXPECT_TRUE(read_allow_private(paths_));

  write(paths_.settings_file(), "Theme=dark");
  ASSERT_TRUE(save_allow_private(paths_, false));
  EXPECT_EQ(read(paths_.settings_file()), "Theme=dark\nAllowPrivateNetwork=0\n");
  EXPECT_FALSE(read_allow_private(paths_));
}

TEST_F(SettingsTest, SavingCreatesPrivateDirectoriesAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(save_allow_private(paths_, true));
  EXPECT_TRUE(read_allow_private(paths_));
  EXPECT_EQ(mode(paths_.config_home), 0700u);
  EXPECT_EQ(mode(paths_.config_home + "/Quillforge/LocalAgent"), 0700u);
  EXPECT_EQ(entries(paths_.config_home + "/Quillforge/LocalAgent"), std::vector<std::string>{"settings.ini"});
}

TEST_F(SettingsTest, FailedSaveLeavesThePreviousFile) {
  const std::string previous = "Theme=dark\nAllowPrivateNetwork=1\n";
  write(paths_.settings_file(), previous);
  // A file size limit makes the system refuse the write even for root.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 8;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto result = save_allow_private(paths_, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (27)");
  EXPECT_EQ(read(paths_.settings_file()), previous);
  EXPECT_TRUE(read_allow_private(paths_));
  EXPECT_EQ(entries(paths_.config_home + "/Quillforge/LocalAgent"), std::vector<std::string>{"settings.ini"});
}

TEST_F(SettingsTest, RefusedOperationsGiveTheSystemErrorText) {
  // Every path below a regular file is refused, also for root.
  write(root_ + "/blocker", "");
  paths_.config_home = root_ + "/blocker";
  const std::string not_a_directory = "Not a directory (20)";
  EXPECT_EQ(save_allow_private(paths_, true).error(), not_a_directory);
  EXPECT_FALSE(read_allow_private(paths_));
  EXPECT_EQ(set_autostart(paths_, true).error(), not_a_directory);
  EXPECT_EQ(set_autostart(paths_, false).error(), not_a_directory);
  EXPECT_EQ(read_autostart(paths_).error(), not_a_directory);
  EXPECT_EQ(read(root_ + "/blocker"), "");
}

TEST_F(SettingsTest, AutostartOnWritesTheEntryAndOffDeletesIt) {
  EXPECT_EQ(read_autostart(paths_), false);
  ASSERT_TRUE(set_autostart(paths_, true));
  const auto text = read(paths_.autostart_file());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\n")) << *text;
  for (const char* line : {"Type=Application", "Name=Quillforge Local Agent", kExecLine}) {
    EXPECT_NE(text->find(std::string("\n") + line + "\n"), std::string::npos) << line << " in " << *text;
  }
  EXPECT_EQ(read_autostart(paths_), true);

  ASSERT_TRUE(set_autostart(paths_, false));
  EXPECT_FALSE(fs::exists(paths_.autostart_file()));
  EXPECT_EQ(read_autostart(paths_), false);
  EXPECT_TRUE(set_autostart(paths_, false));  // already gone
}

TEST_F(SettingsTest, AutostartReadsOnOnlyForThisExecutable) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quillforge Local Agent\n";
  struct Case {
    std::string content;
    bool expected;
  };
  const Case cases[] = {
      {head + kExecLine + "\n", true},
      {head + "Exec = \"/opt/Quillforge Agent/quillforge-local-agent\" --autostart\n", true},
      {head + "Exec=\"/opt/quillforge agent/quillforge-local-agent\" --autostart\n", false},
      {head + "Exec=\"/opt/Quillforge Agent/quillforge-local-agent --autostart\n", false},
      {head + "Exec=/opt/Quillforge\\\\sAgent/quillforge-local-agent --autostart\n", false},
      {head + "Exec=\"/opt/Quillforge Agent/quillforge-local-agent\"\n", false},
      {head + "Exec=\"/usr/bin/quillforge-local-agent\" --autostart\n", false},
      {head + kExecLine + " \n", false},
      {head + kExecLine + "\nHidden=true\n", false},
      {head + "\n[Desktop Action start]\n" + kExecLine + "\n", false},
      {std::string(kExecLine) + "\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    write(paths_.autostart_file(), c.content);
    EXPECT_EQ(read_autostart(paths_), c.expected) << c.content;
  }
}

// The Exec value as a desktop session reads it: string unescaping, shell-like argument parsing,
// then "%%" as a literal percent sign.
std::vector<std::string> launched_arguments(const std::string& entry_file) {
  std::vector<std::string> arguments;
  GKeyFile* file = g_key_file_new();
  gchar* exec = nullptr;
  gchar** argv = nullptr;
  if (g_key_file_load_from_file(file, entry_file.c_str(), G_KEY_FILE_NONE, nullptr) &&
      (exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) != nullptr &&
      g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
    for (gchar** arg = argv; *arg != nullptr; ++arg) {
      std::string text = *arg;
      for (auto at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) text.erase(at, 1);
      arguments.push_back(text);
    }
  }
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);
  return arguments;
}

TEST_F(SettingsTest, ExecQuotesEverySpecialCharacter) {
  const std::string executable = "/opt/a b/\"q\"/`c`/$HOME/back\\slash/100%/it's\tagent";
  paths_.executable_path = executable;
  const std::string expected = R"("/opt/a b/\\"q\\"/\\`c\\`/\\$HOME/back\\\\slash/100%%/it's\tagent" --autostart)";
  EXPECT_EQ(autostart_command(paths_), expected);

  ASSERT_TRUE(set_autostart(paths_, true));
  const auto text = read(paths_.autostart_file());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=" + expected + "\n"), std::string::npos) << *text;
  EXPECT_EQ(read_autostart(paths_), true);
  EXPECT_EQ(launched_arguments(paths_.autostart_file()), (std::vector<std::string>{executable, "--autostart"}));
}

TEST_F(SettingsTest, AutostartCommandNamesTheRunningExecutable) {
  paths_.executable_path.reset();
  const auto command = autostart_command(paths_);
  ASSERT_TRUE(command) << command.error();
  EXPECT_TRUE(command->starts_with("\"/")) << *command;
  EXPECT_TRUE(command->ends_with("/test_settings\" --autostart")) << *command;
}

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(SettingsPathsTest, FollowsTheXdgConfigHome) {
  struct Case {
    std::optional<std::string> xdg_config_home;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/cfg", "/srv/cfg"},
      {"", "/home/user/.config"},
      {"relative/cfg", "/home/user/.config"},
      {std::nullopt, "/home/user/.config"},
  };
  const auto saved_xdg = variable("XDG_CONFIG_HOME");
  const auto saved_home = variable("HOME");
  set_variable("HOME", "/home/user");
  for (const Case& c : cases) {
    set_variable("XDG_CONFIG_HOME", c.xdg_config_home);
    EXPECT_EQ(SettingsPaths::from_environment().config_home, c.expected) << c.xdg_config_home.value_or("(unset)");
  }
  const SettingsPaths paths = SettingsPaths::from_environment();
  EXPECT_EQ(paths.settings_file(), "/home/user/.config/Quillforge/LocalAgent/settings.ini");
  EXPECT_EQ(paths.autostart_file(), "/home/user/.config/autostart/quillforge-local-agent.desktop");
  EXPECT_EQ(SettingsPaths{}.settings_file(), "");
  set_variable("XDG_CONFIG_HOME", saved_xdg);
  set_variable("HOME", saved_home);
}

}  // namespace
}  // namespace qf::shell
