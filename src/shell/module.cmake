qf_module(shell_settings SOURCES src/shell/settings.cpp LIBS qf_core)

qf_module(shell
  SOURCES
    src/shell/texts.cpp
    src/shell/terminal.cpp
  LIBS
    qf_core qf_state qf_shell_settings)
