# The two settings kept outside the vault: files on Linux, the registry on Windows.
qf_module(shell_settings SOURCES ${QF_PLATFORM_DIR}/settings.cpp LIBS qf_core)

qf_module(shell
  SOURCES
    src/shell/texts.cpp
    src/shell/terminal.cpp
  LIBS
    qf_core qf_state qf_shell_settings qf_platform_console)
