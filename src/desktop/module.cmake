# The desktop form of the shell (tray icon, window, vault transfer dialogs). Linux: a Qt plugin,
# the only module that uses Qt (signals and slots are connected to lambdas, so no moc step is
# needed). Windows: native Win32 windows in src/desktop/windows, linked into the executable.
if(WIN32)
  qf_module(desktop_loader
    SOURCES
      src/desktop/windows/agent_window.cpp
      src/desktop/windows/win32.cpp
      src/desktop/windows/windows_shell.cpp
      src/desktop/windows/windows_vault.cpp
    LIBS
      qf_core qf_state qf_shell qf_shell_settings qf_platform_console qf_platform_instance qf_vault_transfer
      user32 gdi32 shell32 comdlg32)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The icon's PNG sizes, placed in .rodata by an assembler file that includes them.
enable_language(ASM)
set(QF_ICON_DIR ${PROJECT_SOURCE_DIR}/resources/icons/hicolor)
set(QF_ICON_ASM ${CMAKE_BINARY_DIR}/generated/desktop/icons.S)
set(QF_ICON_ASM_TEXT "")
set(QF_ICON_FILES "")
foreach(size 16 24 32 48 64)
  set(png ${QF_ICON_DIR}/${size}x${size}/apps/quillforge-local-agent.png)
  list(APPEND QF_ICON_FILES ${png})
  string(APPEND QF_ICON_ASM_TEXT
    "    .section .rodata.qf_icon_${size}, \"a\", @progbits\n"
    "    .globl qf_icon_${size}_begin\n"
    "qf_icon_${size}_begin:\n"
    "    .incbin \"${png}\"\n"
    "    .globl qf_icon_${size}_end\n"
    "qf_icon_${size}_end:\n")
endforeach()
string(APPEND QF_ICON_ASM_TEXT "    .section .note.GNU-stack, \"\", @progbits\n")
file(CONFIGURE OUTPUT ${QF_ICON_ASM} CONTENT "${QF_ICON_ASM_TEXT}")
set_source_files_properties(${QF_ICON_ASM} PROPERTIES OBJECT_DEPENDS "${QF_ICON_FILES}")

# The plugin: Qt and the desktop code only. The agent's own functions it calls are resolved from
# the executable, which exports its symbols for it, so nothing is linked twice.
add_library(quillforge-local-agent-desktop MODULE
  ${PROJECT_SOURCE_DIR}/src/desktop/desktop_shell.cpp
  ${PROJECT_SOURCE_DIR}/src/desktop/agent_window.cpp
  ${PROJECT_SOURCE_DIR}/src/desktop/icon.cpp
  ${PROJECT_SOURCE_DIR}/src/desktop/password_dialog.cpp
  ${PROJECT_SOURCE_DIR}/src/desktop/vault_commands.cpp
  ${QF_ICON_ASM})
set_target_properties(quillforge-local-agent-desktop PROPERTIES PREFIX "")
target_include_directories(quillforge-local-agent-desktop PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillforge-local-agent-desktop PRIVATE Qt6::Widgets nlohmann_json::nlohmann_json
  Boost::headers OpenSSL::Crypto)

# The executable's side: finds and loads the plugin when a display is named.
qf_module(desktop_loader SOURCES src/desktop/loader.cpp LIBS ${CMAKE_DL_LIBS})
