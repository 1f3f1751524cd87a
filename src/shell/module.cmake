qf_module(shell_settings SOURCES src/shell/settings.cpp LIBS qf_core)
